// Helpers for the backup tests: a store of person P with rooms and
// messages, kept files made the way the program keeps them, and a disk
// that forgets, when the power is cut, what was not forced to it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "core/backup/disk.h"
#include "core/backup/folder.h"
#include "core/backup/passes.h"
#include "core/backup/recovery_key.h"
#include "core/files/keep_times.h"
#include "core/files/sealed.h"
#include "core/ops/room_files.h"
#include "core/rooms/apply.h"
#include "core/snapshot/test_snapshots.h"
#include "core/store/kept_files.h"
#include "core/store/messages.h"
#include "core/store/settings.h"
#include "crypto/aead.h"

namespace nolvane::core::backup::testing {

namespace fs = std::filesystem;
using snapshot::testing::kPerson;
using store::testing::TempDir;

inline void write_file(const fs::path& path, const Bytes& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline Bytes read_file(const fs::path& path) { return store::testing::file_bytes(path); }

// The names in a folder, sorted; none for a missing folder.
inline std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Stops a pass where a test cut the power.
struct PowerCut {};

// The system's disk, except that files written and renames made since
// they were last forced are taken back by cut(): a written file not synced
// is gone, a rename whose folder was not synced is undone (the replaced
// file back in place). Removals count at once, the harshest reading.
class PowerCutDisk final : public BackupDisk {
 public:
  std::optional<PassStep> stop_at;

  expected<std::unique_ptr<files::ByteSink>, std::string> create(const fs::path& path) override {
    unsynced_.insert(path);
    return BackupDisk::create(path);
  }
  expected<void, std::string> copy(const fs::path& from, const fs::path& to) override {
    unsynced_.insert(to);
    return BackupDisk::copy(from, to);
  }
  expected<void, std::string> sync_file(const fs::path& path) override {
    unsynced_.erase(path);
    return BackupDisk::sync_file(path);
  }
  expected<void, std::string> rename(const fs::path& from, const fs::path& to) override {
    Pending p{from, to, std::nullopt};
    if (fs::exists(to)) p.replaced = read_file(to);
    NV_TRY_VOID(BackupDisk::rename(from, to));
    if (unsynced_.erase(from)) unsynced_.insert(to);
    pending_.push_back(std::move(p));
    return {};
  }
  expected<void, std::string> sync_folder(const fs::path& folder) override {
    std::erase_if(pending_, [&](const Pending& p) { return p.to.parent_path() == folder; });
    return BackupDisk::sync_folder(folder);
  }
  void reached(PassStep step) override {
    if (stop_at == step) throw PowerCut{};
  }

  void cut() {
    for (auto it = pending_.rbegin(); it != pending_.rend(); ++it) {
      fs::rename(it->to, it->from);
      if (it->replaced) write_file(it->to, *it->replaced);
      if (unsynced_.erase(it->to)) unsynced_.insert(it->from);
    }
    pending_.clear();
    for (const fs::path& path : unsynced_) fs::remove(path);
    unsynced_.clear();
  }

 private:
  struct Pending {
    fs::path from;
    fs::path to;
    std::optional<Bytes> replaced;
  };
  std::set<fs::path> unsynced_;
  std::vector<Pending> pending_;
};

// P's first device with two rooms and a few messages, a place to back up
// into, and helpers to grow the history.
class BackupTest : public ::testing::Test {
 protected:
  BackupTest() : a_(rooms::testing::open_store(dir_, "a", kPerson + "/Büro PC#2")) {
    place_ = dir_.path() / "place";
    fs::create_directories(place_);
    snapshot::testing::add_room(a_, "r1", "One");
    snapshot::testing::add_room(a_, "r2", "Two");
    add_messages(3);
  }

  void add_messages(int n) {
    for (int i = 0; i < n; ++i, ++next_) {
      snapshot::testing::add_message(
          a_, snapshot::testing::message("m" + std::to_string(next_), next_ % 2 ? "r1" : "r2", 1000 + next_,
                                         "message " + std::to_string(next_)));
    }
  }

  // A file of message `id` in `room`, sealed and kept at `now`; gives the
  // kept copy's path.
  fs::path keep_file(std::string_view room, const std::string& id, const std::string& ref, std::size_t size,
                     std::int64_t now = 5) {
    snapshot::testing::add_message(a_,
                                   snapshot::testing::message(id, std::string(room), 2000 + next_++, "file"));
    Bytes plain(size);
    for (std::size_t i = 0; i < size; ++i) plain[i] = static_cast<std::uint8_t>(i * 7 + ref.size());
    auto path = files::kept_file_path(a_, room, ref);
    EXPECT_TRUE(path);
    fs::create_directories(path->parent_path());
    files::MemorySource source(plain);
    auto sink = files::FileSink::create(*path);
    EXPECT_TRUE(sink);
    auto sealed = files::seal_file(source, *sink);
    EXPECT_TRUE(sealed && sink->close());
    EXPECT_TRUE(store::add_message_file(
        a_, id,
        {records::FileIn{ref + ".bin", size, "application/octet-stream", ref, hex_encode(sealed->key.view()),
                         hex_encode(sealed->digest)}}));
    EXPECT_TRUE(store::mark_file_kept(a_, room, ref, now, net::kept_copy_reader(a_)));
    return *path;
  }

  fs::path backup_folder() const { return place_ / kBackupRoot / folder_name_; }

  // A room message read from the relay into P's store, every author a member.
  void apply(std::string_view room, records::MessageContent content, const std::string& author,
             bool marked = false) {
    const rooms::RoomMemberQuestions members{
        [](std::string_view) { return true; },
        [](std::string_view, std::string_view) { return std::optional<std::string>(); },
        [](std::string_view) { return true; },
    };
    auto got = rooms::apply_room_message(a_, room, content, author, false, members, 5000, marked);
    ASSERT_TRUE(got) << got.error().message();
  }

  // Turns the backup on and keeps the recovery key it made.
  void turn_on(std::int64_t now = kDay) {
    auto on = enable_folder_backup(a_, place_, now, disk_);
    ASSERT_TRUE(on) << on.error().to_string();
    folder_name_ = on->folder_name;
    if (on->recovery_key) recovery_text_ = *on->recovery_key;
  }

  BackupPassReport pass(std::int64_t now) {
    auto done = write_backup(a_, now, disk_);
    if (!done) throw std::runtime_error(done.error().to_string());
    return done->value_or(BackupPassReport{std::nullopt, 0, 0, false});
  }

  BackupState state() {
    auto s = read_backup_state(a_);
    if (!s || !*s) throw std::runtime_error("no backup state");
    return std::move(**s);
  }

  RecoveryKey recovery() const {
    auto key = parse_recovery_key(recovery_text_);
    if (!key) throw std::runtime_error(key.error());
    return std::move(*key);
  }

  // The head as a restore opens it.
  FolderHead head() {
    const Bytes sealed = read_file(backup_folder() / "head");
    const BytesView all(sealed);
    auto plain = crypto::aes_gcm_open(backup_key_from_recovery(recovery()).view(), all.first(kHeadNonceSize),
                                      {}, all.subspan(kHeadNonceSize));
    if (!plain) throw std::runtime_error("the head does not open");
    auto read = read_folder_head(crypto::SecretBytes(std::move(*plain)).view());
    if (!read) throw std::runtime_error(read.error());
    return std::move(*read);
  }

  // A fresh store of a later computer of P: an identity and no account key.
  store::Store later_computer(std::string_view name) {
    store::Store s = store::testing::open_real(dir_.path() / (std::string(name) + ".db"));
    if (auto set = store::set_identity(s, kPerson + "/" + std::string(name)); !set) {
      throw std::runtime_error(set.error().message());
    }
    return s;
  }

  static constexpr std::int64_t kDay = 86'400'000;
  TempDir dir_;
  store::Store a_;
  fs::path place_;
  std::string folder_name_;
  std::string recovery_text_;
  PowerCutDisk disk_;
  int next_ = 0;
};

}  // namespace nolvane::core::backup::testing

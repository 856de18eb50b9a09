// Room files against a real nolvane-relay: A uploads, B fetches kept or
// direct; cuts, wrong sizes and hashes, a body unlike its announcement,
// damaged kept copies, a kept place taken by a folder; the device files pass
// and its queue, and an agent's pass that does nothing.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "base/clock.h"
#include "base/encoding.h"
#include "core/files/keep_times.h"
#include "core/files/kept_place.h"
#include "core/files/paths.h"
#include "core/files/sealed.h"
#include "core/files/streams.h"
#include "core/net/fixtures/tcp_proxy.h"
#include "core/net/transfers.h"
#include "core/ops/room_files.h"
#include "core/outbox/outbox.h"
#include "core/records/message.h"
#include "core/store/helpers.h"
#include "core/store/kept_files.h"
#include "core/store/messages.h"
#include "core/store/test_support.h"
#include "core/sync/device_files.h"
#include "crypto/hash.h"
#include "crypto/random.h"
#include "tests/relay_driver.h"
#include "tests/three_devices.h"

namespace nolvane::e2e {
namespace {

using namespace core;
namespace fs = std::filesystem;

// Collects the regular files at any depth below a folder; directories themselves are skipped. The
// error code overload makes an absent folder yield an empty list instead of an exception, so the
// tests can ask about a kept-files folder that was never made. A result is therefore empty both
// when the folder is empty and when it is not there.
std::vector<fs::path> files_in(const fs::path& folder) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(folder, ec)) {
    if (entry.is_regular_file()) found.push_back(entry.path());
  }
  return found;
}

// Starts a fresh relay for each test and connects two people to it: A, who owns the room, and B,
// an admin. The members are destroyed in reverse order, so both devices go before the relay
// process they talk to, and the temporary folder holding their stores goes last.
class FilesLive : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string binary = relay_binary();
    // A fatal failure in SetUp makes gtest skip the test body, so a missing binary shows up as
    // this one message and not as a row of connection errors.
    ASSERT_EQ(access(binary.c_str(), X_OK), 0) << binary << " is not an executable nolvane-relay";
    relay_ = std::make_unique<core::net::live::RelayProcess>(binary, relay_flags());
    ASSERT_FALSE(relay_->address().empty()) << "the relay did not print its address";
    server_ = relay_->address();
    // Each store keeps its files beside it, so each gets its own folder.
    fs::create_directories(dir_.path() / "a");
    fs::create_directories(dir_.path() / "b");
    a_ = new_person_device(server_, dir_.path() / "a", "a", "ann@example.org", "ann.042", "desk-a1b2c3");
    b_ = new_person_device(server_, dir_.path() / "b", "b", "bob@example.org", "bob.042", "laptop-d4e5f6");
    // The roles need both person ids, so both devices must exist first. The room is then opened by
    // its owner before B can be added to it.
    roles_.owner = a_.person_id();
    roles_.admins = {b_.person_id()};
    open_room(a_, kRoom, roles_);
    add_to_room(a_, b_, kRoom, "add-b", roles_);
  }

  // SetUp calls this after construction is complete, so a derived fixture's override takes effect
  // and can start the relay with other flags.
  virtual std::vector<std::string> relay_flags() const { return {}; }

  // A uploads `bytes` as `name` and posts it; B reads the post.
  records::FileIn post_file(std::string_view id, std::string_view name, const Bytes& bytes,
                            std::string_view type = "application/octet-stream") {
    const fs::path source = dir_.path() / "source.bin";
    write_file(source, bytes);
    auto in = net::upload_room_file(*a_.client, kRoom, source, name, type);
    if (!in) throw std::runtime_error("upload: " + in.error().to_string());
    post(id, *in);
    return *in;
  }

  // A posts a file uploaded already; B reads the post.
  void post(std::string_view id, const records::FileIn& in) {
    records::MessageContent content;
    content.value =
        records::MessageContent::Post{std::string(id), "here", std::nullopt, {in}, {}, std::nullopt};
    if (auto queued = outbox::enqueue_message(a_.store(), kRoom, content, now_of(a_)); !queued) {
      throw std::runtime_error("enqueue: " + queued.error().message());
    }
    flush_outbox(a_, kRoom);
    read_room(b_, kRoom);
  }

  // Applies one rule to photos and to other files alike, so a test need not care which kind its
  // content type falls under.
  void keep_files(Member& m, files::KeepTime rule) {
    for (const auto kind : {files::FileKind::Photo, files::FileKind::Other}) {
      auto set = files::set_keep_time(m.store(), kind, rule);
      if (!set) throw std::runtime_error("set_keep_time: " + set.error().message());
    }
  }

  core::store::testing::TempDir dir_;
  std::unique_ptr<core::net::live::RelayProcess> relay_;
  std::string server_;
  Member a_;
  Member b_;
  store::RoomRoles roles_;
};

TEST_F(FilesLive, UploadsOfEverySizeReachBKeptOrDirect) {
  struct Row {
    const char* name;
    std::size_t size;
    std::uint64_t sealed;
  };
  // Sealing adds 16 bytes for each started 64 KiB of plain text, and at least once. Empty input
  // gives 0 + 16 = 16, one full piece gives 65,536 + 16 = 65,552, and 20 MiB is 320 pieces, so
  // 20,971,520 + 320 * 16 = 20,976,640.
  const Row rows[] = {{"empty", 0, 16}, {"64 KiB", 65'536, 65'552}, {"20 MiB", 20u << 20, 20'976'640}};
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Bytes bytes = crypto::random_bytes_or_throw(row.size, "file");
    const records::FileIn in = post_file("p" + std::to_string(++n), row.name, bytes);
    EXPECT_EQ(in.size, row.size);
    // The uploader holds a sealed copy too. Its size and hash are those of the sealed bytes, while
    // the size in the message is that of the plain file.
    const fs::path a_kept = files::kept_file_path(a_.store(), kRoom, in.ref).value();
    EXPECT_EQ(fs::file_size(a_kept), row.sealed);
    EXPECT_EQ(hex_encode(files::hash_file(a_kept).value()), in.sha256);

    // Keep rules off: straight to the destination, nothing kept.
    keep_files(b_, files::KeepTime::Days0);
    const fs::path direct = dir_.path() / ("direct-" + std::to_string(n));
    auto fetched = net::fetch_room_file(*b_.client, kRoom, direct, message_file_of(in));
    ASSERT_TRUE(fetched) << fetched.error().to_string();
    EXPECT_EQ(read_file(direct), bytes);
    const fs::path b_kept = files::kept_file_path(b_.store(), kRoom, in.ref).value();
    EXPECT_FALSE(fs::exists(b_kept));
    // Looks through both stores and the destinations for leftover working files. Only the last
    // path component is compared, so the name of a folder on the way cannot cause a match.
    for (const fs::path& p : files_in(dir_.path())) {
      EXPECT_EQ(p.filename().native().find("nolvane-"), std::string::npos) << p << " was left behind";
    }

    // Keep rules on: a sealed copy hashing to the message's sha256.
    keep_files(b_, files::KeepTime::Forever);
    // A new destination, so the bytes compared below cannot be those the direct fetch already
    // wrote.
    const fs::path kept_dest = dir_.path() / ("kept-" + std::to_string(n));
    fetched = net::fetch_room_file(*b_.client, kRoom, kept_dest, message_file_of(in));
    ASSERT_TRUE(fetched) << fetched.error().to_string();
    EXPECT_EQ(read_file(kept_dest), bytes);
    ASSERT_TRUE(fs::exists(b_kept));
    EXPECT_EQ(fs::file_size(b_kept), row.sealed);
    EXPECT_EQ(hex_encode(files::hash_file(b_kept).value()), in.sha256);
    EXPECT_TRUE(std::holds_alternative<store::KeepState::Kept>(
        store::file_keep_state(b_.store(), kRoom, in.ref).value().value));
  }
}

TEST_F(FilesLive, AnUploadThatCannotStartLeavesNothingBehind) {
  const fs::path source = dir_.path() / "source.bin";
  write_file(source, crypto::random_bytes_or_throw(10, "file"));
  struct Row {
    const char* name;
    std::string room;
    fs::path source;
    std::string file_name;
    std::string type;
    net::NetError::Kind kind;
  };
  // Each row spoils one argument and leaves the others valid, so the error kind can be blamed on
  // that argument. The bad names, the empty type and the absent source are invalid files; the bad
  // room id is reported as a store error.
  const Row rows[] = {
      {"a name of a dot", std::string(kRoom), source, ".", "text/plain", net::NetError::Kind::FileInvalid},
      {"a name with a slash", std::string(kRoom), source, "a/b", "text/plain",
       net::NetError::Kind::FileInvalid},
      {"an empty type", std::string(kRoom), source, "a.txt", "", net::NetError::Kind::FileInvalid},
      {"a source that is not there", std::string(kRoom), dir_.path() / "absent", "a.txt", "text/plain",
       net::NetError::Kind::FileInvalid},
      // A room id is a folder name here; nothing outside the kept-files folder is made.
      {"a room id with dots", "../x", source, "a.txt", "text/plain", net::NetError::Kind::Store},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto in = net::upload_room_file(*a_.client, row.room, row.source, row.file_name, row.type);
    ASSERT_FALSE(in);
    EXPECT_EQ(in.error().kind(), row.kind) << in.error().to_string();
    // Checks the whole kept-files folder, not just one room's. This holds only while no upload has
    // succeeded, which is why the two good uploads come after the loop.
    EXPECT_TRUE(files_in(a_.store().kept_files_folder()).empty());
  }
  // Two uploads of the same bytes share nothing.
  auto first = net::upload_room_file(*a_.client, kRoom, source, "a.txt", "text/plain");
  auto second = net::upload_room_file(*a_.client, kRoom, source, "a.txt", "text/plain");
  ASSERT_TRUE(first && second);
  // The file is sealed under a fresh key each time, so equal plain bytes give different sealed
  // bytes and hashes, and the relay hands out a ref for each.
  EXPECT_NE(first->key, second->key);
  EXPECT_NE(first->sha256, second->sha256);
  EXPECT_NE(first->ref, second->ref);
}

TEST_F(FilesLive, AWrongSizeFailsBeforeDownloadingAndAWrongHashRemovesThePart) {
  const Bytes bytes = crypto::random_bytes_or_throw(70'000, "file");
  const records::FileIn in = post_file("p1", "notes.bin", bytes);
  keep_files(b_, files::KeepTime::Forever);
  const fs::path kept = files::kept_file_path(b_.store(), kRoom, in.ref).value();
  const fs::path part = files::join_file_name(kept, ".part");

  // Only the claimed size is changed. The 70,000 bytes span two pieces and seal to 70,000 + 2 * 16
  // = 70,032; a claim of 70,001 would seal to 70,033. The mismatch is found by comparing these two
  // numbers, before any part file is created.
  store::MessageFile off = message_file_of(in);
  off.size += 1;
  auto fetched = net::fetch_kept_file(*b_.client, kRoom, off);
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error(), net::NetError::file_invalid(
                                 "notes.bin is 70032 bytes on the server, but its message names a file that "
                                 "seals to 70033"));
  EXPECT_FALSE(fs::exists(part));
  const fs::path dest = dir_.path() / "dest.bin";
  // The same wrong size through the saving call. The refusal is worded differently here, without
  // the file's name, and must leave no part beside the destination either.
  fetched = net::fetch_room_file(*b_.client, kRoom, dest, off);
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error(),
            net::NetError::file_invalid(
                "the server holds 70032 bytes, but the message names a file that seals to 70033"));
  for (const fs::path& p : files_in(dir_.path())) {
    EXPECT_EQ(p.native().find("nolvane-part"), std::string::npos) << p;
  }

  // With the right size the download now runs to its end, and only the hash check can refuse it.
  // The part has to be removed then: resuming from it would give the same wrong bytes again.
  store::MessageFile wrong = message_file_of(in);
  wrong.sha256 = std::string(64, '0');
  fetched = net::fetch_kept_file(*b_.client, kRoom, wrong);
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error(),
            net::NetError::file_invalid("notes.bin does not match its hash; the fetched copy was removed"));
  EXPECT_FALSE(fs::exists(part));
  EXPECT_FALSE(fs::exists(kept));
}

// The kept time comes from the client's clock, as every other time of the
// relay layer; the system clock reads a different day here.
TEST_F(FilesLive, AKeptCopyIsStampedByTheClientsClock) {
  const records::FileIn in = post_file("p1", "notes.bin", crypto::random_bytes_or_throw(1'000, "file"));
  keep_files(b_, files::KeepTime::Forever);
  constexpr std::int64_t kThen = 1'000'000'000'000;
  ManualClock clock(kThen);
  // The clock is given when a client is created, so B's store is taken out of the old client and
  // put into a new one. The message read earlier stays in that store, and the fetch below finds
  // its row.
  auto client = net::RelayClient::create(std::move(*b_.client).into_store(), server_,
                                         net::ClientOptions{.clock = &clock});
  ASSERT_TRUE(client) << client.error().to_string();
  b_.client = std::make_unique<net::RelayClient>(std::move(*client));
  ASSERT_TRUE(b_.client->connect());
  auto kept = net::fetch_kept_file(*b_.client, kRoom, message_file_of(in));
  EXPECT_TRUE(kept) << kept.error().to_string();
  // Reads the column directly, so the exact millisecond is compared and not just that the file
  // counts as kept.
  EXPECT_EQ(count(b_, "SELECT kept_at FROM message_files WHERE file_ref = ?1", {in.ref}), kThen);
  b_.client.reset();  // it reads the clock, which goes first
}

TEST_F(FilesLive, ADamagedOrMissingKeptCopyIsForgottenAndFetchedAgain) {
  const Bytes bytes = crypto::random_bytes_or_throw(100'000, "file");
  const records::FileIn in = post_file("p1", "photo.png", bytes, "image/png");
  keep_files(b_, files::KeepTime::Forever);
  ASSERT_TRUE(net::fetch_kept_file(*b_.client, kRoom, message_file_of(in)));
  const fs::path kept = files::kept_file_path(b_.store(), kRoom, in.ref).value();

  struct Row {
    const char* name;
    // A plain function pointer is enough because the lambdas below capture nothing.
    void (*harm)(const fs::path&);
  };
  const Row rows[] = {
      {"one byte changed",
       [](const fs::path& p) {
         Bytes b = *read_file(p);
         // Flips one bit and leaves the length as it was, so a size check alone would not notice
         // the damage.
         b[b.size() / 2] ^= 1;
         write_file(p, b);
       }},
      {"removed", [](const fs::path& p) { fs::remove(p); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The rows build on each other: the fetch in the first round puts a good copy back, and the
    // second round then removes that one.
    row.harm(kept);
    const fs::path dest = dir_.path() / "dest.png";
    auto fetched = net::fetch_room_file(*b_.client, kRoom, dest, message_file_of(in));
    ASSERT_TRUE(fetched) << fetched.error().to_string();
    EXPECT_EQ(read_file(dest), bytes);
    // Getting the right bytes at the destination is not enough; the kept copy must be whole again
    // as well, and still be recorded as kept.
    EXPECT_EQ(hex_encode(files::hash_file(kept).value()), in.sha256);
    EXPECT_TRUE(std::holds_alternative<store::KeepState::Kept>(
        store::file_keep_state(b_.store(), kRoom, in.ref).value().value));
  }
}

TEST_F(FilesLive, AKeptFileOpensWithTheRelayStoppedAndForgettingItRemovesTheCopy) {
  const Bytes bytes = crypto::random_bytes_or_throw(70'000, "file");
  const records::FileIn in = post_file("p1", "notes.md", bytes, "text/markdown");
  keep_files(b_, files::KeepTime::Days30);
  ASSERT_TRUE(net::fetch_kept_file(*b_.client, kRoom, message_file_of(in)));
  const fs::path kept = files::kept_file_path(b_.store(), kRoom, in.ref).value();
  // From here nothing can be downloaded, so a successful fetch can only have come from the kept
  // copy, opened with the key in the message.
  relay_->kill_hard();
  const fs::path dest = dir_.path() / "notes.md";
  auto opened = net::fetch_room_file(*b_.client, kRoom, dest, message_file_of(in));
  ASSERT_TRUE(opened) << opened.error().to_string();
  EXPECT_EQ(read_file(dest), bytes);

  // The unknown ref stands beside a real one to show that it does not stop the real one from being
  // forgotten. Both the file and its kept mark must go.
  net::forget_kept_files(b_.store(), kRoom, {in.ref, "no-such-ref"});
  EXPECT_FALSE(fs::exists(kept));
  EXPECT_TRUE(std::holds_alternative<store::KeepState::NotKept>(
      store::file_keep_state(b_.store(), kRoom, in.ref).value().value));
}

TEST_F(FilesLive, TheDeviceFilesPassQueuesFourThenTheRest) {
  std::vector<records::FileIn> posted;
  std::vector<Bytes> contents;
  for (int i = 0; i < 6; ++i) {
    // Each file has a different length and random content, so a mix-up between files shows up when
    // they are compared.
    contents.push_back(crypto::random_bytes_or_throw(1'000 + i, "file"));
    posted.push_back(post_file("p" + std::to_string(i), "f" + std::to_string(i) + ".bin", contents.back()));
  }
  keep_files(b_, files::KeepTime::Forever);
  auto notes = net::fetch_device_files(*b_.client);
  EXPECT_TRUE(notes.empty());
  // One pass queues at most four files, here the first four in the order they were posted. The
  // other two wait until the queue has been taken.
  ASSERT_EQ(b_.client->pending_moves.size(), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(b_.client->pending_moves[i].file_ref, posted[i].ref);

  // Queued files are the exchange's: keeping one now is refused.
  auto twice = net::fetch_kept_file(*b_.client, kRoom, message_file_of(posted[0]));
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(),
            net::NetError::file_invalid("f0.bin is being fetched already; it is kept as soon as it is here"));

  // Saving or viewing does not wait for the queue: it goes direct.
  const fs::path now_dest = dir_.path() / "now.bin";
  auto direct = net::fetch_room_file(*b_.client, kRoom, now_dest, message_file_of(posted[0]));
  ASSERT_TRUE(direct) << direct.error().to_string();
  EXPECT_EQ(read_file(now_dest), contents[0]);

  // The exchange downloads what it took, then hands the outcomes back.
  std::vector<net::FileFetchOutcome> outcomes;
  // Plays the part of the files exchange: taking the queue moves its entries over to the ones in
  // progress, and each outcome must carry its download back. The failure text is made before the
  // entry is moved into the outcome, as the entry's paths and token are needed until then.
  for (net::KeptDownload& d : b_.client->take_pending_moves()) {
    auto done = net::http_download(*b_.client, d.address, d.token, d.part_path, d.sealed_size);
    std::optional<std::string> failure;
    if (!done) failure = done.error().to_string();
    outcomes.push_back({std::move(d), std::move(failure)});
  }
  // A second pass while the first four are still out must queue just the remaining two. Without
  // the record of files in progress it would queue the same four again.
  EXPECT_TRUE(net::fetch_device_files(*b_.client).empty());
  EXPECT_EQ(b_.client->pending_moves.size(), 2u) << "the taken ones are moving, the rest queue";
  EXPECT_TRUE(net::keep_downloaded_file(*b_.client, std::move(outcomes)).empty());
  // Handing the outcomes back is what clears the files in progress; an entry left there would keep
  // its file from being fetched again.
  EXPECT_TRUE(b_.client->moving.empty());
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(std::holds_alternative<store::KeepState::Kept>(
        store::file_keep_state(b_.store(), kRoom, posted[i].ref).value().value));
    // The destination is the same in each round, so every save after the first also replaces an
    // existing file.
    const fs::path dest = dir_.path() / "dest.bin";
    ASSERT_TRUE(net::fetch_room_file(*b_.client, kRoom, dest, message_file_of(posted[i])));
    EXPECT_EQ(read_file(dest), contents[i]);
  }
}

// The marks of one batch share a commit, each in a savepoint of its own: a
// mark the store refuses takes back only its own rows.
TEST_F(FilesLive, AMarkRefusedInABatchRollsBackAloneAndTheOthersAreKept) {
  std::vector<records::FileIn> posted;
  for (int i = 0; i < 3; ++i) {
    posted.push_back(post_file("m" + std::to_string(i), "g" + std::to_string(i) + ".bin",
                               crypto::random_bytes_or_throw(2'000 + i, "file")));
  }
  keep_files(b_, files::KeepTime::Forever);
  ASSERT_TRUE(net::fetch_device_files(*b_.client).empty());
  std::vector<net::FileFetchOutcome> outcomes;
  for (net::KeptDownload& d : b_.client->take_pending_moves()) {
    ASSERT_TRUE(net::http_download(*b_.client, d.address, d.token, d.part_path, d.sealed_size));
    outcomes.push_back({std::move(d), std::nullopt});
  }
  // With all three in one batch the marks share a commit, and the middle one is refused so that
  // there is a good mark both before and after it.
  ASSERT_EQ(outcomes.size(), 3u);
  // The refusal comes after the mark's first write, so only a rollback undoes that write.
  store::testing::exec(b_.store().connection(), "CREATE TEMP TABLE refused_refs (ref TEXT)");
  store::testing::exec(b_.store().connection(), "INSERT INTO refused_refs VALUES (?1)", {posted[1].ref});
  // RAISE(ABORT) undoes just the statement that fired the trigger and leaves the transaction open
  // with its earlier writes. Those of the refused mark have to be taken back by the rollback to
  // its savepoint.
  store::testing::exec(b_.store().connection(),
                       "CREATE TEMP TRIGGER refuse_one AFTER UPDATE OF kept_at ON message_files WHEN "
                       "NEW.file_ref IN (SELECT ref FROM refused_refs) BEGIN SELECT RAISE(ABORT, 'refused "
                       "here'); END");
  const auto notes = net::keep_downloaded_file(*b_.client, std::move(outcomes));
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].name, "g1.bin");
  EXPECT_NE(notes[0].text.find("refused here"), std::string::npos) << notes[0].text;
  store::testing::exec(b_.store().connection(), "DROP TRIGGER refuse_one");
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const store::KeepState state = store::file_keep_state(b_.store(), kRoom, posted[i].ref).value();
    // Expected kept for files 0 and 2 and not for file 1. A rollback of the whole batch would fail
    // on 0, and stopping at the first refusal would fail on 2.
    EXPECT_EQ(std::holds_alternative<store::KeepState::Kept>(state.value), i != 1);
  }
}

TEST_F(FilesLive, AnUploadWorksWhenTheTemporaryFolderIsAnotherFileSystem) {
  // On Linux /dev/shm is normally a tmpfs mount. A rename cannot cross file systems, so an upload
  // that built its sealed copy in TMPDIR could not simply rename it into the kept place. The
  // random suffix keeps parallel runs apart.
  const fs::path shm =
      fs::path("/dev/shm") / ("nolvane-tmp-" + hex_encode(crypto::random_bytes_or_throw(8, "n")));
  ASSERT_TRUE(fs::create_directories(shm));
  const char* before = std::getenv("TMPDIR");
  // The value is copied because a later setenv may invalidate the pointer from getenv. The pointer
  // itself is then used only to tell an unset variable from an empty one.
  const std::string saved = before ? before : "";
  ::setenv("TMPDIR", shm.c_str(), 1);
  const Bytes bytes = crypto::random_bytes_or_throw(200'000, "file");
  const fs::path source = dir_.path() / "source.bin";
  write_file(source, bytes);
  auto in = net::upload_room_file(*a_.client, kRoom, source, "big.bin", "application/octet-stream");
  // The environment belongs to the whole process, so it is put back before the first assertion
  // that could end the test early.
  if (before)
    ::setenv("TMPDIR", saved.c_str(), 1);
  else
    ::unsetenv("TMPDIR");
  ASSERT_TRUE(in) << in.error().to_string();
  const fs::path kept = files::kept_file_path(a_.store(), kRoom, in->ref).value();
  EXPECT_EQ(hex_encode(files::hash_file(kept).value()), in->sha256);
  EXPECT_TRUE(files_in(shm).empty());
  // Exactly one file in the room's folder: the kept copy, with no temporary file left next to it.
  EXPECT_EQ(files_in(kept.parent_path()), std::vector<fs::path>{kept});
  fs::remove_all(shm);
}

// The member's client from now on speaks to the relay through `proxy`.
void through(Member& m, const core::net::live::TcpProxy& proxy) {
  auto store = std::move(*m.client).into_store();
  auto client = net::RelayClient::create(std::move(store), proxy.address());
  if (!client) throw std::runtime_error(client.error().to_string());
  m.client = std::make_unique<net::RelayClient>(std::move(*client));
  if (auto up = m.client->connect(); !up) throw std::runtime_error(up.error().to_string());
}

TEST_F(FilesLive, ADirectDownloadCutAtHalfResumesIntoTheSameDestination) {
  const Bytes bytes = crypto::random_bytes_or_throw(4u << 20, "file");
  const records::FileIn in = post_file("p1", "big.bin", bytes);
  keep_files(b_, files::KeepTime::Days0);
  core::net::live::TcpProxy proxy(relay_->port());
  through(b_, proxy);
  const fs::path dest = dir_.path() / "big.bin";

  // The file seals to 4,195,328 bytes, so cutting after 2 MiB towards the client ends the download
  // about halfway.
  proxy.cut_to_client_after(2u << 20);
  auto cut = net::fetch_room_file(*b_.client, kRoom, dest, message_file_of(in));
  ASSERT_FALSE(cut);
  std::vector<fs::path> parts;
  for (const fs::path& p : files_in(dir_.path())) {
    // The part of a direct download lies outside the kept-files folders under a name of its own,
    // so it is found by its ending.
    if (p.native().ends_with(".nolvane-part")) parts.push_back(p);
  }
  ASSERT_EQ(parts.size(), 1u) << "the direct part stays for the next call";
  const auto kept = fs::file_size(parts[0]);
  EXPECT_GT(kept, 0u);

  // The proxy's counter keeps running, so the second fetch is measured as a difference. If about
  // 2,097,152 bytes were in the part, the limit is 4,195,328 - 2,097,152 + 4,096 = 2,102,272,
  // where the 4,096 leave room for headers and other replies. A download from the start would go
  // well past it.
  const auto before = proxy.sent_to_client();
  auto resumed = net::fetch_room_file(*b_.client, kRoom, dest, message_file_of(in));
  ASSERT_TRUE(resumed) << resumed.error().to_string();
  EXPECT_EQ(read_file(dest), bytes);
  EXPECT_LT(proxy.sent_to_client() - before,
            static_cast<std::int64_t>(files::sealed_length(bytes.size()) - kept + 4096))
      << "only the rest was sent";
  EXPECT_FALSE(fs::exists(parts[0]));
}

TEST_F(FilesLive, AnUploadCutAtHalfLeavesNothingAndTheNextOneGoesThrough) {
  core::net::live::TcpProxy proxy(relay_->port());
  through(a_, proxy);
  const Bytes bytes = crypto::random_bytes_or_throw(4u << 20, "file");
  const fs::path source = dir_.path() / "source.bin";
  write_file(source, bytes);
  // Just this room's folder is examined, since that is where A's sealed copy and its temporary
  // file would be.
  const fs::path folder = a_.store().kept_files_folder() / kRoom;

  // This cut is in the other direction, towards the server. Unlike a download, a broken upload is
  // not resumed: the sealed copy goes too, and the next call begins anew.
  proxy.cut_to_server_after(2u << 20);
  auto cut = net::upload_room_file(*a_.client, kRoom, source, "big.bin", "application/octet-stream");
  ASSERT_FALSE(cut);
  EXPECT_TRUE(files_in(folder).empty()) << "no temporary file and no kept copy";

  auto in = net::upload_room_file(*a_.client, kRoom, source, "big.bin", "application/octet-stream");
  ASSERT_TRUE(in) << in.error().to_string();
  EXPECT_EQ(files_in(folder).size(), 1u);
}

TEST_F(FilesLive, AFailureWaitsLongerEachTimeAndIsShownOnce) {
  const records::FileIn in = post_file("p1", "f.bin", crypto::random_bytes_or_throw(10, "file"));
  const std::int64_t now = 1'700'000'000'000;
  const ManualClock clock(now);
  struct Row {
    const char* name;
    std::optional<std::uint32_t> earlier;  // failures recorded before, with the same text
    bool retry;
    std::int64_t wait;
    std::uint32_t count;
  };
  // The wait grows with the failures already counted: one minute, ten minutes, an hour, then a day
  // for each one after that. A row with two earlier failures ends at a count of 3 and now +
  // 3,600,000 ms. Without retry the count goes back to 0 and the next time is now itself, with no
  // wait added.
  const Row rows[] = {
      {"first failure", std::nullopt, true, 60'000, 1},
      {"after one", 1, true, 600'000, 2},
      {"after two", 2, true, 3'600'000, 3},
      {"after three", 3, true, 86'400'000, 4},
      {"after seven", 7, true, 86'400'000, 8},
      {"without retry", 5, false, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Sets the row to the state of the case, overwriting what the round before left. With no
    // earlier failure the stored text is empty, so "down" counts as new and yields a note.
    ASSERT_TRUE(store::note_file_keep_failure(b_.store(), kRoom, in.ref, row.earlier ? "down" : "", 0,
                                              row.earlier.value_or(0)));
    auto note = net::record_file_failure(b_.store(), kRoom, in.ref, "f.bin", "down", row.retry, clock);
    // The same text as before is counted but not shown again.
    EXPECT_EQ(note.has_value(), !row.earlier.has_value());
    const auto rows_now = store::all_message_files(b_.store()).value();
    ASSERT_EQ(rows_now.size(), 1u);
    EXPECT_EQ(rows_now[0].keep_next_at, now + row.wait);
    EXPECT_EQ(rows_now[0].keep_fail_count, row.count);
  }
  // The last round left "down" as the stored text. A different reason is news to the person, so it
  // is shown although the file has failed before.
  auto other = net::record_file_failure(b_.store(), kRoom, in.ref, "f.bin", "another reason", true, clock);
  EXPECT_EQ(other, (net::FileFailureNote{"f.bin", "another reason"}));
}

// The relay forgets files after 3 s here.
class FilesForgottenLive : public FilesLive {
 protected:
  std::vector<std::string> relay_flags() const override { return {"--file-keep-ms", "3000"}; }
};

TEST_F(FilesForgottenLive, AFileTheRelayNoLongerHasIsMarkedGoneOnlyThroughKeeping) {
  const records::FileIn kept_one = post_file("p1", "a.bin", crypto::random_bytes_or_throw(10, "file"));
  const records::FileIn direct_one =
      post_file("p2", "b.png", crypto::random_bytes_or_throw(10, "file"), "image/png");
  // The two files differ in kind, so each can have its own rule: a.bin is to be kept, while b.png,
  // a photo by its type, goes direct.
  ASSERT_TRUE(files::set_keep_time(b_.store(), files::FileKind::Other, files::KeepTime::Forever));
  ASSERT_TRUE(files::set_keep_time(b_.store(), files::FileKind::Photo, files::KeepTime::Days0));
  // Half a second more than the relay's keep time, counted from after both uploads, so both files
  // have expired.
  std::this_thread::sleep_for(std::chrono::milliseconds(3'500));

  struct Row {
    const char* name;
    records::FileIn in;
    bool gone;
  };
  // Both fetches fail with the same error, but only the one that goes through keeping marks the
  // file gone. The direct one leaves its state as it was.
  const Row rows[] = {{"kept", kept_one, true}, {"direct", direct_one, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto fetched = net::fetch_room_file(*b_.client, kRoom, dir_.path() / "dest", message_file_of(row.in));
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error(), net::NetError::refused("the server no longer has it"));
    const auto state = store::file_keep_state(b_.store(), kRoom, row.in.ref).value();
    EXPECT_EQ(std::holds_alternative<store::KeepState::Gone>(state.value), row.gone);
  }
  // Gone files are left out of the device files pass without a word.
  EXPECT_TRUE(net::fetch_device_files(*b_.client).empty());
  EXPECT_TRUE(b_.client->pending_moves.empty());
}

// The relay takes a file only as its "fileStart" announced it; a body that
// differs is refused with the relay's reason and the ref stays open for the
// announced bytes.
TEST_F(FilesLive, AFileBodyUnlikeItsFileStartIsAConflict) {
  const Bytes plain = crypto::random_bytes_or_throw(100'000, "file");
  const fs::path plain_path = dir_.path() / "plain.bin";
  const fs::path sealed_path = dir_.path() / "sealed.bin";
  write_file(plain_path, plain);
  auto source = files::FileSource::open(plain_path);
  auto sink = files::FileSink::create(sealed_path);
  ASSERT_TRUE(source && sink);
  // Sealing by hand gives the exact bytes, size, digest and key that an upload would otherwise
  // produce unseen, so the body can be altered after it was announced. The sink is closed before
  // the file is read back, so that all of it is on disk.
  auto sealed = files::seal_file(*source, *sink);
  ASSERT_TRUE(sealed) << sealed.error().to_string();
  ASSERT_TRUE(sink->close());
  const Bytes announced = *read_file(sealed_path);

  json::Value start;
  start.set("room", kRoom);
  start.set("size", sealed->sealed_size);
  start.set("sha256", hex_encode(sealed->digest));
  const json::Value started = ok_of(*a_.client, "fileStart", std::move(start));
  const std::string ref = *started.find("ref")->if_string();
  const std::string token = *started.find("token")->if_string();
  const std::string address = fmt::format("{}/files/{}/{}", server_, kRoom, ref);

  Bytes flipped = announced;
  // The sealed file has 100,032 bytes. Its first piece takes 65,552 of them, so this byte lies in
  // the second piece, and the length stays right.
  flipped[70'000] ^= 1;
  Bytes longer = announced;
  longer.push_back(0);
  const net::NetError conflict =
      net::NetError::refused("the server answered 409 Conflict: the upload does not match its size or hash");
  struct Row {
    const char* name;
    Bytes body;
    std::optional<net::NetError> error;
  };
  // The order matters, since all rows use one ref. The three wrong bodies come first and must not
  // use it up; then the announced bytes are accepted; and only after that does a repeat fail, with
  // a different reason.
  const Row rows[] = {
      {"one bit flipped", flipped, conflict},
      {"one byte short", Bytes(announced.begin(), announced.end() - 1), conflict},
      {"one byte more", longer, conflict},
      {"the announced bytes", announced, std::nullopt},
      {"the same bytes again", announced,
       net::NetError::refused("the server answered 409 Conflict: this file is already uploaded")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path body = dir_.path() / "body.bin";
    write_file(body, row.body);
    // The length passed is that of the body actually sent, so the short and long rows are
    // well-formed requests that disagree only with the announcement.
    auto sent = net::http_upload(*a_.client, address, token, body, row.body.size());
    if (row.error) {
      ASSERT_FALSE(sent);
      EXPECT_EQ(sent.error(), *row.error);
    } else {
      EXPECT_TRUE(sent) << sent.error().to_string();
    }
  }

  // What the room gets is the announced file, whole.
  const records::FileIn in{"plain.bin",
                           sealed->size,
                           "application/octet-stream",
                           ref,
                           hex_encode(sealed->key.view()),
                           hex_encode(sealed->digest)};
  post("p1", in);
  keep_files(b_, files::KeepTime::Days0);
  const fs::path dest = dir_.path() / "dest.bin";
  auto fetched = net::fetch_room_file(*b_.client, kRoom, dest, message_file_of(in));
  ASSERT_TRUE(fetched) << fetched.error().to_string();
  EXPECT_EQ(read_file(dest), plain);
}

// Agents keep no files: the pass asks the relay nothing for them, whatever
// their keep rules say, while a device with the same rules queues the file.
TEST_F(FilesLive, TheDeviceFilesPassOfAnAgentDoesNothing) {
  fs::create_directories(dir_.path() / "g");
  Member agent = new_agent(server_, dir_.path() / "g", "g", b_, "0123456789ab", "laptop-d4e5f6");
  add_to_room(a_, agent, kRoom, "add-agent", roles_);
  read_room(b_, kRoom);

  const records::FileIn in = post_file("p1", "f.bin", crypto::random_bytes_or_throw(1'000, "file"));
  read_room(agent, kRoom);
  // Makes sure the agent has a file it could have queued; otherwise the empty queue below would
  // prove nothing.
  ASSERT_EQ(store::all_message_files(agent.store()).value().size(), 1u) << "the agent holds the post";
  keep_files(agent, files::KeepTime::Forever);
  keep_files(b_, files::KeepTime::Forever);

  // The id for the next request moves on with each one sent, so an unchanged value shows that the
  // pass sent none.
  const std::uint64_t requests = agent.client->next_id();
  EXPECT_TRUE(net::fetch_device_files(*agent.client).empty());
  EXPECT_EQ(agent.client->next_id(), requests) << "no fileGet was sent";
  EXPECT_TRUE(agent.client->pending_moves.empty());
  EXPECT_TRUE(std::holds_alternative<store::KeepState::NotKept>(
      store::file_keep_state(agent.store(), kRoom, in.ref).value().value));
  EXPECT_TRUE(files_in(agent.store().kept_files_folder()).empty());

  // The control case: the same pass under the same rule does queue the file on B, so the agent's
  // empty result comes from its being an agent.
  EXPECT_TRUE(net::fetch_device_files(*b_.client).empty());
  ASSERT_EQ(b_.client->pending_moves.size(), 1u);
  EXPECT_EQ(b_.client->pending_moves[0].file_ref, in.ref);
}

// A folder where the kept copy belongs makes the final rename fail. Keeping
// now keeps its whole part for the next call, which downloads nothing again;
// the exchange removes its copy, records the failure and tries later.
TEST_F(FilesLive, ARenameThatFailsOntoTheKeptPlaceLosesNothing) {
  const Bytes bytes = crypto::random_bytes_or_throw(300'000, "file");
  const records::FileIn in = post_file("p1", "big.bin", bytes);
  keep_files(b_, files::KeepTime::Forever);
  core::net::live::TcpProxy proxy(relay_->port());
  through(b_, proxy);
  const fs::path kept = files::kept_file_path(b_.store(), kRoom, in.ref).value();
  const fs::path part = files::join_file_name(kept, ".part");
  // A file cannot be renamed over a directory. The inner folder also makes this one non-empty, so
  // the check that it survives shows that nothing was cleared away to make room.
  fs::create_directories(kept / "inside");

  auto fetched = net::fetch_kept_file(*b_.client, kRoom, message_file_of(in));
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error(), net::NetError::local("moving the kept file into place failed: Is a directory"));
  ASSERT_TRUE(fs::is_regular_file(part));
  EXPECT_EQ(hex_encode(files::hash_file(part).value()), in.sha256) << "the part is whole";
  EXPECT_TRUE(fs::is_directory(kept / "inside")) << "what stood there is untouched";
  EXPECT_TRUE(std::holds_alternative<store::KeepState::NotKept>(
      store::file_keep_state(b_.store(), kRoom, in.ref).value().value));

  fs::remove_all(kept);
  // The file seals to 300,080 bytes, five pieces, so staying under 4,096 bytes means the part was
  // checked and moved into place with only small replies from the relay.
  const auto before = proxy.sent_to_client();
  fetched = net::fetch_kept_file(*b_.client, kRoom, message_file_of(in));
  ASSERT_TRUE(fetched) << fetched.error().to_string();
  EXPECT_LT(proxy.sent_to_client() - before, 4096) << "the whole part was not fetched again";
  EXPECT_FALSE(fs::exists(part));
  EXPECT_EQ(hex_encode(files::hash_file(kept).value()), in.sha256);
  EXPECT_TRUE(std::holds_alternative<store::KeepState::Kept>(
      store::file_keep_state(b_.store(), kRoom, in.ref).value().value));

  // The files exchange: its copy goes, the failure waits a minute.
  const records::FileIn other = post_file("p2", "other.bin", crypto::random_bytes_or_throw(5'000, "file"));
  ASSERT_TRUE(net::fetch_device_files(*b_.client).empty());
  std::vector<net::FileFetchOutcome> outcomes;
  for (net::KeptDownload& d : b_.client->take_pending_moves()) {
    ASSERT_TRUE(net::http_download(*b_.client, d.address, d.token, d.part_path, d.sealed_size));
    // The obstacle is put up after the download has succeeded, so the only step left to fail is
    // the move into the kept place.
    fs::create_directories(d.kept_path);
    outcomes.push_back({std::move(d), std::nullopt});
  }
  ASSERT_EQ(outcomes.size(), 1u);
  // The paths are copied out now because the outcomes are moved away in the call below.
  const fs::path other_kept = outcomes[0].download.kept_path;
  const fs::path other_part = outcomes[0].download.part_path;
  // Read before the failure is recorded, so the recorded time can only be the same or later; hence
  // the check for at least 60,000 ms more, and not for an exact value.
  const std::int64_t at = now_of(b_);
  EXPECT_EQ(net::keep_downloaded_file(*b_.client, std::move(outcomes)),
            (std::vector<net::FileFailureNote>{
                {"other.bin", "the file could not be put in its kept place: Is a directory"}}));
  EXPECT_TRUE(b_.client->moving.empty());
  EXPECT_FALSE(fs::exists(other_part));
  EXPECT_TRUE(fs::is_directory(other_kept));
  const std::vector<store::MessageFileState> rows = store::all_message_files(b_.store()).value();
  for (const store::MessageFileState& row : rows) {
    if (row.file_ref != other.ref) continue;
    EXPECT_GE(row.keep_next_at.value_or(0), at + 60'000);
    EXPECT_EQ(row.keep_fail_count, 1u);
  }
  EXPECT_TRUE(net::fetch_device_files(*b_.client).empty());
  EXPECT_TRUE(b_.client->pending_moves.empty()) << "not tried again before its time";

  // Removes a directory only if it is empty, which it is here. The direct request after it
  // succeeds at once: the minute's wait holds back the pass over all files, not a call for this
  // one.
  fs::remove(other_kept);
  ASSERT_TRUE(net::fetch_kept_file(*b_.client, kRoom, message_file_of(other)));
  EXPECT_EQ(hex_encode(files::hash_file(other_kept).value()), other.sha256);
}

}  // namespace
}  // namespace nolvane::e2e

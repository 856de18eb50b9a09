/*
 * Pins down how a computer's name becomes a device part, how the label is read back from such a
 * part, which source the name comes from, and when a stored identity replaces the part made for
 * the run. The name tests are tables run against pure functions, while the identity tests open a
 * real store in a temporary folder, write an identity and hand the store to a client placed in the
 * state. The dropped-file test writes real files and gives the code a detector of its own, so no
 * true picture data is needed.
 */
#include "app/device.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "app/test_support.h"
#include "core/net/store_adapter.h"
#include "core/store/identity.h"
#include "core/store/test_support.h"

namespace nolvane::app {
namespace {

namespace fs = std::filesystem;
using core::store::testing::TempDir;

TEST(DeviceName, BaseAndPart) {
  struct Row {
    const char* name;
    std::string computer;
    std::string base;
    std::string part;  // with the bytes 0a 0b ff
  };
  // Letters are lower-cased and each run of other characters folds into one dash. The first row
  // gives the 20 characters "office-laptop-2-work"; the part keeps 17 of them,
  // "office-laptop-2-w", and adds "-0a0bff". The base and the part are cut separately, at 24 and
  // at 17, so a long name shows two different cuts.
  const Row rows[] = {
      {"words and signs", "Office Laptop #2 (Work)", "office-laptop-2-work", "office-laptop-2-w-0a0bff"},
      {"already a name", "DESKTOP-1", "desktop-1", "desktop-1-0a0bff"},
      {"underscores and dashes only", "_-__--_", "device", "device-0a0bff"},
      {"empty", "", "device", "device-0a0bff"},
      // The non-ASCII letters become dashes; the leading one is dropped.
      {"non-ASCII", "Ünïcode", "n-code", "n-code-0a0bff"},
      // Cut to 17 characters, the last being a dash: it goes before the suffix.
      {"dash at the cut", "abcdefghijklmnop qrst", "abcdefghijklmnop-qrst", "abcdefghijklmnop-0a0bff"},
      {"longer than 24", "abcdefghijklmnopqrstuvwxyz", "abcdefghijklmnopqrstuvwx",
       "abcdefghijklmnopq-0a0bff"},
      {"24 cut ends in a dash", "abcdefghijklmnopqrstuvw xyz", "abcdefghijklmnopqrstuvw",
       "abcdefghijklmnopq-0a0bff"},
      {"leading underscore kept out", "__host_name", "host_name", "host_name-0a0bff"},
      {"host file with its newline", "buildbox\n", "buildbox", "buildbox-0a0bff"},
      {"runs fold into one dash", "a . . b", "a-b", "a-b-0a0bff"},
      {"over 64 before the cut", std::string(70, 'x'), std::string(24, 'x'),
       std::string(17, 'x') + "-0a0bff"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(device_base(row.computer), row.base);
    EXPECT_EQ(new_device_part(row.computer, {0x0a, 0x0b, 0xff}), row.part);
    // 17 characters of base, one dash and six digits make 24, the most a part may have.
    EXPECT_LE(row.part.size(), 24u);
  }
}

TEST(DeviceName, Label) {
  struct Row {
    std::string name;
    std::string label;
  };
  // Only the form of the ending counts, so an ordinary name such as "build-2024ab" loses it too.
  // Something must stand before the dash: "-3fa91c" stays whole, since cutting it would leave an
  // empty label.
  const Row rows[] = {
      {"office-laptop-2-w-0a0bff", "office-laptop-2-w"},
      {"build-2024ab", "build"},
      {"my-pc", "my-pc"},
      {"build-2024AB", "build-2024AB"},  // upper-case letters are no suffix
      {"-abcdef", "-abcdef"},            // seven characters only
      {"-3fa91c", "-3fa91c"},
      {"office-3fa91c", "office"},
      {"x-abcdef", "x"},
      {"x_abcdef", "x_abcdef"},
      {"x-abcdeg", "x-abcdeg"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(device_label(row.name), row.label);
  }
}

using testing::ScopedEnv;

TEST(DeviceName, ComputerNameSources) {
  {
    ScopedEnv computer("COMPUTERNAME", "  Work PC ");
    ScopedEnv host("HOSTNAME", "other");
    EXPECT_EQ(computer_name(), "  Work PC ");  // as read, not trimmed
  }
  {
    // A variable that is set but blank must not end the search, so the next source is used.
    ScopedEnv computer("COMPUTERNAME", " \t");
    ScopedEnv host("HOSTNAME", "from-hostname");
    EXPECT_EQ(computer_name(), "from-hostname");
  }
  {
    ScopedEnv computer("COMPUTERNAME", "\xff\xfe");  // not UTF-8: passed over
    ScopedEnv host("HOSTNAME", nullptr);
    // With both variables out of the way the kernel's file is next. It is read here in full, with
    // its line end, because the name is returned untrimmed.
    std::ifstream in("/proc/sys/kernel/hostname");
    std::string kernel((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(computer_name(), kernel);
  }
}

TEST(DeviceIdentity, MadeOncePerRunUntilAnIdentityIsStored) {
  // No client has been placed in the state yet, so this takes the path of a closed store.
  CoreState state;
  auto first = this_device_identity(state);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, state.new_device_part);
  // The second call must give the kept part; drawing new random bytes would change the device's
  // name in the middle of a run.
  EXPECT_EQ(this_device_identity(state), *first);
  // Counted from the last dash, the dash itself and the six digits are 7 characters, whatever this
  // computer is called.
  EXPECT_EQ(first->size() - first->rfind('-'), 7u);

  TempDir dir;
  auto store = core::store::Store::open(dir.path() / "s.db", core::store::testing::test_key(), false);
  ASSERT_TRUE(store);
  // The identity must be written before the store is moved into the client below. The second "/"
  // in it shows that only the first one separates.
  ASSERT_TRUE(core::store::set_identity(*store, "0123456789abcdef0123456789abcdef/desk-top/x"));
  auto client =
      core::net::RelayClient::create(core::net::client_store_of(std::move(*store)), "http://127.0.0.1:9");
  ASSERT_TRUE(client);
  state.device.emplace(std::move(*client));
  // The state still holds the part made above, so this also proves that a stored identity wins
  // over it.
  EXPECT_EQ(this_device_identity(state), "desk-top/x");  // everything after the first "/"
}

TEST(DeviceIdentity, StoredIdentityWithoutDevicePart) {
  TempDir dir;
  auto store = core::store::Store::open(dir.path() / "s.db", core::store::testing::test_key(), false);
  ASSERT_TRUE(store);
  // There is no "/" here, so nothing can be taken as the device part.
  ASSERT_TRUE(core::store::set_identity(*store, "0123456789abcdef0123456789abcdef"));
  auto client =
      core::net::RelayClient::create(core::net::client_store_of(std::move(*store)), "http://127.0.0.1:9");
  ASSERT_TRUE(client);
  CoreState state;
  state.device.emplace(std::move(*client));
  // A stored identity without a part is an error; a made part must not quietly stand in for it,
  // and the state must stay without one.
  EXPECT_EQ(this_device_identity(state).error(), "this device's stored identity has no device part");
  EXPECT_TRUE(state.new_device_part.empty());
}

TEST(DroppedFile, Table) {
  TempDir dir;
  const fs::path folder = dir.path() / "Holiday pictures";
  fs::create_directory(folder);
  // Each stream is a temporary that closes at the end of its statement, so the bytes are on disk
  // before any size is read.
  std::ofstream(dir.path() / "empty.txt");
  // 9 + 100 = 109 bytes: longer than the 64 that may reach the detector, while the entry must
  // still give the full size.
  std::ofstream(dir.path() / "photo.heic") << "HEIC-LIKE" << std::string(100, 'x');
  std::ofstream(dir.path() / "photo.png") << "PNG-LIKE";
  std::ofstream(dir.path() / "locked.txt") << "x";
  fs::permissions(dir.path() / "locked.txt", fs::perms::none);
  // Permissions do not stop root, so the locked file's row expects success there, with size 1, and
  // an error for other users.
  const bool root = ::geteuid() == 0;  // root opens any file

  // Tells the stand-in formats by their first bytes, and checks it is given at most 64.
  const PictureDetector detect = [](BytesView first) -> std::optional<std::string> {
    EXPECT_LE(first.size(), 64u);
    const std::string head(first.begin(), first.end());
    if (head.starts_with("HEIC-LIKE")) return "HEIC";
    if (head.starts_with("PNG-LIKE")) return "PNG";
    return std::nullopt;
  };
  struct Row {
    const char* name;
    fs::path path;
    std::string error;  // empty: accepted
    std::uint64_t size = 0;
    std::optional<std::string> format;
    bool only_as_file = false;
  };
  // The path "/" has no last component to quote, so its message says "a dropped file" in place of
  // a name. The size in the last row is compared only when the tests run as root.
  const std::vector<Row> rows = {
      {"a folder", folder, "\"Holiday pictures\" is not a file"},
      {"an empty file", dir.path() / "empty.txt", "", 0, std::nullopt},
      {"a picture that cannot be cleaned", dir.path() / "photo.heic", "", 109, "HEIC", true},
      {"a picture that can", dir.path() / "photo.png", "", 8, "PNG", false},
      {"missing", dir.path() / "gone.txt", "\"gone.txt\" could not be read: No such file or directory"},
      {"no name, a folder", fs::path("/"), "a dropped file is not a file"},
      {"unreadable", dir.path() / "locked.txt",
       root ? "" : "\"locked.txt\" could not be opened: Permission denied", 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto entry = dropped_file_entry(row.path, detect);
    if (!row.error.empty()) {
      ASSERT_FALSE(entry);
      EXPECT_EQ(entry.error(), row.error);
      continue;
    }
    ASSERT_TRUE(entry) << entry.error();
    EXPECT_EQ(entry->name, row.path.filename().string());
    EXPECT_EQ(entry->path, row.path);
    EXPECT_EQ(entry->size, row.size);
    EXPECT_EQ(entry->id.size(), 32u);
    // The flag starts false even for the HEIC row: that a picture can go only as a file is told by
    // `only_as_file` alone.
    EXPECT_FALSE(entry->send_as_file);
    // This has to be an ASSERT, as the lines below read through `picture` and must not run when it
    // is absent.
    ASSERT_EQ(entry->picture.has_value(), row.format.has_value());
    if (row.format) {
      EXPECT_EQ(entry->picture->format, *row.format);
      EXPECT_EQ(entry->picture->only_as_file, row.only_as_file);
    }
  }
  fs::permissions(dir.path() / "locked.txt", fs::perms::owner_all);
}

}  // namespace
}  // namespace nolvane::app

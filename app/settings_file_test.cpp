/*
 * Exercises the settings accessors on real files in throw-away folders. Most cases are rows of one
 * table: a row seeds a file, runs one operation whose result is flattened to a single text, then
 * compares that text and the bytes left on disk. The other tests cover what a row cannot show:
 * permission modes, a parent that cannot be made, a process killed before the rename, and two
 * threads writing different keys.
 */
#include "app/settings_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

#include "core/store/store.h"
#include "core/store/test_support.h"

namespace nolvane::app {
namespace {

namespace fs = std::filesystem;
using core::store::testing::TempDir;

// Bytes come back unchanged. A file that cannot be opened gives an empty text, the same as a file
// of zero bytes.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Makes the parent folders with the process's default mode, so a test of modes must let the code
// under test make its own. The stream is a temporary, closed at the end of its statement, so the
// text is on file before the operation runs.
void write_text(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Flattens every result type to one text so that a single table can hold them all: a failure
// becomes "error: ..." and an address "server ...".
template <typename T>
std::string outcome(const expected<T, std::string>& result) {
  if (!result) return "error: " + result.error();
  // The branches must be chosen at compile time: a void result has no value to read, and a bool
  // has no has_value().
  if constexpr (std::is_same_v<T, void>) {
    return "ok";
  } else if constexpr (std::is_same_v<T, bool>) {
    return *result ? "true" : "false";
  } else {
    return result->has_value() ? "server " + **result : "none";
  }
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // The search goes on behind the inserted text, so a `to` that contains `from` is not replaced
  // again. An empty `from` would match for ever.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

using Op = std::function<std::string(const fs::path&)>;
// Each operation takes the profile only when run, because the rows are built before their folders
// exist.
const Op kReadServer = [](const fs::path& p) { return outcome(read_server_setting(p)); };
const Op kReadTray = [](const fs::path& p) { return outcome(read_app_setting_tray_notice(p)); };
const Op kReadRestore = [](const fs::path& p) { return outcome(set_restore_unfinished_read(p)); };
const Op kWriteTray = [](const fs::path& p) { return outcome(write_app_setting_tray_notice(p)); };
const Op kSetServer = [](const fs::path& p) {
  return outcome(set_server_setting(p, "https://relay.example"));
};
const Op kRestoreOff = [](const fs::path& p) { return outcome(set_restore_unfinished(p, false)); };
const Op kRestoreOn = [](const fs::path& p) { return outcome(set_restore_unfinished(p, true)); };

TEST(SettingsFile, Table) {
  // The cause is asked of the JSON reader instead of being spelled out, so these rows do not
  // depend on its wording. "{path}" is filled in for each row, once its folder is known.
  const std::string not_json =
      "error: the app's settings file {path} is not JSON: " + json::parse("").error();
  struct Row {
    const char* name;
    std::optional<std::string> file;  // none: no profile folder at all
    Op op;
    std::string result;
    std::optional<std::string> after;  // the file afterwards; none: as before
  };
  const Row rows[] = {
      {"no folder: no server", std::nullopt, kReadServer, "none", std::nullopt},
      {"no folder: tray notice false", std::nullopt, kReadTray, "false", std::nullopt},
      {"no folder: restore false", std::nullopt, kReadRestore, "false", std::nullopt},
      {"no folder: the tray mark makes folder and file", std::nullopt, kWriteTray, "ok",
       "{\n  \"trayNoticeShown\": true\n}"},
      // An empty file is damaged, not empty: reads and writes both stop.
      {"zero bytes: read", "", kReadServer, not_json, std::nullopt},
      {"zero bytes: flag read", "", kReadTray, not_json, std::nullopt},
      {"zero bytes: write refused", "", kWriteTray, not_json, std::nullopt},
      {"zero bytes: server write refused", "", kSetServer, not_json, std::nullopt},
      {"an array", "[]", kReadServer, "error: the app's settings file {path} is not a JSON object",
       std::nullopt},
      {"an array blocks writes", "[]", kRestoreOn,
       "error: the app's settings file {path} is not a JSON object", std::nullopt},
      {"blank server", R"({"server": " \t "})", kReadServer,
       "error: the app's settings file {path} holds an empty server address", std::nullopt},
      {"server with blanks around", R"({"server": "  http://127.0.0.1:9\u00a0"})", kReadServer,
       "server http://127.0.0.1:9", std::nullopt},
      {"server number", R"({"server": 5})", kReadServer,
       "error: the app's settings file {path} holds a server address that is not text", std::nullopt},
      {"server null", R"({"server": null})", kReadServer, "none", std::nullopt},
      {"tray notice yes", R"({"trayNoticeShown": "yes"})", kReadTray,
       "error: the app's settings file {path} holds a trayNoticeShown that is not true or false",
       std::nullopt},
      {"restore 1", R"({"restoreUnfinished": 1})", kReadRestore,
       "error: the app's settings file {path} holds a restoreUnfinished that is not true or false",
       std::nullopt},
      {"restore false read", R"({"restoreUnfinished": false})", kReadRestore, "false", std::nullopt},
      {"restore off without the key normalises", R"({"b":1,"a":{"z":2,"y":[]}})", kRestoreOff, "ok",
       "{\n  \"a\": {\n    \"y\": [],\n    \"z\": 2\n  },\n  \"b\": 1\n}"},
      {"restore off removes the key", R"({"restoreUnfinished":true,"server":"x"})", kRestoreOff, "ok",
       "{\n  \"server\": \"x\"\n}"},
      {"restore on", "{}", kRestoreOn, "ok", "{\n  \"restoreUnfinished\": true\n}"},
      {"unknown members kept, keys in order", R"({"zeta":[1,"two"],"trayNoticeShown":true,"server":"old"})",
       kSetServer, "ok",
       "{\n  \"server\": \"https://relay.example\",\n  \"trayNoticeShown\": true,\n  \"zeta\": [\n    1,\n   "
       " "
       "\"two\"\n  ]\n}"},
      {"server stored unchanged", R"({})",
       [](const fs::path& p) { return outcome(set_server_setting(p, " x ")); }, "ok",
       "{\n  \"server\": \" x \"\n}"},
      {"empty object written as {}", R"({"restoreUnfinished":true})", kRestoreOff, "ok", "{}"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    // Neither level exists yet, so a write in a row without a file has to make both.
    const fs::path profile = dir.path() / "data" / "nolvane";
    const fs::path file = profile / "app.json";
    if (row.file) write_text(file, *row.file);
    EXPECT_EQ(row.op(profile), replace_all(row.result, "{path}", file.string()));
    // A row without `after` still checks the disk: a seeded file must be byte for byte as it was,
    // which is how the refused writes prove that they wrote nothing.
    if (row.after) {
      EXPECT_EQ(read_text(file), *row.after);
    } else if (row.file) {
      EXPECT_EQ(read_text(file), *row.file);
    } else {
      // Reading a setting must not make the profile folder as a side effect.
      EXPECT_FALSE(fs::exists(profile));
    }
  }
}

TEST(SettingsFile, PrivateFolderAndFile) {
  TempDir dir;
  // Both levels are missing, so the private mode has to reach the parent made on the way as well
  // as the last folder.
  const fs::path profile = dir.path() / "a" / "b";
  ASSERT_TRUE(write_app_setting_tray_notice(profile));
  struct stat info{};
  ASSERT_EQ(::stat(profile.c_str(), &info), 0);
  // The mask keeps the nine permission bits and drops the file type, which st_mode also carries.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir.path() / "a").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((profile / "app.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(fs::directory_iterator(profile)->path().filename(), "app.json");  // no temporary left
}

TEST(SettingsFile, FolderThatCannotBeMade) {
  TempDir dir;
  // A plain file in the middle of the path makes the system refuse with ENOTDIR. Unlike a folder
  // without write permission, this also stops a test run as root.
  write_text(dir.path() / "plain", "a file where the folder should be");
  const fs::path profile = dir.path() / "plain" / "nolvane";
  auto written = write_app_settings(profile, json::Value(json::Object{}));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(),
            "the app's data folder " + profile.string() + " could not be made: " + std::strerror(ENOTDIR));
}

// A writer killed after the new text is in the temporary file and before the
// rename leaves the old file whole; the next write still works.
TEST(SettingsFile, KilledBetweenWriteAndRename) {
  TempDir dir;
  const fs::path profile = dir.path() / "nolvane";
  ASSERT_TRUE(set_server_setting(profile, "http://127.0.0.1:1"));
  const std::string before = read_text(profile / "app.json");

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Set after the fork, so the hook exists in the child only and the parent's later write runs
    // through. SIGKILL cannot be caught, so no clean-up code runs. Were the hook not reached, the
    // child would exit with 0 and the WIFSIGNALED check would fail.
    detail::set_settings_write_fault_hook([] { ::raise(SIGKILL); });
    (void)set_server_setting(profile, "http://127.0.0.1:2");
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);

  EXPECT_EQ(read_text(profile / "app.json"), before);
  EXPECT_EQ(kReadServer(profile), "server http://127.0.0.1:1");
  // The killed child could not remove its temporary file, so this write also shows that a leftover
  // does not block the next one.
  ASSERT_TRUE(set_server_setting(profile, "http://127.0.0.1:3"));
  EXPECT_EQ(kReadServer(profile), "server http://127.0.0.1:3");
}

// A folder in memory when the machine has one: every write syncs the file,
// which on a disk costs milliseconds and says nothing about the locking.
class MemoryDir {
 public:
  MemoryDir() {
    std::error_code ec;
    // With the error code passed, a machine without /dev/shm gives false here instead of an
    // exception, and the usual temporary folder is taken.
    const fs::path base = fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string pattern = (base / "nolvane-settings-XXXXXX").string();
    // mkdtemp writes the chosen name over the six X's in place, which is why the pattern is a
    // mutable string and is kept as the path afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~MemoryDir() {
    // A failed removal is ignored, since a destructor must not throw.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TEST(SettingsFile, TwoWritersKeepBothKeys) {
  MemoryDir dir;
  const fs::path profile = dir.path() / "nolvane";
  // Neither thread touches this third key, so it is still there at the end only if each of the
  // 2000 rewrites carried over the keys it did not change.
  ASSERT_TRUE(set_restore_unfinished(profile, true));
  std::thread server([&] {
    for (int i = 0; i < 1000; ++i) {
      const std::string address = "http://127.0.0.1:" + std::to_string(i);
      // A failed ASSERT leaves only this lambda, so both threads still end and are joined.
      ASSERT_TRUE(set_server_setting(profile, address));
      // The other writer rewrites the file all the time; from a stale read it
      // would put an older address back.
      ASSERT_EQ(kReadServer(profile), "server " + address);
    }
  });
  // The value stays the same after the first round; the repeated rewriting is what presses on the
  // other thread's key.
  std::thread tray([&] {
    for (int i = 0; i < 1000; ++i) {
      ASSERT_TRUE(write_app_setting_tray_notice(profile));
      ASSERT_EQ(kReadTray(profile), "true");
    }
  });
  // Both threads use `profile` by reference, so they must end before the test returns; the final
  // values are also settled only then.
  server.join();
  tray.join();
  EXPECT_EQ(kReadServer(profile), "server http://127.0.0.1:999");
  EXPECT_EQ(kReadTray(profile), "true");
  EXPECT_EQ(kReadRestore(profile), "true");
}

}  // namespace
}  // namespace nolvane::app

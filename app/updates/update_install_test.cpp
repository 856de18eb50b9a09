// Installing updates: a relay offers version 9.9.9 (--update-answer) whose
// file a static HTTP server on this computer serves; the files are signed
// with the minisign tool and the tests' own key (tests/fixtures/update_key),
// and installed over a scratch "executable".
#include "app/updates/update_install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "app/commands/update_commands.h"
#include "app/state.h"
#include "app/testing/shell_harness.h"
#include "app/testing/static_server.h"
#include "base/encoding.h"
#include "core/net/fixtures/live_relay.h"
#include "core/store/test_support.h"

namespace nolvane::app {
namespace {

namespace fs = std::filesystem;
using testing::ShellHarness;
using testing::StaticServer;

const fs::path kKeys = NOLVANE_TEST_UPDATE_KEYS;

std::string file_text_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
void put_file_text(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string update_relay_binary() {
  const char* binary = std::getenv("NOLVANE_RELAY_BIN");
  return binary && *binary ? binary : NOLVANE_RELAY_BINARY;
}

// The release comment of the offered 9.9.9 on this computer.
std::string offered_comment() { return release_comment("9.9.9", updater_config("1.4.2")); }

// The minisign tool signs `file` with the tests' key and `comment` as its
// trusted comment (none: the tool's own); `legacy` makes a plain "Ed"
// signature. The signature file as one base64 text.
std::string minisign_sign(const fs::path& file, bool legacy = false,
                          std::optional<std::string> comment = offered_comment()) {
  const fs::path sig = file.string() + ".minisig";
  const std::string command = "minisign -S -s '" + (kKeys / "test.key").string() + "' -m '" + file.string() +
                              "' -x '" + sig.string() + "'" + (legacy ? " -l" : "") +
                              (comment ? " -t '" + *comment + "'" : "") + " >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("minisign could not sign " + file.string());
  return base64_encode(to_bytes(file_text_of(sig)));
}

// The signature with one byte of the file's signature flipped.
std::string tampered(const std::string& signature) {
  std::string file = to_string(*base64_decode(signature));
  const std::size_t line = file.find('\n') + 1;
  std::string blob = to_string(*base64_decode(file.substr(line, file.find('\n', line) - line)));
  blob[20] = static_cast<char>(blob[20] ^ 1);
  file.replace(line, file.find('\n', line) - line, base64_encode(to_bytes(blob)));
  return base64_encode(to_bytes(file));
}

// The signature with its trusted comment line rewritten, its global
// signature left as it was.
std::string with_comment(const std::string& signature, const std::string& comment) {
  std::string file = to_string(*base64_decode(signature));
  const std::size_t at = file.find("trusted comment: ", file.find('\n')) + 17;
  file.replace(at, file.find('\n', at) - at, comment);
  return base64_encode(to_bytes(file));
}

// Writes its arguments, joined by "|", to "marker" beside itself.
constexpr std::string_view kUpdateScript = "#!/bin/sh\nprintf '%s|' \"$@\" > \"$(dirname \"$0\")/marker\"\n";

class InstallUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(served());
    fs::create_directories(program_folder());
    put_file_text(executable(), "the running version");
    ::chmod(executable().c_str(), 0755);
    put_file_text(served() / "nolvane", kUpdateScript);
    signature_ = minisign_sign(served() / "nolvane");
    offer(signature_);
    lock_app_state(*shell_.state->core())->server = relay_.address();
  }

  fs::path served() const { return shell_.dir.path() / "served"; }
  fs::path program_folder() const { return shell_.dir.path() / "bin"; }
  fs::path executable() const { return program_folder() / "nolvane"; }

  void offer(const std::string& signature, const std::string& file = "nolvane") {
    put_file_text(answer_, R"({"version":"9.9.9","url":")" + server_.address() + "/" + file +
                               R"(","signature":")" + signature + R"("})");
  }

  UpdateInstall install() {
    UpdateInstall out;
    out.config = updater_config("1.4.2");
    out.config.public_key = file_text_of(kKeys / "test.pub.b64");
    out.executable = executable();
    out.restart = [this] {
      ++restarts_;
      return std::string("restarted");
    };
    return out;
  }
  std::string run(const UpdateInstall& with) {
    CommandResult result = install_update_with(*shell_.handle, with);
    return result ? "answered" : result.error();
  }
  // Only the program itself is in its folder: no temporary file stayed.
  std::vector<std::string> folder_names() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(program_folder()))
      names.push_back(entry.path().filename().string());
    return names;
  }

  ShellHarness shell_;
  fs::path answer_ = shell_.dir.path() / "release.json";
  StaticServer server_{served(), NOLVANE_SOURCE_DIR};
  core::net::live::RelayProcess relay_{update_relay_binary(), {"--update-answer", answer_.string()}};
  std::string signature_;
  int restarts_ = 0;
};

// After an update renamed a new program over the running one, the link to
// the running program's file names the old one as "{path} (deleted)": what
// now stands at {path} is the program, when it can run.
TEST(RunningExecutable, IsTheRunnableFileNowAtTheStartedProgramsPath) {
  core::store::testing::TempDir dir;
  const fs::path program_file = dir.path() / "app" / "nolvane";
  fs::create_directories(program_file.parent_path());
  put_file_text(program_file, "#!/bin/true\n");
  const fs::path link = dir.path() / "exe";
  const fs::path plain = dir.path() / "plain";
  const fs::path folder = dir.path() / "folder";
  put_file_text(plain, "#!/bin/true\n");
  fs::create_directories(folder);
  fs::permissions(program_file, fs::perms::owner_all);
  fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
  const auto replaced = [](const fs::path& path) { return fs::path(path.string() + " (deleted)"); };
  struct Case {
    std::string name;
    fs::path target;
    fs::path program;
  };
  const std::vector<Case> cases = {
      {"the new program stands at the old one's path", replaced(program_file), program_file},
      {"the program runs from its own file", program_file, program_file},
      {"nothing stands there", replaced(dir.path() / "gone"), replaced(dir.path() / "gone")},
      {"a file that cannot run stands there", replaced(plain), replaced(plain)},
      {"a folder stands there", replaced(folder), replaced(folder)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(link);
    fs::create_symlink(c.target, link);
    auto program = running_executable(link);
    ASSERT_TRUE(program) << program.error();
    EXPECT_EQ(*program, c.program);
  }
}

TEST_F(InstallUpdate, TheSignedProgramReplacesTheRunningOneAndRestartsWithItsArguments) {
  EXPECT_EQ(run(install()), "restarted");
  EXPECT_EQ(restarts_, 1);
  EXPECT_EQ(file_text_of(executable()), kUpdateScript);
  struct stat st{};
  ASSERT_EQ(::stat(executable().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(folder_names(), std::vector<std::string>{"nolvane"});

  // The restart: the new program runs in this process's place, same arguments.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    restart_into(executable(), {executable().string(), "--profile", "two words"});
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(file_text_of(program_folder() / "marker"), "--profile|two words|");
}

// A failed update keeps the running version, and nothing is left beside it.
TEST_F(InstallUpdate, AnUpdateThatFailsKeepsTheRunningVersion) {
  put_file_text(served() / "plain", kUpdateScript);
  const std::string plain = minisign_sign(served() / "plain", true);
  put_file_text(served() / "other", "another program");
  const std::string other = minisign_sign(served() / "other");
  struct Row {
    const char* name;
    std::function<void()> offer;
    std::string want;
  };
  const std::string prefix(kNotInstalledPrefix);
  const Row rows[] = {
      {"a flipped signature byte", [&] { offer(tampered(signature_)); },
       prefix + "the signature does not match the file"},
      {"a plain signature", [&] { offer(plain, "plain"); },
       prefix + "the signature covers the whole file instead of its digest"},
      {"another file's signature", [&] { offer(other); }, prefix + "the signature does not match the file"},
      {"a missing file", [&] { offer(signature_, "gone"); },
       prefix + "Download request failed with status: 404"},
      {"not a signature", [&] { offer("bm90IGEgc2lnbmF0dXJl"); },
       prefix + "the signature is not a minisign signature: "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.offer();
    const std::string failed = run(install());
    EXPECT_TRUE(failed.starts_with(row.want)) << failed;
    EXPECT_EQ(file_text_of(executable()), "the running version");
    EXPECT_EQ(folder_names(), std::vector<std::string>{"nolvane"});
  }
  EXPECT_EQ(restarts_, 0);
}

// The signed comment must name the offered version and this computer's
// target: a relay cannot offer an older release's file as the newest.
TEST_F(InstallUpdate, TheSignedCommentNamesTheOfferedVersionAndThisTarget) {
  const UpdaterConfig config = updater_config("1.4.2");
  const std::string other_arch = config.arch == "x86_64" ? "aarch64" : "x86_64";
  struct Row {
    const char* name;
    std::optional<std::string> comment;
    bool forged = false;  // the right comment written over another one
  };
  const Row rows[] = {
      {"an older version", "nolvane 1.4.1 linux " + config.arch},
      {"another processor", "nolvane 9.9.9 linux " + other_arch},
      {"another system", "nolvane 9.9.9 windows " + config.arch},
      {"more after the target", offered_comment() + " beta"},
      {"the tool's own comment", std::nullopt},
      {"a rewritten comment", "nolvane 1.4.1 linux " + config.arch, true},
      {"the right comment", offered_comment()},
  };
  const std::string prefix(kNotInstalledPrefix);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    put_file_text(executable(), "the running version");
    const std::string signature = minisign_sign(served() / "nolvane", false, row.comment);
    offer(row.forged ? with_comment(signature, offered_comment()) : signature);
    const std::string signed_as = to_string(*base64_decode(signature));
    const std::string answer = run(install());
    if (row.comment == offered_comment()) {
      EXPECT_EQ(answer, "restarted");
      EXPECT_EQ(file_text_of(executable()), kUpdateScript);
    } else {
      // The tool's own comment starts with the signing time.
      const std::string want =
          row.forged ? "the trusted comment does not match its signature"
                     : "the update is not signed as " + offered_comment() + " (its trusted comment is \"" +
                           (row.comment ? *row.comment + "\")" : std::string("timestamp:"));
      EXPECT_TRUE(answer.starts_with(prefix + want)) << answer << "\n" << signed_as;
      EXPECT_EQ(file_text_of(executable()), "the running version");
    }
    EXPECT_EQ(folder_names(), std::vector<std::string>{"nolvane"});
  }
  EXPECT_EQ(restarts_, 1);
}

TEST_F(InstallUpdate, RefusalsBeforeAnyDownload) {
  // An agent at work: refused before the update address is asked at all.
  {
    UpdateInstall with = install();
    lock_app_state(*shell_.state->core())->server = "http://127.0.0.1:9";
    lock_app_state(*shell_.state->core())->running_agents.insert("0123456789ab");
    EXPECT_EQ(run(with), kAgentAnsweringNoUpdate);
    lock_app_state(*shell_.state->core())->running_agents.clear();
  }
  // A relay that offers nothing.
  core::net::live::RelayProcess quiet(update_relay_binary());
  lock_app_state(*shell_.state->core())->server = quiet.address();
  EXPECT_EQ(run(install()), kNoNewerVersion);
  // Without a key nothing is asked either.
  UpdateInstall keyless = install();
  keyless.config.public_key.clear();
  lock_app_state(*shell_.state->core())->server = "http://127.0.0.1:9";
  EXPECT_EQ(run(keyless), kUpdatesOff);
  EXPECT_EQ(restarts_, 0);

  // This build has no key: the command itself says so.
  EXPECT_TRUE(built_in_update_key().empty());
  auto command = shell_.call("install_update", json::Object{});
  ASSERT_TRUE(command);
  EXPECT_EQ(*command, CommandResult(unexpected(std::string(kUpdatesOff))));
  EXPECT_EQ(file_text_of(executable()), "the running version");
}

}  // namespace
}  // namespace nolvane::app

// The store key and provider keys in a real Secret Service (GNOME Keyring),
// a locked keyring unlocked through its prompt (gcr's mock prompter stands in
// for the desktop's), a prompt nobody answers while the test host is told to
// quit or the daemon is killed, and start-up with no session bus. Run by
// run.sh, which provides each stage's environment; run any other way, it
// fails rather than pass empty.
#include <glib-unix.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <thread>

#include "app/shell/startup.h"
#include "app/state.h"
#include "app/store_key.h"
#include "base/json.h"
#include "base/testing/child_process.h"
#include "platform/linux/secret_service.h"
#include "tests/keyring/locking.h"

// gcr's prompter double (libgcr-base-3); its header ships only with the
// development package, which nothing else here needs.
extern "C" {
const char* gcr_mock_prompter_start(void);
void gcr_mock_prompter_expect_password_ok(const char* password, const char* first_property_name, ...);
void gcr_mock_prompter_expect_password_cancel(void);
int gcr_mock_prompter_is_expecting(void);
int gcr_mock_prompter_is_prompting(void);
void gcr_mock_prompter_set_delay_msec(unsigned int delay_msec);
}

namespace nolvane {
namespace {

namespace fs = std::filesystem;
using app::CredentialStoreKey;
using platform::secret_service;

std::string stage() {
  const char* value = std::getenv("NOLVANE_KEYRING_STAGE");
  return value == nullptr ? std::string() : std::string(value);
}

constexpr const char* kKeyringPassword = "keyring test password";

using nolvane::testing::lock_default_collection;

std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The process holding the Secret Service's name on the session bus; 0 when none.
pid_t keyring_daemon() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return 0;
  GVariant* owner = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "GetConnectionUnixProcessID", g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  g_object_unref(bus);
  if (owner == nullptr) return 0;
  guint32 pid = 0;
  g_variant_get(owner, "(u)", &pid);
  g_variant_unref(owner);
  return static_cast<pid_t>(pid);
}

// Kills the daemon holding the Secret Service's name and waits until the name is free.
void kill_the_daemon() {
  const pid_t daemon = keyring_daemon();
  ASSERT_GT(daemon, 0);
  ASSERT_EQ(::kill(daemon, SIGKILL), 0);
  for (int i = 0; i < 400 && keyring_daemon() == daemon; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ASSERT_NE(keyring_daemon(), daemon);
}

// Each case starts from a keyring without our entries.
class Keyring : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(stage(), "daemon");
    ASSERT_TRUE(secret_service().remove("store-key"));
  }
};

TEST_F(Keyring, EmptyGivesNone) {
  auto none = app::load_store_key(secret_service());
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(none->has_value());
}

TEST_F(Keyring, MayCreateMakesAKeyThatReadsBack) {
  CredentialStoreKey keys(secret_service());
  EXPECT_EQ(app::get_or_make_store_key(keys, false).error(), app::kStoreKeyMissing);
  auto made = app::get_or_make_store_key(keys, true);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(made->size(), 32u);
  auto again = app::load_store_key(secret_service());
  ASSERT_TRUE(again && again->has_value());
  EXPECT_TRUE(**again == *made);
}

TEST_F(Keyring, ShortKeyIsReportedAndKept) {
  const Bytes short_key(16, 0x5a);
  ASSERT_TRUE(secret_service().set("store-key", short_key, platform::SecretForm::Binary));
  CredentialStoreKey keys(secret_service());
  EXPECT_EQ(app::load_store_key(secret_service()).error(),
            "the store key in the OS key store is 16 bytes, not 32");
  EXPECT_EQ(app::get_or_make_store_key(keys, true).error(),
            "the store key in the OS key store is 16 bytes, not 32");
  auto kept = secret_service().get("store-key");
  ASSERT_TRUE(kept && kept->has_value());
  EXPECT_EQ((*kept)->reveal(), short_key);
}

TEST_F(Keyring, ProviderKeySavedReadRemovedTwice) {
  ASSERT_TRUE(app::save_provider_key(secret_service(), "p1", "sk-one"));
  ASSERT_TRUE(app::save_provider_key(secret_service(), "p1", "sk-two"));  // replaces
  auto loaded = app::load_provider_key(secret_service(), "p1");
  ASSERT_TRUE(loaded && loaded->has_value()) << (loaded ? "none" : loaded.error());
  EXPECT_EQ((*loaded)->reveal(), "sk-two");
  auto other = app::load_provider_key(secret_service(), "p2");
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->has_value());
  ASSERT_TRUE(app::remove_provider_key(secret_service(), "p1"));
  ASSERT_TRUE(app::remove_provider_key(secret_service(), "p1"));
  auto gone = app::load_provider_key(secret_service(), "p1");
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->has_value());
}

// A daemon replaced between two calls: the first call after it reaches the
// new one, rather than fail on the one that went away.
TEST_F(Keyring, ADaemonRestartedBetweenCallsAnswersTheNextCall) {
  const Bytes key(32, 0x11);
  ASSERT_TRUE(secret_service().set("store-key", key, platform::SecretForm::Binary));
  ASSERT_TRUE(secret_service().get("store-key"));
  kill_the_daemon();
  const std::string start = std::string("printf '%s' '") + kKeyringPassword +
                            "' | gnome-keyring-daemon --replace --unlock --components=secrets >/dev/null";
  ASSERT_EQ(std::system(start.c_str()), 0);
  // It takes the name once it has started, after the command returns.
  for (int i = 0; i < 400 && keyring_daemon() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ASSERT_GT(keyring_daemon(), 0);
  auto got = secret_service().get("store-key");
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->reveal(), key);
}

// Last: the keyring cannot be unlocked again without a prompt. A key in a
// locked collection is never none (which would make a new key over a store
// that exists), and with no display no prompt is tried.
TEST_F(Keyring, LockedCollectionWithoutADisplayIsNeverNone) {
  CredentialStoreKey keys(secret_service());
  ASSERT_TRUE(app::get_or_make_store_key(keys, true));
  ASSERT_EQ(std::getenv("DISPLAY"), nullptr);
  lock_default_collection();
  EXPECT_EQ(app::load_store_key(secret_service()).error(), app::kStoreKeyLocked);
  EXPECT_EQ(app::get_or_make_store_key(keys, true).error(), app::kStoreKeyLocked);
}

// Its own bus and daemon, which hands its prompts to gcr's mock prompter in
// this process; a display is named so that unlocking is asked for.
class LockedKeyring : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(stage(), "prompt");
    ASSERT_NE(std::getenv("DISPLAY"), nullptr);
    const char* prompter = gcr_mock_prompter_start();
    ASSERT_NE(prompter, nullptr);
    ::setenv("GNOME_KEYRING_TEST_PROMPTER", prompter, 1);
    const std::string start = std::string("printf '%s' '") + kKeyringPassword +
                              "' | gnome-keyring-daemon --unlock --components=secrets >/dev/null";
    ASSERT_EQ(std::system(start.c_str()), 0);
  }
};

// Start-up and the commands' own retries never prompt: the store stays closed
// with the unlock text while the stand-in's expectation waits unanswered. The
// person's first try shows the one prompt; refused, nothing changes and no
// retry prompts again; the next try, accepted, opens the store with the kept key.
TEST_F(LockedKeyring, OnePromptPerTryAndNoneAtStartUp) {
  const fs::path profile = fs::path(std::getenv("HOME")) / "data" / "prompt-profile";
  CredentialStoreKey keys(secret_service());
  {
    auto first = app::AppState::create(profile, keys);
    ASSERT_TRUE(app::lock_app_state(*first->core())->device.has_value());
  }
  const std::string store_before = file_bytes(profile / "store.db");
  ASSERT_FALSE(store_before.empty());
  lock_default_collection();
  auto closed = [](app::AppState& app) {
    app::CoreLock core = app::lock_app_state(*app.core());
    EXPECT_FALSE(core->device.has_value());
    EXPECT_EQ(core->store_closed_reason, std::string(app::kStoreKeyLocked));
  };

  gcr_mock_prompter_expect_password_cancel();
  auto app = app::AppState::create(profile, keys);
  EXPECT_TRUE(gcr_mock_prompter_is_expecting());  // no prompt at start-up
  closed(*app);
  EXPECT_FALSE(app::reopen_if_unlocked(*app));
  EXPECT_TRUE(gcr_mock_prompter_is_expecting());
  EXPECT_EQ(file_bytes(profile / "store.db"), store_before);

  EXPECT_FALSE(app::reopen_after_unlock(*app));
  EXPECT_FALSE(gcr_mock_prompter_is_expecting());  // the one prompt, refused
  closed(*app);

  gcr_mock_prompter_expect_password_ok(kKeyringPassword, nullptr);
  EXPECT_FALSE(app::reopen_if_unlocked(*app));
  EXPECT_FALSE(app::reopen_if_unlocked(*app));
  EXPECT_TRUE(gcr_mock_prompter_is_expecting());  // a refusal stands
  closed(*app);

  EXPECT_TRUE(app::reopen_after_unlock(*app));
  EXPECT_FALSE(gcr_mock_prompter_is_expecting());
  app::CoreLock core = app::lock_app_state(*app->core());
  EXPECT_TRUE(core->device.has_value());
  EXPECT_FALSE(core->store_closed_reason.has_value());
}

// A first start never waits on the window's thread for the prompt that
// saving its new key needs: the main loop stays free to quit (SIGTERM
// included), the store stays closed with the unlock text, and the person's
// try shows the prompt and saves the key.
TEST_F(LockedKeyring, AFirstStartSavesItsKeyOnlyOnThePersonsTry) {
  const fs::path profile = fs::path(std::getenv("HOME")) / "data" / "first-start-profile";
  CredentialStoreKey keys(secret_service());
  // The suite's first case leaves the keyring unlocked with its key in it.
  ASSERT_TRUE(secret_service().remove("store-key"));
  ASSERT_EQ(nolvane::testing::keyring_items("store-key"), 0);
  lock_default_collection();
  gcr_mock_prompter_expect_password_cancel();
  auto app = app::AppState::create(profile, keys);
  EXPECT_TRUE(gcr_mock_prompter_is_expecting());  // no prompt at start-up
  {
    app::CoreLock core = app::lock_app_state(*app->core());
    EXPECT_FALSE(core->device.has_value());
    EXPECT_EQ(core->store_closed_reason, std::string(app::kStoreKeyLocked));
  }
  EXPECT_FALSE(fs::exists(profile / "store.db"));
  EXPECT_FALSE(app::reopen_after_unlock(*app));
  EXPECT_FALSE(gcr_mock_prompter_is_expecting());  // the person's prompt, refused

  gcr_mock_prompter_expect_password_ok(kKeyringPassword, nullptr);
  EXPECT_TRUE(app::reopen_after_unlock(*app));
  EXPECT_FALSE(gcr_mock_prompter_is_expecting());
  EXPECT_TRUE(fs::exists(profile / "store.db"));
  EXPECT_EQ(nolvane::testing::keyring_items("store-key"), 1);
}

// A prompt that stays up: the stand-in answers only after the test is over.
void leave_the_next_prompt_unanswered() {
  gcr_mock_prompter_set_delay_msec(600'000);
  gcr_mock_prompter_expect_password_ok(kKeyringPassword, nullptr);
}

// Waits for the keyring's prompt to be up, as long as a slow machine needs.
bool prompt_shows() {
  for (int i = 0; i < 400 && !gcr_mock_prompter_is_prompting(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return gcr_mock_prompter_is_prompting() != 0;
}

// Waits for `child` to end, up to `limit`; its wait status, or none.
std::optional<int> ended_within(pid_t child, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    if (::waitpid(child, &status, WNOHANG) == child) return status;
    if (std::chrono::steady_clock::now() > until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The first line the child writes on `fd`, or what came before it ended.
std::string first_line(int fd) {
  std::string line;
  char c = 0;
  pollfd ready{fd, POLLIN, 0};
  while (::poll(&ready, 1, 20'000) == 1 && ::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

// The test host as a person runs it: a first start on a locked keyring, the
// person's "Try again" over the page's bridge, whose saving of the new key
// waits on the keyring's prompt; SIGTERM then ends the program within the
// quit wait, the waiting save ended rather than left running.
// In a stage of its own: the prompt it leaves stays up with the daemon, and
// its answer later would unlock the keyring under the next case.
TEST_F(LockedKeyring, SigtermEndsTheProgramWhileTheKeysSaveWaitsOnThePrompt) {
  const char* host_binary = std::getenv("NOLVANE_TEST_HOST");
  ASSERT_NE(host_binary, nullptr);
  const fs::path data = fs::path(std::getenv("HOME")) / "data" / "sigterm-host";
  const fs::path log = fs::path(std::getenv("HOME")) / "sigterm-host.log";
  ASSERT_TRUE(secret_service().remove("store-key"));
  lock_default_collection();
  leave_the_next_prompt_unanswered();

  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t host = nolvane::testing::spawn_child(
      {"/bin/sh", "-c", "exec \"$0\" --data \"$1\" 2>\"$2\"", host_binary, data.string(), log.string()},
      out[1], out[0]);
  ::close(out[1]);
  ASSERT_GT(host, 0);
  auto announced = json::parse(first_line(out[0]));
  ASSERT_TRUE(announced) << file_bytes(log);
  const std::string page = *announced->find("page")->if_string();
  const std::string origin = page.substr(0, page.rfind('/'));
  const auto port = static_cast<unsigned short>(std::stoi(origin.substr(origin.rfind(':') + 1)));

  namespace net = boost::asio;
  namespace websocket = boost::beast::websocket;
  net::io_context io;
  websocket::stream<net::ip::tcp::socket> bridge(io);
  bridge.next_layer().connect({net::ip::make_address("127.0.0.1"), port});
  bridge.set_option(websocket::stream_base::decorator(
      [&](websocket::request_type& req) { req.set(boost::beast::http::field::origin, origin); }));
  bridge.handshake("127.0.0.1", "/bridge");
  bridge.write(net::buffer(R"({"token":")" + *announced->find("token")->if_string() + R"("})"));
  bridge.write(net::buffer(std::string(R"({"id":1,"cmd":"unlock_keyring","args":{}})")));
  ASSERT_TRUE(prompt_shows());

  ::kill(host, SIGTERM);
  const auto status = ended_within(host, app::kQuitWait + std::chrono::seconds(2));
  if (!status) {
    ::kill(host, SIGKILL);
    ::waitpid(host, nullptr, 0);
  }
  ::close(out[0]);
  ASSERT_TRUE(status) << "the program did not end within the quit wait";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_EQ(file_bytes(log).find("quitting while a task still runs"), std::string::npos) << file_bytes(log);
  gcr_mock_prompter_set_delay_msec(0);
}

// The person's try, whose prompt stays up until the daemon is killed;
// `opened` is what the try gave.
void try_while_the_daemon_is_killed(app::AppState& app, bool& opened) {
  leave_the_next_prompt_unanswered();
  std::promise<bool> done;
  std::future<bool> tried = done.get_future();
  std::thread([&app, &done] { done.set_value(app::reopen_after_unlock(app)); }).detach();
  ASSERT_TRUE(prompt_shows());
  ASSERT_NO_FATAL_FAILURE(kill_the_daemon());
  if (tried.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "the person's try still waits on the killed keyring";
    std::fflush(nullptr);
    std::_Exit(1);  // the waiting thread would hold the process's end
  }
  opened = tried.get();
}

// Last of its stage: it ends the stage's daemon. Killed while the person's
// try waits on its prompt, the try ends with the keyring's own text, the
// person may try again, and a later try is answered by the keyring again.
TEST_F(LockedKeyring, ADaemonKilledDuringThePromptAnswersTheTryWithItsText) {
  const fs::path profile = fs::path(std::getenv("HOME")) / "data" / "gone-profile";
  CredentialStoreKey keys(secret_service());
  ASSERT_TRUE(secret_service().remove("store-key"));
  ASSERT_EQ(nolvane::testing::keyring_items("store-key"), 0);
  lock_default_collection();
  auto app = app::AppState::create(profile, keys);
  bool opened = true;
  ASSERT_NO_FATAL_FAILURE(try_while_the_daemon_is_killed(*app, opened));
  EXPECT_FALSE(opened);
  {
    app::CoreLock core = app::lock_app_state(*app->core());
    EXPECT_EQ(core->store_closed_reason, std::string(app::kStoreKeyGone));
    EXPECT_TRUE(app::closed_by_locked_keyring(*core));
  }
  // The next try reaches the keyring again: the daemon the bus starts in the
  // killed one's place, whose keyring is locked.
  EXPECT_FALSE(app::reopen_if_unlocked(*app));
  EXPECT_EQ(app::lock_app_state(*app->core())->store_closed_reason, std::string(app::kStoreKeyLocked));
  gcr_mock_prompter_set_delay_msec(0);
}

// Its own stage too: with a store and its key kept, a daemon killed while
// the try waits on the read's prompt. The bus starts one in its place that
// loads the keyring locked and shows none of its items: the next try is
// told of a locked keyring, never of a missing key, and may try again.
TEST_F(LockedKeyring, AKeptKeyReadsAsLockedAfterTheDaemonKilledDuringItsPrompt) {
  const fs::path profile = fs::path(std::getenv("HOME")) / "data" / "kept-key-profile";
  CredentialStoreKey keys(secret_service());
  ASSERT_TRUE(secret_service().remove("store-key"));
  {
    auto first = app::AppState::create(profile, keys);
    ASSERT_TRUE(app::lock_app_state(*first->core())->device.has_value());
  }
  lock_default_collection();
  auto app = app::AppState::create(profile, keys);
  bool opened = true;
  ASSERT_NO_FATAL_FAILURE(try_while_the_daemon_is_killed(*app, opened));
  EXPECT_FALSE(opened);
  EXPECT_FALSE(app::reopen_if_unlocked(*app));
  app::CoreLock core = app::lock_app_state(*app->core());
  EXPECT_EQ(core->store_closed_reason, std::string(app::kStoreKeyLocked));
  EXPECT_TRUE(app::closed_by_locked_keyring(*core));
  gcr_mock_prompter_set_delay_msec(0);
}

// A daemon that stops answering holds no quit: start-up's reads on the
// window's thread end at the session's SIGTERM, which the shell takes through
// GLib, rather than at the bus's call timeout, and the shell sees it too.
TEST(HungKeyring, SigtermEndsStartUpsWaitOnTheWindowsThread) {
  ASSERT_EQ(stage(), "hung");
  const pid_t daemon = keyring_daemon();
  ASSERT_GT(daemon, 0);
  ASSERT_EQ(::kill(daemon, SIGSTOP), 0);
  bool shell_quits = false;
  g_unix_signal_add(
      SIGTERM,
      +[](gpointer seen) -> gboolean {
        *static_cast<bool*>(seen) = true;
        return G_SOURCE_REMOVE;
      },
      &shell_quits);
  platform::end_keyring_waits_on_sigterm();
  // Sent until start-up is over, so that one lands while it waits.
  std::atomic<bool> started{false};
  std::thread session([&started] {
    while (!started) {
      ::kill(::getpid(), SIGTERM);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  const fs::path profile = fs::path(std::getenv("HOME")) / "data" / "hung-profile";
  CredentialStoreKey keys(secret_service());
  auto app = app::AppState::create(profile, keys);
  started = true;
  session.join();
  ::kill(daemon, SIGKILL);
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_TRUE(shell_quits);
  app::CoreLock core = app::lock_app_state(*app->core());
  EXPECT_FALSE(core->device.has_value());
  ASSERT_TRUE(core->store_closed_reason.has_value());
  EXPECT_TRUE(core->store_closed_reason->ends_with("nolvane is quitting")) << *core->store_closed_reason;
}

// Without a session bus the store stays closed with the open-failure text,
// and start-up goes on.
TEST(NoSessionBus, AppStateKeepsTheStoreClosed) {
  ASSERT_EQ(stage(), "no-bus");
  ASSERT_EQ(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr);
  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);
  const fs::path profile = fs::path(home) / "data" / "nolvane";
  CredentialStoreKey keys(secret_service());
  auto state = app::AppState::create(profile, keys);
  app::CoreLock core = app::lock_app_state(*state->core());
  EXPECT_FALSE(core->device.has_value());
  ASSERT_TRUE(core->store_closed_reason.has_value());
  const std::string& reason = *core->store_closed_reason;
  EXPECT_TRUE(reason.starts_with("the OS key store could not be opened for the store key: ")) << reason;
  EXPECT_TRUE(
      reason.ends_with(". On Linux this needs an unlocked Secret Service (GNOME Keyring or KWallet); "
                       "nolvane never keeps the key in a file."))
      << reason;
  EXPECT_FALSE(fs::exists(profile / "store.db"));
  // The failure is kept for the process: a second try gives the same text.
  EXPECT_EQ(app::load_store_key(secret_service()).error(), reason);
}

}  // namespace
}  // namespace nolvane

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const std::string which = nolvane::stage();
  if (which != "daemon" && which != "prompt" && which != "hung" && which != "no-bus") {
    std::fprintf(stderr, "keyring_e2e runs only under tests/keyring/run.sh\n");
    return 1;
  }
  return RUN_ALL_TESTS();
}

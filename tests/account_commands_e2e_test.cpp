// The account commands against a real nolvane-relay whose built-in provider
// stands in for Google and GitHub: login, sign-up, status and
// back_to_login on in-process computers whose browser is the stand-in, some
// through a proxy that rewrites the relay's HTTP answers.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "app/checks/setup_stage.h"
#include "app/commands/account_commands.h"
#include "app/commands/attachments.h"
#include "app/commands/signup.h"
#include "app/open_stores.h"
#include "app/settings_file.h"
#include "app/shell/dispatch.h"
#include "app/shell/startup.h"
#include "app/store_key.h"
#include "app/support/app_handle.h"
#include "app/support/guards.h"
#include "base/encoding.h"
#include "core/login/fixtures/browser_stand_in.h"
#include "core/login/provider_login.h"
#include "core/net/fixtures/live_relay.h"
#include "core/net/http.h"
#include "core/net/store_adapter.h"
#include "core/ops/devices.h"
#include "core/store/account_key.h"
#include "core/store/identity.h"
#include "core/store/test_support.h"
#include "crypto/random.h"
#include "platform/secret_store.h"
#include "platform/testing/recording.h"
#include "tests/relay_driver.h"
#include "tests/rewrite_proxy.h"
#include "tests/stand_in_opener.h"
#include "tests/stopped_relay.h"

namespace nolvane::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// One run of the program on a profile folder; the credential store outlives
// runs, as the desktop's keyring does.
class Computer {
 public:
  // The server is written only where the profile does not name one yet, so a second Computer on
  // the same folder keeps what the first run stored. The setting has to be on disk before the
  // state is created from that profile.
  Computer(const fs::path& profile, const std::string& server, platform::MemorySecretStore& secrets)
      : keys_(secrets) {
    // The read gives a result around an optional. A failed read is folded into "not set" by
    // value_or, so both cases lead to the write, and a write that fails throws instead of letting
    // the test go on without a server.
    if (!app::read_server_setting(profile).value_or(std::nullopt)) {
      if (!app::set_server_setting(profile, server))
        throw std::runtime_error("app.json could not be written");
    }
    state_ = app::AppState::create(profile, keys_);
    // All members, pools_ included, are already constructed when the constructor body runs, so the
    // handle can be built over them here although pools_ is declared after handle_.
    handle_ = std::make_unique<app::AppHandle>(app::AppHandle{
        *state_, {window_, notifier_, dialogs_, opener, events}, pools_, "1.4.2", app::detect_picture_kind});
  }

  // "error: " and the text, or the answer as JSON.
  std::string call(std::string_view name, const json::Value& args = json::Object{}) {
    // The promise is shared with the callback because the answer may come after the wait below has
    // given up. The callback then still has a live promise to set, even though call() has
    // returned.
    auto promise = std::make_shared<std::promise<app::CommandResult>>();
    auto answer = promise->get_future();
    app::dispatch(*handle_, name, args,
                  [promise](app::CommandResult result) { promise->set_value(std::move(result)); });
    // The wait is bounded so that a command that never answers fails one expectation instead of
    // hanging the whole run. This text has no "error: " in front, so a caller that looks for
    // failures has to test for it separately.
    if (answer.wait_for(120s) != std::future_status::ready) return "no answer";
    auto result = answer.get();
    // A command that succeeds without a value answers JSON null, which is why the tests compare
    // successful logins and sign-ups with the text "null".
    return result ? json::write(*result) : "error: " + result.error();
  }
  std::string login(const std::string& email) {
    opener.set_email(email);
    json::Value args;
    args.set("provider", "google");
    return call("login", args);
  }
  std::string signup(const std::string& display_name, const std::string& nickname,
                     std::optional<std::string> invitation = std::nullopt) {
    json::Value args;
    args.set("displayName", display_name);
    args.set("nickname", nickname);
    // Without an invitation the argument is still sent, as JSON null. A blank string is passed on
    // as it is, which lets a test check how the command treats it.
    args.set("invitation", invitation ? json::Value(*invitation) : json::Value(nullptr));
    return call("signup", args);
  }
  std::string stage() {
    // An "error: ..." or "no answer" text is not JSON, so a failed status call ends as "no stage"
    // and shows up as a plain mismatch in the test.
    auto status = json::parse(call("status"));
    if (!status || !status->find("stage")) return "no stage";
    return *status->find("stage")->if_string();
  }

  app::SharedCore& core() { return *state_->core(); }
  app::AppHandle& handle() { return *handle_; }
  // Callers hold the lock from lock_app_state for as long as they use this reference, as person()
  // does below.
  core::store::Store& store() { return **core::net::store_of(*core().state.device, "test"); }
  // Takes the state lock itself, so callers that need the lock as well ask for the person first
  // and lock afterwards.
  std::optional<std::string> person() {
    app::CoreLock lock = app::lock_app_state(core());
    return app::this_device_keys(store()).value();
  }

  StandInOpener opener;  // before the pools, whose tasks use it
  platform::testing::RecordingEventSink events;

 private:
  app::CredentialStoreKey keys_;
  platform::testing::RecordingWindow window_;
  platform::testing::RecordingNotifier notifier_;
  platform::testing::RecordingDialogs dialogs_;
  // Members are destroyed in reverse order: once the pools are gone, the handle goes before the
  // state it was built over, and the state before keys_, which it was created with.
  std::unique_ptr<app::AppState> state_;
  std::unique_ptr<app::AppHandle> handle_;
  app::TaskPools pools_;  // last: stopped first
};

// A session of an existing person, from a sign-in through the stand-in.
core::login::Session session_of(const std::string& server, const std::string& email) {
  // Signs in without any Computer, so no profile or store is touched and the caller gets just the
  // session.
  core::login::stand_in::BrowserStandIn browser(email);
  core::login::LoginOptions options;
  options.provider_pages = {server + "/auth/provider/"};
  auto outcome = core::login::provider_login(browser, server, "google", options);
  if (!outcome) throw std::runtime_error("sign-in: " + outcome.error());
  // The outcome is a variant, and only a person the relay already knows yields a Session. Any
  // other alternative means the test was set up wrongly, so it throws.
  auto* session = std::get_if<core::login::Session>(&*outcome);
  if (!session) throw std::runtime_error("sign-in: not an existing person");
  return std::move(*session);
}

// The computer is set up, published and connected; the relay lists its
// device alone, with 5 single-use key packages and a last-resort one.
void expect_published_with_stock(Computer& computer) {
  // Read before the lock below is taken, because person() locks too.
  const std::optional<std::string> person = computer.person();
  ASSERT_TRUE(person);
  // Held to the end of the function: the flags, the store and the device connection are all used
  // under this one lock.
  app::CoreLock lock = app::lock_app_state(computer.core());
  EXPECT_TRUE(lock->device_published && lock->connection_up);
  auto own = core::store::own_identity(computer.store());
  ASSERT_TRUE(own && *own);
  auto listed = core::net::look_up_person_devices(*lock->device, *person);
  ASSERT_TRUE(listed) << listed.error().to_string();
  // Compares the whole list, so an additional device fails the check just as a missing one does.
  EXPECT_EQ(*listed, std::vector<std::string>{(*own)->identity});
  json::Value ask;
  ask.set("identity", (*own)->identity);
  // Asks the relay over the device's own connection, so the numbers are what the relay holds and
  // not what the local store believes.
  const json::Value stock = ok_of(*lock->device, "keyPackages", ask);
  ASSERT_TRUE(stock.find("singleUse") && stock.find("lastResort")) << json::write(stock);
  EXPECT_EQ(json::write(*stock.find("singleUse")), "5");
  EXPECT_EQ(json::write(*stock.find("lastResort")), "true");
}

// Each test gets a fresh relay, a proxy in front of it, one temporary folder and one secret store.
// Computers are made by the tests as locals, so they are gone before these members are destroyed.
class AccountCommandsLive : public ::testing::Test {
 protected:
  AccountCommandsLive() : relay_(relay_binary()), proxy_(relay_.port()) {
    // The relay names its own address in the sign-in page; through the proxy
    // the browser goes through the proxy too.
    proxy_.set_http_rule(start_through_proxy());
  }

  // Makes a rule that swaps the relay's address for the proxy's in answers to POST /auth/start. An
  // empty result leaves an answer as it was. Tests that need more wrap this rule and call it for
  // the remaining requests, since a login through the proxy is refused without it.
  RewriteProxy::HttpRule start_through_proxy() {
    // Both addresses are captured by value, so the rule can be stored in the proxy or copied into
    // another lambda without depending on this call.
    return [relay = relay_.address(), proxied = proxy_.address()](
               const std::string& line, unsigned status,
               const std::string& body) -> std::optional<RewriteProxy::HttpAnswer> {
      if (!line.starts_with("POST /auth/start")) return std::nullopt;
      std::string changed = body;
      for (auto at = changed.find(relay); at != std::string::npos; at = changed.find(relay, at))
        changed.replace(at, relay.size(), proxied);
      // The relay's status is kept; only the body differs.
      return RewriteProxy::HttpAnswer{status, changed};
    };
  }

  // The name picks the profile folder. Using a name again after resetting the first Computer
  // therefore models a new run on the same machine, while another name is another machine. They
  // all share secrets_.
  std::unique_ptr<Computer> computer(std::string_view name, const std::string& server) {
    return std::make_unique<Computer>(dir_.path() / std::string(name), server, secrets_);
  }

  // Counts only what went through the proxy. Requests from a computer that was given
  // relay_.address() directly do not appear here.
  std::size_t requests_like(std::string_view start) {
    std::size_t n = 0;
    for (const std::string& line : proxy_.http_requests()) n += line.starts_with(start) ? 1 : 0;
    return n;
  }

  core::store::testing::TempDir dir_;
  platform::MemorySecretStore secrets_;
  // Declared before proxy_, because the proxy is constructed with this process's port.
  core::net::live::RelayProcess relay_;
  RewriteProxy proxy_;
};

TEST_F(AccountCommandsLive, NewPersonSignsUpAndIsReady) {
  auto bee = computer("bee", relay_.address());
  EXPECT_EQ(bee->stage(), "login");
  EXPECT_EQ(bee->login("bee@example.org"), "null");
  // The whole JSON text is compared, so the order of the fields and the absence of further ones
  // are checked too.
  EXPECT_EQ(bee->call("status"),
            R"({"stage":"signup","server":")" + relay_.address() + R"(","email":"bee@example.org"})");
  EXPECT_EQ(bee->events.payloads("changed").size(), 1u);
  // While a sign-up waits, logging in again is refused.
  EXPECT_EQ(bee->login("bee@example.org"), "error: " + std::string(app::commands::kSignupWaitingRefusal));

  // The blanks around the display name are there to be trimmed: the status below shows "Bee".
  EXPECT_EQ(bee->signup("  Bee  ", "bee.123"), "null");
  EXPECT_EQ(bee->call("status"),
            R"({"stage":"ready","name":"Bee","nickname":"bee.123","server":")" + relay_.address() + R"("})");
  // One event from the login and one from the sign-up. The refused login in between added none.
  EXPECT_EQ(bee->events.payloads("changed").size(), 2u);

  expect_published_with_stock(*bee);
  EXPECT_FALSE(app::lock_app_state(bee->core())->waiting_signup);

  EXPECT_EQ(bee->signup("Bee", "bee.123"), "error: " + std::string(app::commands::kNoSignupWaiting));
}

TEST_F(AccountCommandsLive, AComputerHoldingTheAccountKeyGetsItsDevice) {
  // Signs this person up at the relay without a Computer, so the account exists before the profile
  // does.
  const core::net::live::Person dee =
      core::net::live::sign_up(relay_.address(), "dee@example.org", "dee.123");
  auto computer = this->computer("dee", relay_.address());
  {
    // The block releases the lock before stage() dispatches a command that may need the state.
    app::CoreLock lock = app::lock_app_state(computer->core());
    const crypto::SecretBytes pair = core::store::write_account_key(dee.account);
    ASSERT_TRUE(core::store::adopt_account_key(computer->store(), pair.view()));
  }
  // Holding the account key alone does not count as set up; it takes a login to give this computer
  // its device.
  EXPECT_EQ(computer->stage(), "login");
  EXPECT_EQ(computer->login("dee@example.org"), "null");
  EXPECT_EQ(computer->call("status"), R"({"stage":"ready","name":"dee.123","nickname":"dee.123","server":")" +
                                          relay_.address() + R"("})");
  // The login must find the existing person and not create a second one.
  EXPECT_EQ(computer->person(), dee.person);
  expect_published_with_stock(*computer);
}

TEST_F(AccountCommandsLive, OnlyTheServersOwnSignInPageIsOpened) {
  // Without the rewrite the relay names its own port, which is not the
  // server this computer uses: a loopback page elsewhere is not allowed.
  proxy_.set_http_rule({});
  auto cy = computer("cy", proxy_.address());
  EXPECT_EQ(cy->login("cy@example.org"),
            "error: the server sent a login address that is not Google's or GitHub's; nothing was opened");
  // The refusal has to come before the browser is used, so the opener must have recorded nothing.
  EXPECT_TRUE(cy->opener.opened().empty());
  EXPECT_EQ(cy->stage(), "login");
}

TEST_F(AccountCommandsLive, SignupAnswersThroughTheProxy) {
  auto bee = computer("bee", proxy_.address());
  ASSERT_EQ(bee->login("bee@example.org"), "null");
  ASSERT_EQ(bee->stage(), "signup");
  // Copied out now because one of the rows below quotes the token in its answer.
  const std::string token = app::lock_app_state(bee->core())->waiting_signup->signup.reveal();

  struct Row {
    const char* name;
    unsigned status;
    std::string body;
    std::optional<std::string> invitation;
    std::string want;
  };
  const std::string prefix = "error: the sign-up did not finish: ";
  // The two rows with 403 and an empty object differ only in what was sent: an invitation with
  // text gives "not valid", while one of blanks counts as none and gives "needs an invitation".
  // The 201 row shows that only 200 is taken as success, and the last row that even a 200 is
  // refused when it names a nickname other than bee.123.
  const Row rows[] = {
      {"nickname taken", 409, R"({"refused":"that nickname is taken"})", std::nullopt,
       prefix + "the server refused: that nickname is taken"},
      {"invitation refused", 403, "{}", std::string(" https://relay.example.org/join/abc/ "),
       prefix + "the server refused: that invitation is not valid"},
      // An invitation of blanks is no invitation.
      {"invitation needed", 403, "{}", std::string("   "),
       prefix + "the server refused: this server needs an invitation to sign up"},
      {"expired", 401, "{}", std::nullopt,
       prefix + "the server refused: this sign-up has expired; log in again"},
      {"created is no success", 201, R"({"error":"made"})", std::nullopt,
       prefix + "the server refused: the server answered 201 Created: made"},
      // A relay that quotes the token back must not get it onto the screen.
      {"token quoted", 500, R"({"error":"bad sign-up )" + token + R"("})", std::nullopt,
       prefix + "the server refused: the server answered 500 Internal Server Error: bad sign-up (removed)"},
      {"another nickname", 200,
       R"({"person":")" + std::string(32, 'c') + R"(","nickname":"other.123","session":"s"})", std::nullopt,
       prefix + "the server sent something unexpected: the server answered the nickname other.123, not the "
                "one sent (bee.123)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Answered in the relay's place: the relay keeps the sign-up waiting.
    proxy_.set_http_stand_in([&row](const std::string& line) -> std::optional<RewriteProxy::HttpAnswer> {
      if (!line.starts_with("POST /signup")) return std::nullopt;
      return RewriteProxy::HttpAnswer{row.status, row.body};
    });
    EXPECT_EQ(bee->signup("Bee", "bee.123", row.invitation), row.want);
    // No refused answer may use up the waiting sign-up or leave an identity in the store, or the
    // next row would start from a different state.
    EXPECT_EQ(bee->stage(), "signup");
    app::CoreLock lock = app::lock_app_state(bee->core());
    EXPECT_FALSE(core::store::own_identity(bee->store()).value());
  }
  // The waiting sign-up and the account key made on the first try serve the next.
  const auto key = [&] {
    // The lambda confines the lock to this one read, so that the sign-up further down is not run
    // with it held.
    app::CoreLock lock = app::lock_app_state(bee->core());
    return core::store::account_public_key(bee->store()).value();
  }();
  ASSERT_TRUE(key);
  proxy_.set_http_stand_in({});
  EXPECT_EQ(bee->signup("Bee", "bee.123"), "null");
  EXPECT_EQ(bee->stage(), "ready");
  app::CoreLock lock = app::lock_app_state(bee->core());
  // The same key after success shows that the retries reused it instead of making a new one for
  // each try.
  EXPECT_EQ(core::store::account_public_key(bee->store()).value(), key);
}

// The relay took the sign-up and the identity is stored when publishing the
// device fails: the waiting sign-up is gone, so the next login signs this
// device in again instead of being refused.
TEST_F(AccountCommandsLive, ASignupThatFailsAfterTheRelayTookItIsFinishedByLogin) {
  auto bee = computer("bee", proxy_.address());
  ASSERT_EQ(bee->login("bee@example.org"), "null");
  ASSERT_EQ(bee->stage(), "signup");
  proxy_.set_http_rule(
      [start = start_through_proxy()](const std::string& line, unsigned status, const std::string& body) {
        if (line.starts_with("POST /devices"))
          return std::optional<RewriteProxy::HttpAnswer>({503, R"({"error":"publishing is down"})"});
        return start(line, status, body);
      });
  const std::string failed = bee->signup("Bee", "bee.123");
  EXPECT_TRUE(failed.starts_with("error: this device could not be published: ")) << failed;
  EXPECT_EQ(requests_like("POST /signup"), 1u);
  EXPECT_FALSE(app::lock_app_state(bee->core())->waiting_signup);
  EXPECT_TRUE(bee->person());
  // The person is stored by now, so the page must not offer the sign-up form again; the sign-up
  // command is refused for the same reason.
  EXPECT_NE(bee->stage(), "signup");
  EXPECT_EQ(bee->signup("Bee", "bee.123"), "error: " + std::string(app::commands::kNoSignupWaiting));

  // Publishing works again from here on, so the next login can finish what the sign-up left open.
  proxy_.set_http_rule(start_through_proxy());
  EXPECT_EQ(bee->login("bee@example.org"), "null");
  EXPECT_EQ(bee->stage(), "ready");
  // Still one: the login completed the setup without sending a second sign-up.
  EXPECT_EQ(requests_like("POST /signup"), 1u);
  const std::optional<std::string> person = bee->person();
  ASSERT_TRUE(person);
  app::CoreLock lock = app::lock_app_state(bee->core());
  // The same checks as expect_published_with_stock, without the count of key packages.
  EXPECT_TRUE(lock->device_published && lock->connection_up);
  auto own = core::store::own_identity(bee->store());
  ASSERT_TRUE(own && *own);
  auto listed = core::net::look_up_person_devices(*lock->device, *person);
  ASSERT_TRUE(listed) << listed.error().to_string();
  EXPECT_EQ(*listed, std::vector<std::string>{(*own)->identity});
}

// The relay stops (SIGSTOP) once it took the sign-up, and goes on 3 s later:
// the status the page reads answers within 2 s meanwhile, a second sign-up
// is refused, and the first ends set up.
TEST_F(AccountCommandsLive, TheStatusAnswersWhileTheSignupWaitsForAStoppedRelay) {
  RelayStopper stopper(relay_.pid());
  auto bee = computer("bee", proxy_.address());
  ASSERT_EQ(bee->login("bee@example.org"), "null");
  ASSERT_EQ(bee->stage(), "signup");
  // The stopper is told of each request as its answer comes back through the proxy, so the relay
  // has already taken the sign-up when it is stopped.
  proxy_.set_http_rule([&stopper, start = start_through_proxy()](const std::string& line, unsigned status,
                                                                 const std::string& body) {
    stopper.passed_http(line);
    return start(line, status, body);
  });
  stopper.at("POST /signup");
  // Runs on its own thread because call() blocks until the command answers, and this thread has to
  // read the status meanwhile.
  std::future<std::string> signed_up =
      std::async(std::launch::async, [&] { return bee->signup("Bee", "bee.123"); });
  std::optional<std::future<std::string>> second;
  // The first function does one timed read and returns a text only when it failed; the second is
  // asked whether to finish, and also drives the stop and the resume.
  const TimedReads timed = time_reads_until(
      {[&]() -> std::optional<std::string> {
        const std::string status = bee->call("status");
        if (status.starts_with("error: ") || status == "no answer") return status;
        return std::nullopt;
      }},
      [&] {
        // The second sign-up starts only once the relay is stopped, when the first is certain to
        // be under way, and the optional makes sure it starts just once.
        if (stopper.stopped() && !second)
          second = std::async(std::launch::async, [&] { return bee->signup("Bee", "bee.123"); });
        stopper.resume_once_stopped_for(3s);
        // Waiting for 0s only polls. The reads go on until the relay runs again and the first
        // sign-up has its answer.
        return !stopper.stopped() && signed_up.wait_for(0s) == std::future_status::ready;
      });
  // Covers the case where the loop ended with the relay still stopped; the checks below would
  // otherwise wait on it.
  stopper.resume();
  // The rule above refers to stopper, a local of this test, while the proxy belongs to the fixture
  // and lives longer, so the rule is replaced before stopper goes away.
  proxy_.set_http_rule(start_through_proxy());
  EXPECT_TRUE(stopper.stopped_and_resumed()) << "the relay was never stopped";
  // The limit lies below the 3 s stop: a status call that had to wait for the sign-up from the
  // start of the stop would take about 3 s and fail here.
  EXPECT_LT(timed.slowest, 2s) << "a read waited "
                               << std::chrono::duration_cast<std::chrono::milliseconds>(timed.slowest).count()
                               << " ms for the sign-up";
  EXPECT_EQ(timed.failures, std::vector<std::string>{});
  EXPECT_EQ(signed_up.get(), "null");
  ASSERT_TRUE(second);
  const std::string refused = second->get();
  // Either refusal is right, depending on timing: the second call may be handled while the first
  // is still running, or after it has used up the waiting sign-up.
  EXPECT_TRUE(refused == "error: " + std::string(app::commands::kBusy) ||
              refused == "error: " + std::string(app::commands::kNoSignupWaiting))
      << refused;
  EXPECT_EQ(requests_like("POST /signup"), 1u);
  EXPECT_EQ(bee->stage(), "ready");
  expect_published_with_stock(*bee);
}

// The quit ends the sign-up's own call to a relay that stopped answering.
TEST_F(AccountCommandsLive, TheQuitEndsTheSignupWaitingForAStoppedRelay) {
  RelayStopper stopper(relay_.pid());  // lets the relay go on at the end
  auto bee = computer("bee", proxy_.address());
  ASSERT_EQ(bee->login("bee@example.org"), "null");
  // Stopped before the sign-up is sent, so the request can get no answer. The loop below waits
  // until the proxy has seen it, which makes sure the quit meets a call already in progress.
  ASSERT_EQ(::kill(relay_.pid(), SIGSTOP), 0);
  std::future<std::string> signed_up =
      std::async(std::launch::async, [&] { return bee->signup("Bee", "bee.123"); });
  while (requests_like("POST /signup") == 0) std::this_thread::sleep_for(10ms);
  const bool ended = app::end_tasks(bee->handle(), app::kQuitWait);
  // Resumed before the assertions: a future from std::async blocks in its destructor, so an early
  // return with the relay still stopped could hang the test.
  stopper.resume();
  EXPECT_TRUE(ended) << "the sign-up still waits on the relay";
  // get() has no time limit, so the bounded wait comes first.
  ASSERT_EQ(signed_up.wait_for(app::kQuitWait), std::future_status::ready);
  const std::string answer = signed_up.get();
  EXPECT_NE(answer.find("the program quits"), std::string::npos) << answer;
}

TEST_F(AccountCommandsLive, ExistingPersonLinksSignsInAgainOrIsRefused) {
  auto first = computer("first", proxy_.address());
  ASSERT_EQ(first->login("bee@example.org"), "null");
  ASSERT_EQ(first->signup("Bee", "bee.123"), "null");
  // Copied before the reset, to be compared with the person of a later run.
  const std::string person = *first->person();
  // Ends the first run. Its folder and the shared secret store remain, which is what the later
  // runs named "first" continue from.
  first.reset();

  // Another computer of the same person has no account key: it waits to be linked.
  auto second = computer("second", relay_.address());
  EXPECT_EQ(second->login("bee@example.org"), "null");
  EXPECT_EQ(second->call("status"),
            R"({"stage":"link","server":")" + relay_.address() + R"(","message":)" +
                json::write(json::Value(std::string(app::checks::kAccountExistsMessage))) + "}");
  // Going back drops the link that was waiting, so the page shows the login again.
  EXPECT_EQ(second->call("back_to_login"), "null");
  EXPECT_EQ(second->stage(), "login");

  // The first computer again, in a new run: signed in again, published once per run.
  const std::size_t published_before = requests_like("POST /devices");
  first = computer("first", proxy_.address());
  EXPECT_EQ(first->login("bee@example.org"), "null");
  EXPECT_EQ(first->stage(), "ready");
  EXPECT_EQ(requests_like("POST /devices"), published_before + 1);
  // A second login in the same run succeeds but publishes nothing, so the count stays where the
  // previous login left it.
  EXPECT_EQ(first->login("bee@example.org"), "null");
  EXPECT_EQ(requests_like("POST /devices"), published_before + 1);
  EXPECT_EQ(requests_like("POST /signup"), 1u);

  // Another person on this set-up computer changes nothing.
  core::net::live::sign_up(relay_.address(), "cy@example.org", "cy.123");
  EXPECT_EQ(first->login("cy@example.org"), "error: this computer is already set up for a different person");
  EXPECT_EQ(first->stage(), "ready");
  EXPECT_EQ(*first->person(), person);
  // The refused login must not leave anything waiting that a later step could pick up.
  EXPECT_FALSE(app::lock_app_state(first->core())->waiting_login);

  // An unfinished restore makes any login a link.
  first.reset();
  // Written between two runs, so the next one finds it in the profile when it starts. The computer
  // is otherwise fully set up, yet it has to show the login.
  ASSERT_TRUE(app::set_restore_unfinished(dir_.path() / "first", true));
  first = computer("first", proxy_.address());
  EXPECT_EQ(first->stage(), "login");
  EXPECT_EQ(first->login("bee@example.org"), "null");
  EXPECT_EQ(first->call("status"),
            R"({"stage":"link","server":")" + proxy_.address() + R"(","message":)" +
                json::write(json::Value(std::string(app::checks::kRestoreUnfinishedMessage))) + "}");
  first.reset();
  // Cleared again so that the last part, which also expects a link, cannot get it from the
  // unfinished restore.
  ASSERT_TRUE(app::set_restore_unfinished(dir_.path() / "first", false));

  // Started over from another device: this store's key is no longer the account's.
  const core::login::Session session = session_of(relay_.address(), "bee@example.org");
  json::Value reset;
  // Only the public half is sent and the random seed is not kept, so the account now has a key
  // that no computer in this test holds.
  reset.set("accountKey",
            hex_encode(crypto::ed25519_from_seed(crypto::random_bytes_or_throw(32, "random")).public_key));
  auto http = core::net::HttpClient::make();
  ASSERT_TRUE(http);
  // Sent straight to the relay with the session from the sign-in above, as another device would do
  // it; no Computer takes part.
  auto answer = http->post(relay_.address() + "/account/reset", json::write(reset),
                           {{"nolvane-protocol", "1"},
                            {"authorization", "Bearer " + session.session.reveal()},
                            {"content-type", "application/json"}});
  ASSERT_TRUE(answer && answer->status == 200) << (answer ? answer->body : answer.error().to_string());
  first = computer("first", proxy_.address());
  EXPECT_EQ(first->login("bee@example.org"), "null");
  // The login itself succeeds, but the stored key no longer matches the account, so the computer
  // has to be linked instead of becoming ready.
  EXPECT_EQ(first->stage(), "link");
}

}  // namespace
}  // namespace nolvane::e2e

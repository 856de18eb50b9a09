/*
 * Runs the account commands by name through a ShellHarness and compares their answer texts with
 * the wanted ones. The fixture gives each shell a profile on disk whose server is already written.
 * A test usually puts the core state into a certain shape under its lock, lets go of the lock,
 * calls a command, and then looks at the state, the files of the profile, the key entry and the
 * events sent. Many cases are tables of rows: some rows get a shell of their own, others share the
 * fixture's, and these must undo what they changed before the next row runs. Two plain tests at
 * the end check the sign-in page list and the join code parser without a shell.
 */
#include "app/commands/account_commands.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>

#include "app/checks/setup_stage.h"
#include "app/commands/delete_account.h"
#include "app/commands/signup.h"
#include "app/local_data.h"
#include "app/settings_file.h"
#include "app/support/guards.h"
#include "app/support/lending.h"
#include "app/testing/shell_harness.h"
#include "base/unicode.h"
#include "core/login/provider_login.h"
#include "core/net/store_adapter.h"
#include "core/rooms/test_rooms.h"
#include "core/store/people.h"
#include "core/store/profiles.h"
#include "core/store/settings.h"

namespace nolvane::app::commands {
namespace {

using namespace std::chrono_literals;
using testing::object_of;

// The person of these tests, 32 letters long. A set-up device's identity is this text followed by
// "/desk".
const std::string kAccountMe(32, 'a');
constexpr std::string_view kAccountServer = "http://127.0.0.1:9";

// A harness whose profile names a relay on this computer that nobody
// answers: nothing here may reach a relay.
class AccountCommands : public ::testing::Test {
 protected:
  AccountCommands() : shell_(prepared_profile()) {}

  // Gives a path not used before in this run: process 4242 gets nolvane-account-4242-0, then
  // nolvane-account-4242-1. The counter is needed because table tests start more shells while the
  // fixture's own is still alive.
  static std::filesystem::path prepared_profile() {
    static int made = 0;
    auto profile = std::filesystem::temp_directory_path() /
                   ("nolvane-account-" + std::to_string(::getpid()) + "-" + std::to_string(made++));
    // Process numbers come round again, so a run that was cut off may have left a folder under the
    // same name.
    std::filesystem::remove_all(profile);
    // Written before the shell starts, since the shell reads its server from the profile. EXPECT,
    // not ASSERT: an ASSERT returns without a value, which this function cannot do.
    EXPECT_TRUE(set_server_setting(profile, kAccountServer));
    return profile;
  }
  // The error code overload keeps a failed removal from throwing out of a destructor. shell_ is a
  // member and is destroyed only after this body has run.
  ~AccountCommands() override {
    std::error_code ignored;
    std::filesystem::remove_all(shell_.state->profile(), ignored);
  }

  // Takes no lock. The tests that read core().state directly do so once the command they called
  // has answered.
  SharedCore& core() { return *shell_.state->core(); }
  // Needs an open device, as it dereferences state.device unchecked; tests that may find the store
  // closed assert the device first. It takes no lock, so it can be called while the test holds the
  // state lock. Ask again after a restart: an earlier reference belongs to the old core.
  core::store::Store& store() { return **core::net::store_of(*core().state.device, "test"); }

  // A device set up for kAccountMe, in place of the profile's fresh store.
  void set_up_device(std::string_view file, std::optional<std::string> nickname) {
    // The store file lies in the harness's folder, outside the profile, and already holds an
    // identity. That identity is what makes the device count as set up.
    core::store::Store s = core::rooms::testing::open_store(shell_.dir, file, kAccountMe + "/desk");
    ASSERT_TRUE(core::store::remember_own_person(s, nickname));
    auto client = core::net::RelayClient::create(core::net::client_store_of(std::move(s)),
                                                 std::string(kAccountServer), {});
    ASSERT_TRUE(client);
    // The temporary lock lives to the end of this statement, so the old client is destroyed and
    // the new one put in place under one lock.
    lock_app_state(core())->device.emplace(std::move(*client));
  }

  // Folds the possible outcomes into one string for comparing: "no answer" when the call gave
  // nothing within the limit, "error: " and the text for a refusal, else the JSON. A command that
  // succeeds without a value therefore reads "null".
  std::string text_of(std::string_view name, const json::Value& args = json::Object{},
                      std::chrono::milliseconds limit = 10s) {
    auto answer = shell_.call(name, args, limit);
    if (!answer) return "no answer";
    if (!*answer) return "error: " + answer->error();
    return json::write(**answer);
  }

  // The raw settings text, for checks that the setting's own reader would hide.
  std::string app_json() {
    std::ifstream in(shell_.state->profile() / "app.json");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  testing::ShellHarness shell_;
};

// The rows fix which state wins when several hold at once. A waiting sign-up comes before a
// running job, a waiting login and an unfinished restore; an unfinished restore also keeps a
// closed store from being answered as an error.
TEST_F(AccountCommands, StatusFollowsTheLoginState) {
  // Already quoted and escaped as JSON, so that it can be joined straight into the wanted texts.
  const std::string server = json::write(json::Value(std::string(kAccountServer)));
  struct Row {
    const char* name;
    std::function<void(CoreState&)> set;
    // Kept in the profile's settings, not in CoreState, so the set function of a row cannot reach
    // it.
    bool restore_unfinished;
    std::string want;
  };
  const Row rows[] = {
      {"nothing set up", [](CoreState&) {}, false, R"({"stage":"login","server":)" + server + "}"},
      {"a waiting sign-up wins over a running link job",
       [](CoreState& s) {
         s.waiting_signup = WaitingSignup{core::login::SecretText("tok"), "bee@example.org"};
         s.account_job_running = true;
         s.waiting_login = WaitingLogin{kAccountMe, core::login::SecretText("ses")};
       },
       true, R"({"stage":"signup","server":)" + server + R"(,"email":"bee@example.org"})"},
      {"a link job", [](CoreState& s) { s.account_job_running = true; }, false,
       R"({"stage":"link","server":)" + server + R"(,"message":"linking this computer to your account…"})"},
      {"a waiting login without a sentence",
       [](CoreState& s) { s.waiting_login = WaitingLogin{kAccountMe, core::login::SecretText("ses")}; },
       false,
       R"({"stage":"link","server":)" + server + R"(,"message":)" +
           json::write(json::Value(std::string(checks::kAccountExistsMessage))) + "}"},
      {"an unfinished restore with a waiting login",
       [](CoreState& s) { s.waiting_login = WaitingLogin{kAccountMe, core::login::SecretText("ses")}; }, true,
       R"({"stage":"link","server":)" + server + R"(,"message":)" +
           json::write(json::Value(std::string(checks::kRestoreUnfinishedMessage))) + "}"},
      // The unfinished restore is told before the closed store.
      {"an unfinished restore and a closed store",
       [](CoreState& s) {
         s.device.reset();
         s.store_closed_reason = "the store key is gone";
       },
       true, R"({"stage":"login","server":)" + server + "}"},
      {"a closed store",
       [](CoreState& s) {
         s.device.reset();
         s.store_closed_reason = "the store key is gone";
       },
       false, "error: the store key is gone"},
      {"a closed store without a reason", [](CoreState& s) { s.device.reset(); }, false,
       "error: the local store is not open"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new shell for each row, because some rows close the device and nothing here would open it
    // again.
    testing::ShellHarness shell(prepared_profile());
    // Written after the shell has started, so status has to read the setting when it is asked and
    // not rely on a value from start-up.
    ASSERT_TRUE(set_restore_unfinished(shell.state->profile(), row.restore_unfinished));
    // The lock is a temporary and is gone at the end of this statement; held any longer, it would
    // keep the command below waiting.
    row.set(*lock_app_state(*shell.state->core()));
    auto answer = shell.call("status", json::Object{});
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer ? json::write(**answer) : "error: " + answer->error(), row.want);
    // The fixture's destructor removes only its own shell's profile, so this one is removed here.
    std::filesystem::remove_all(shell.state->profile());
  }
}

// A clear cut short (its mark left in "app.json", files left behind) is
// finished by the next clear or the next start, a set-up device's too; the
// store key stays for the next store. Without the mark, a computer the relay
// has not refused keeps its copy.
TEST_F(AccountCommands, AClearCutShortIsFinishedByTheNextClearOrStart) {
  namespace fs = std::filesystem;
  struct Row {
    const char* name;
    const char* device;  // a set-up device's store, or none
    bool marked;
    bool restart;
  };
  const Row rows[] = {
      {"a set-up device, no mark", "kept.db", false, false},
      {"the next clear", nullptr, true, false},
      {"the next clear, a set-up device", "marked.db", true, false},
      {"the next start", nullptr, true, true},
  };
  const fs::path profile = shell_.state->profile();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.device) set_up_device(row.device, "me");
    // A copy, taken before the clear, to be compared with the entry that is there afterwards.
    const Bytes key = shell_.secrets.peek("store-key")->first;
    fs::create_directories(profile / "agents");
    fs::create_directories(profile / "files");
    // A file inside makes the folder non-empty, so the clear has to remove contents as well.
    std::ofstream(profile / "agents" / "old.db") << "left";
    ASSERT_TRUE(set_clear_unfinished(profile, row.marked));
    if (row.restart) {
      shell_.restart();
    } else {
      // The unmarked row has a set-up device that the relay has not refused, so the clear is
      // turned down with kStillLinked and both folders stay.
      EXPECT_EQ(text_of("clear_this_computer"), row.marked ? "null" : "error: " + std::string(kStillLinked));
    }
    EXPECT_EQ(fs::exists(profile / "agents"), !row.marked);
    EXPECT_EQ(fs::exists(profile / "files"), !row.marked);
    // The fallback of true makes a failed read fail the check too, instead of passing for a mark
    // that is gone.
    EXPECT_FALSE(clear_unfinished_read(profile).value_or(true));
    ASSERT_TRUE(shell_.secrets.peek("store-key"));
    EXPECT_EQ(shell_.secrets.peek("store-key")->first, key);
    // Holds for the row with a set-up device as well: after the clear its identity is gone and the
    // computer asks for a login.
    if (row.marked) {
      EXPECT_TRUE(text_of("status").starts_with(R"({"stage":"login")")) << text_of("status");
    }
    // A refused clear leaves both folders in place, and the rows share one profile.
    fs::remove_all(profile / "agents");
    fs::remove_all(profile / "files");
  }
}

// A store kept closed by a locked keyring while a clear is marked: the
// keyring's unlock, by the person's try or the quiet one before a command,
// finishes the clear before it opens anything, so the old store stays shut.
TEST_F(AccountCommands, AnUnlockFinishesAMarkedClearBeforeItOpens) {
  namespace fs = std::filesystem;
  const fs::path profile = shell_.state->profile();
  const Bytes key = shell_.secrets.peek("store-key")->first;
  for (const char* command : {"unlock_keyring", "status"}) {
    SCOPED_TRACE(command);
    // Tells the stores apart: a store without this setting is a fresh one. The second round writes
    // it again, into the store the first round made.
    ASSERT_TRUE(core::store::put_local_setting(store(), "test.marker", json::Value(true)));
    fs::create_directories(profile / "agents");
    std::ofstream(profile / "agents" / "old.db") << "left";
    // The next start finds the key entry locked, so it leaves the store closed with
    // kStoreKeyLocked as the reason.
    shell_.secrets.fail_get(platform::SecretStoreError::locked("the collection is locked"));
    shell_.restart();
    ASSERT_EQ(lock_app_state(core())->store_closed_reason, std::optional<std::string>(kStoreKeyLocked));
    // Marked after the restart on purpose. A start finishes a marked clear itself, which would
    // leave the unlock nothing to show.
    ASSERT_TRUE(set_clear_unfinished(profile, true));
    shell_.secrets.fail_get(std::nullopt);
    // The answer does not matter here; what counts is the state and the files the command leaves
    // behind.
    text_of(command);
    {
      auto lock = lock_app_state(core());
      ASSERT_TRUE(lock->device) << lock->store_closed_reason.value_or("");
      EXPECT_FALSE(core::store::local_setting(store(), "test.marker").value()) << "the old store opened";
    }
    EXPECT_FALSE(fs::exists(profile / "agents"));
    EXPECT_FALSE(clear_unfinished_read(profile).value_or(true));
    EXPECT_EQ(shell_.secrets.peek("store-key")->first, key);
  }
}

// A marked clear that cannot finish while a file of the old store is left
// keeps the store closed at every open, a server change's too; once only
// other leftovers remain, a fresh store opens and the mark goes.
TEST_F(AccountCommands, AClearThatCannotFinishKeepsTheOldStoreClosed) {
  namespace fs = std::filesystem;
  const fs::path profile = shell_.state->profile();
  ASSERT_TRUE(core::store::put_local_setting(store(), "test.marker", json::Value(true)));
  ASSERT_TRUE(set_clear_unfinished(profile, true));
  // A folder where the store's shared memory file belongs cannot be removed as a file.
  replace_device_client(*lock_app_state(core()), std::nullopt);
  // The file has to go first, as a folder cannot be made under a name already taken. The folder
  // inside makes it non-empty, and a plain file removal takes away an empty folder but not a
  // filled one.
  fs::remove(profile / "store.db-shm");
  fs::create_directories(profile / "store.db-shm" / "inside");
  // The new address is accepted although the store stays closed; the reason is kept in the state,
  // not given as this command's answer.
  EXPECT_EQ(text_of("set_server", object_of({{"server", "http://127.0.0.1:7"}})), "null");
  {
    auto lock = lock_app_state(core());
    EXPECT_FALSE(lock->device);
    EXPECT_TRUE(lock->store_closed_reason.value_or("").starts_with(kNotClearedPrefix))
        << lock->store_closed_reason.value_or("");
  }
  shell_.restart();
  EXPECT_FALSE(lock_app_state(core())->device);
  // Here the fallback is false, since the mark must still be there and a failed read may not count
  // as that.
  EXPECT_TRUE(clear_unfinished_read(profile).value_or(false));
  fs::remove_all(profile / "store.db-shm");
  // The obstacle moves from a file of the old store to a leftover that is no part of it. This one
  // cannot be removed either, yet it must not keep the fresh store from opening.
  fs::create_directories(profile / "store.db.snapshot" / "inside");
  shell_.restart();
  {
    auto lock = lock_app_state(core());
    ASSERT_TRUE(lock->device) << lock->store_closed_reason.value_or("");
    EXPECT_FALSE(core::store::local_setting(store(), "test.marker").value()) << "the old store opened";
  }
  EXPECT_FALSE(clear_unfinished_read(profile).value_or(true));
}

// The store key is one entry for every profile of this user: another
// profile's store keeps opening after this one's copy is cleared.
TEST_F(AccountCommands, AClearLeavesAnotherProfilesStoreReadable) {
  namespace fs = std::filesystem;
  // A second profile opened with the same keys object, so both stores depend on the same key
  // entry.
  const fs::path other = shell_.dir.path() / "other-profile";
  ASSERT_TRUE(set_server_setting(other, kAccountServer));
  // The AppState is a temporary: it makes the other profile's store, then closes it at the end of
  // the statement. The open after the clear thus has to fetch the key again.
  ASSERT_TRUE(lock_app_state(*AppState::create(other, shell_.keys)->core())->device);
  ASSERT_TRUE(set_clear_unfinished(shell_.state->profile(), true));
  EXPECT_EQ(text_of("clear_this_computer"), "null");
  auto again = AppState::create(other, shell_.keys);
  // Declared after again, so it is released before the state it locks is destroyed.
  auto lock = lock_app_state(*again->core());
  EXPECT_TRUE(lock->device) << lock->store_closed_reason.value_or("");
}

// With a nickname, the answer carries it both as "name" and as "nickname". Without one, "name"
// falls back to "unknown person" and the "nickname" field is left out altogether.
TEST_F(AccountCommands, StatusOfAReadyDeviceNamesItsPerson) {
  const std::string server = json::write(json::Value(std::string(kAccountServer)));
  set_up_device("named", std::string("bee.123"));
  EXPECT_EQ(text_of("status"),
            R"({"stage":"ready","name":"bee.123","nickname":"bee.123","server":)" + server + "}");
  set_up_device("unnamed", std::nullopt);
  EXPECT_EQ(text_of("status"), R"({"stage":"ready","name":"unknown person","server":)" + server + "}");
}

// The page asks at every change: a store lent to a command or the relay
// work is read through the reader, a backup's is waited for.
TEST_F(AccountCommands, StatusReadsAStoreLentToOtherWorkAndWaitsForABackup) {
  for (const LongJob job : {LongJob::Other, LongJob::Backup}) {
    SCOPED_TRACE(job == LongJob::Other ? "other work" : "a backup");
    // An optional, so that the loan can be ended in the middle of the round.
    std::optional<LentDevice> lent;
    {
      auto lending = LentDevice::lend(shell_.state->core(), lock_app_state(core()), job);
      ASSERT_TRUE(lending) << lending.error();
      lent.emplace(std::move(*lending));
    }
    // On a thread of its own, because the backup's round has to see the call still waiting. The
    // limit of 20 s leaves room for the pause below.
    auto waiting = std::async(std::launch::async, [&] { return text_of("status", json::Object{}, 20s); });
    if (job == LongJob::Backup) {
      // Still unanswered after 300 ms means status waits for the backup. Ending the loan then lets
      // it go on. In the other round the loan lasts until after the answer, so the answer cannot
      // have needed the store back.
      EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout);
      lent.reset();
    }
    ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready);
    // 19 characters reach just into the name of the second field: enough to prove the stage
    // without spelling out the server.
    EXPECT_EQ(waiting.get().substr(0, 19), R"({"stage":"login","s)");
  }
}

// First a refusal while a job runs, which must change nothing and send no event; then the same
// call with the job over. The waiting sign-up outlives both, so status moves on to "signup".
TEST_F(AccountCommands, BackToLoginDropsOnlyTheWaitingLogin) {
  {
    CoreLock state = lock_app_state(core());
    state->waiting_signup = WaitingSignup{core::login::SecretText("tok"), "bee@example.org"};
    state->waiting_login = WaitingLogin{kAccountMe, core::login::SecretText("ses")};
    state->link_message = "a sentence";
    state->account_job_running = true;
  }
  EXPECT_EQ(text_of("back_to_login"), "error: " + std::string(kLinkJobRefusal));
  EXPECT_TRUE(core().state.waiting_login);
  EXPECT_TRUE(shell_.events.payloads("changed").empty());

  lock_app_state(core())->account_job_running = false;
  EXPECT_EQ(text_of("back_to_login"), "null");
  EXPECT_FALSE(core().state.waiting_login);
  EXPECT_FALSE(core().state.link_message);
  EXPECT_TRUE(core().state.waiting_signup);
  // One event in all: the refused call before sent none.
  EXPECT_EQ(shell_.events.payloads("changed").size(), 1u);
  EXPECT_EQ(text_of("status").substr(0, 18), R"({"stage":"signup",)");
}

TEST_F(AccountCommands, SetServerChecksTheAddressBeforeWriting) {
  struct Row {
    const char* name;
    std::string address;
    std::string want;
    std::string stored;  // "server" of app.json afterwards
  };
  const Row rows[] = {
      {"blanks and a trailing slash", "  http://127.0.0.1:8787/ \t", "null", "http://127.0.0.1:8787/"},
      {"https anywhere", "https://relay.example.org", "null", "https://relay.example.org"},
      {"capital scheme", " HTTP://127.0.0.1:8787 ",
       "error: the server address must start with http:// or https://: HTTP://127.0.0.1:8787",
       std::string(kAccountServer)},
      {"blanks only", " \t ", "error: the server address is empty", std::string(kAccountServer)},
      // Plain http off this computer would send everything in the clear.
      {"plain http elsewhere", "http://192.0.2.1:8787",
       "error: the server address must start with https:// unless the server is on this computer, not "
       "http://192.0.2.1:8787",
       std::string(kAccountServer)},
      {"scheme alone", "http://", "error: the server address must start with http:// or https://, not http:",
       std::string(kAccountServer)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Back to the known address before each row; otherwise a refused row could find the address an
    // accepted row had stored.
    ASSERT_TRUE(set_server_setting(shell_.state->profile(), kAccountServer));
    EXPECT_EQ(text_of("set_server", object_of({{"server", row.address}})), row.want);
    auto stored = read_server_setting(shell_.state->profile());
    ASSERT_TRUE(stored && *stored);
    // The reader trims; the raw file shows the slash kept.
    EXPECT_EQ(**stored, std::string(trim_white_space(row.stored)));
    // The search text includes its JSON quotes, so the end of the address is fixed too: a stored
    // address without its slash would not match the first row.
    EXPECT_NE(app_json().find(json::write(json::Value(row.stored))), std::string::npos) << app_json();
  }
}

TEST_F(AccountCommands, SetServerRefusesWhileAJobHoldsTheStore) {
  struct Row {
    const char* name;
    // A pointer to the flag the row raises, so one loop body can set, check and lower a different
    // field each time.
    bool CoreState::* flag;
    std::string_view want;
  };
  const Row rows[] = {
      {"backup", &CoreState::backup_running, kBackupRunning},
      {"lent out", &CoreState::busy, kBusy},
      {"linking", &CoreState::account_job_running, kLinkingRefusal},
      {"new device awaited", &CoreState::awaiting_new_device, kLinkingRefusal},
      {"new device being approved", &CoreState::approving_new_device, kLinkingRefusal},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::uint64_t generation = 0;
    {
      CoreLock state = lock_app_state(core());
      // CoreLock is no plain pointer, so the raw one is fetched through operator-> before the
      // member pointer is applied to it.
      state.operator->()->*row.flag = true;
      // Raised so that a connection reset by a refused call would show.
      state->connection_up = true;
      generation = state->device_generation;
    }
    EXPECT_EQ(text_of("set_server", object_of({{"server", "http://127.0.0.1:7"}})),
              "error: " + std::string(row.want));
    CoreLock state = lock_app_state(core());
    EXPECT_EQ(state->server, kAccountServer);
    EXPECT_TRUE(state->device);
    EXPECT_TRUE(state->connection_up);
    EXPECT_TRUE(state.operator->()->*row.flag) << "a refusal clears nothing";
    // An unchanged generation shows that the device was not opened anew behind the refusal.
    EXPECT_EQ(state->device_generation, generation);
    // The rows share one shell, and a flag left up would decide the next row's refusal.
    state.operator->()->*row.flag = false;
    state.unlock();
    EXPECT_EQ(**read_server_setting(shell_.state->profile()), kAccountServer);
  }
}

TEST_F(AccountCommands, SetServerRefusesWhileTheLendingGuardIsHeld) {
  {
    // The loan is held by a real guard here, not by a flag set by hand, and it lasts through the
    // call. It ends with this block, which hands the client back.
    auto lent = LentDevice::lend(shell_.state->core(), lock_app_state(core()), LongJob::Other);
    ASSERT_TRUE(lent);
    EXPECT_EQ(text_of("set_server", object_of({{"server", "http://127.0.0.1:7"}})),
              "error: " + std::string(kBusy));
  }
  // The job gave back the client it took, for the old server.
  CoreLock state = lock_app_state(core());
  ASSERT_TRUE(state->device);
  EXPECT_EQ(state->device->server(), kAccountServer);
  EXPECT_EQ(state->server, kAccountServer);
}

// Fills in the login and connection state first, so that each cleared field is known to have been
// set. The address is plain http to "localhost", which counts as this computer.
TEST_F(AccountCommands, SetServerReopensAndClearsTheLoginState) {
  std::uint64_t generation = 0;
  {
    CoreLock state = lock_app_state(core());
    state->waiting_signup = WaitingSignup{core::login::SecretText("tok"), "bee@example.org"};
    state->waiting_login = WaitingLogin{kAccountMe, core::login::SecretText("ses")};
    state->link_message = "a sentence";
    state->device_published = true;
    state->connection_up = true;
    generation = state->device_generation;
  }
  EXPECT_EQ(text_of("set_server", object_of({{"server", "http://localhost:7"}})), "null");
  {
    CoreLock state = lock_app_state(core());
    EXPECT_EQ(state->server, "http://localhost:7");
    ASSERT_TRUE(state->device);
    EXPECT_EQ(state->device->server(), "http://localhost:7");
    // A new client took the old one's place, and the generation has to grow with it.
    EXPECT_GT(state->device_generation, generation);
    EXPECT_FALSE(state->waiting_signup || state->waiting_login || state->link_message);
    EXPECT_FALSE(state->device_published || state->connection_up);
  }
  EXPECT_EQ(text_of("status"), R"({"stage":"login","server":"http://localhost:7"})");
  // Unlike back_to_login, a server change sends no "changed" event.
  EXPECT_TRUE(shell_.events.payloads("changed").empty());
}

// With the key entry gone, the store in the profile can no longer be opened. The address is still
// taken over and the answer is null; status is what tells of the missing key.
TEST_F(AccountCommands, SetServerOnAStoreThatCannotOpenAnswersNull) {
  ASSERT_TRUE(shell_.secrets.remove(kStoreKeyEntry));
  EXPECT_EQ(text_of("set_server", object_of({{"server", "http://127.0.0.1:7"}})), "null");
  EXPECT_FALSE(core().state.device);
  EXPECT_EQ(core().state.server, "http://127.0.0.1:7");
  EXPECT_EQ(text_of("status"), "error: " + std::string(kStoreKeyMissing));
}

// Each refusal has to come before the browser step, so no page may have been opened. Provider
// names are compared by case: "Google" is unknown where "google" is accepted.
TEST_F(AccountCommands, LoginRefusesBeforeAnythingIsOpened) {
  struct Row {
    const char* name;
    std::string provider;
    std::function<void(CoreState&)> set;
    std::string want;
  };
  const Row rows[] = {
      {"unknown provider", "Google", [](CoreState&) {}, "unknown login provider: Google"},
      {"backup", "google", [](CoreState& s) { s.backup_running = true; }, std::string(kBackupRunning)},
      {"closed store", "github",
       [](CoreState& s) {
         s.device.reset();
         s.store_closed_reason = "the store key is gone";
       },
       "the store key is gone"},
      {"sign-up waiting", "google",
       [](CoreState& s) {
         s.waiting_signup = WaitingSignup{core::login::SecretText("tok"), "b@example.org"};
       },
       std::string(kSignupWaitingRefusal)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing::ShellHarness shell(prepared_profile());
    row.set(*lock_app_state(*shell.state->core()));
    auto answer = shell.call("login", object_of({{"provider", row.provider}}));
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer ? json::write(**answer) : answer->error(), row.want);
    EXPECT_TRUE(shell.opener.opened().empty());
    std::filesystem::remove_all(shell.state->profile());
  }
}

// A relay on this computer adds one folder of its own to the allowed pages, with the port as part
// of it: for port 8787, a page under /auth/provider/ on port 8788 is refused. A slash at the end
// of the server address makes no difference.
TEST(AccountLoginPages, OnlyALoopbackRelayServesItsOwnSignInPage) {
  struct Row {
    const char* name;
    std::string server;
    std::string url;
    bool allowed;
  };
  const Row rows[] = {
      {"loopback address", "http://127.0.0.1:8787", "http://127.0.0.1:8787/auth/provider/google?state=s",
       true},
      {"loopback with a slash", "http://127.0.0.1:8787/",
       "http://127.0.0.1:8787/auth/provider/github?state=s", true},
      {"localhost", "http://localhost:9", "http://localhost:9/auth/provider/google?state=s", true},
      {"IPv6 loopback", "http://[::1]:9", "http://[::1]:9/auth/provider/google?state=s", true},
      {"Google anywhere", "https://relay.example.org", std::string(core::login::kGoogleLoginPage) + "?x=1",
       true},
      // Beside the provider folder, never the whole loopback relay.
      {"loopback elsewhere", "http://127.0.0.1:8787", "http://127.0.0.1:8787/other/page", false},
      {"another loopback port", "http://127.0.0.1:8787", "http://127.0.0.1:8788/auth/provider/google", false},
      {"a server off this computer", "https://relay.example.org",
       "https://relay.example.org/auth/provider/google?state=s", false},
      {"a name that only starts like loopback", "https://127.0.0.1.example.org",
       "https://127.0.0.1.example.org/auth/provider/google", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Both functions are checked together, as the list has a meaning only through the way
    // login_url_allowed matches it.
    EXPECT_EQ(core::login::login_url_allowed(row.url, login_pages_for(row.server)), row.allowed);
  }
}

TEST(AccountJoinCode, TakesTheCodeAfterTheLastJoin) {
  struct Row {
    const char* name;
    std::string text;
    std::string code;
  };
  const Row rows[] = {
      {"link with a trailing slash", " https://relay.example.org/join/AbC123/ ", "AbC123"},
      {"bare code", "AbC123", "AbC123"},
      {"blanks only", " \t\u3000", ""},
      {"a slash only", "/", ""},
      {"join twice", "https://x/join/first/join/second", "second"},
      {"join with nothing after", "https://x/join/", "https://x/join"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(join_code_from_text(row.text), row.code);
  }
}

// The nickname rows differ from the valid "bee.123" in one point each: small letters, more than
// one before the dot, exactly three digits after it. A leading blank is refused, not trimmed,
// while a display name of blanks counts as empty.
TEST_F(AccountCommands, SignupChecksNamesBeforeTheLock) {
  struct Row {
    const char* name;
    std::string display_name;
    std::string nickname;
    std::string want;
  };
  const std::string rule = "error: " + std::string(kNicknameRuleText);
  const Row rows[] = {
      {"capital letter", "Bee", "Bee.123", rule},
      {"one letter before the dot", "Bee", "b.123", rule},
      {"two digits", "Bee", "bee.12", rule},
      {"four digits", "Bee", "bee.1234", rule},
      {"dash for the dot", "Bee", "bee-123", rule},
      {"leading blank", "Bee", " bee.123", rule},
      {"empty display name", "  ", "bee.123", "error: a display name must not be empty"},
  };
  // The body would wait for this lock if it took it before its checks.
  CoreLock held = lock_app_state(core());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A body that locked first would get no further, and after 5 s the text would be "no answer"
    // instead of the wanted refusal.
    EXPECT_EQ(
        text_of("signup",
                object_of(
                    {{"displayName", row.display_name}, {"nickname", row.nickname}, {"invitation", nullptr}}),
                5s),
        row.want);
  }
}

// The same valid arguments are refused twice, for different reasons: first no sign-up is waiting,
// then one is waiting but the device already has an identity.
TEST_F(AccountCommands, SignupNeedsAWaitingSignupAndNoIdentity) {
  const json::Value args = object_of({{"displayName", "Bee"}, {"nickname", "bee.123"}, {"invitation", "x"}});
  EXPECT_EQ(text_of("signup", args), "error: " + std::string(kNoSignupWaiting));
  set_up_device("desk", std::string("bee.123"));
  lock_app_state(core())->waiting_signup = WaitingSignup{core::login::SecretText("tok"), "b@example.org"};
  // Refused before any request: the relay named here does not answer.
  EXPECT_EQ(text_of("signup", args), "error: " + std::string(kAlreadySetUp));
  // The refusal does not use up the waiting sign-up.
  EXPECT_TRUE(core().state.waiting_signup);
}

}  // namespace
}  // namespace nolvane::app::commands

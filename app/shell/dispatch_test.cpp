#include "app/shell/dispatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <latch>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "app/testing/shell_harness.h"

namespace nolvane::app {
namespace {

using testing::object_of;
using testing::ShellHarness;

const std::set<std::string> kInPlaceBodies = {
    "suggest_digits",    "notifications_available",    "set_room_in_view",        "pending_attachments",
    "remove_attachment", "confirm_attachment_as_file", "outside_request_preview", "take_attachments"};

TEST(Manifest, HoldsTheCommandsOnceWithKnownTypes) {
  auto commands = command_manifest();
  ASSERT_EQ(commands.size(), 120u);
  EXPECT_EQ(commands.front().name, "status");
  EXPECT_EQ(commands.back().name, "install_update");
  std::set<std::string> in_place;
  for (const auto& c : commands)
    if (c.in_place) in_place.insert(c.name);
  EXPECT_EQ(in_place, kInPlaceBodies);
  // The file the front end reads is the one built in.
  std::ifstream file(std::string(NOLVANE_SOURCE_DIR) + "/app/commands.json", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, command_manifest_text());
}

TEST(Manifest, EveryRegisteredBodyHasItsEntryAndPlace) {
  std::set<std::string> seen;
  for (const auto& body : registered_bodies()) {
    SCOPED_TRACE(std::string(body.name));
    const CommandEntry* entry = find_command(body.name);
    ASSERT_NE(entry, nullptr);
    EXPECT_TRUE(seen.insert(std::string(body.name)).second) << "registered twice";
    EXPECT_EQ(entry->in_place, kInPlaceBodies.contains(entry->name));
    EXPECT_TRUE(body.body);
  }
  for (const auto& name : kInPlaceBodies) EXPECT_TRUE(seen.contains(name)) << name;
}

TEST(Dispatch, NamesAndArguments) {
  ShellHarness shell;
  const std::string long_name(27, 'a');
  struct Row {
    const char* name;
    std::string command;
    json::Value args;
    std::string error;
  };
  const Row rows[] = {
      // Exact names only: case, blanks and lengths outside 4 to 26 are unknown.
      {"capital", "Rooms", json::Object{}, "no command named Rooms"},
      {"trailing blank", "rooms ", json::Object{}, "no command named rooms "},
      {"too short", "abc", json::Object{}, "no command named abc"},
      {"too long", long_name, json::Object{}, "no command named " + long_name},
      {"empty", "", json::Object{}, "no command named "},
      // Every name of the manifest is built now: a near-miss of one is unknown.
      {"not in the manifest", "resume_rooms", object_of({{"room", "r"}}), "no command named resume_rooms"},
      // Arguments are checked before any body, built or not.
      {"missing key", "messages", json::Object{}, "the command messages needs room as string"},
      {"null for a required key", "messages", object_of({{"room", nullptr}}),
       "the command messages needs room as string"},
      {"number for text", "messages", object_of({{"room", 5}}), "the command messages needs room as string"},
      {"args not an object", "messages", json::Array{}, "the command messages needs args as object"},
      {"args null", "rooms", json::Value(), "the command rooms needs args as object"},
      {"fraction for a whole number", "photo_data",
       object_of({{"room", "r"}, {"message", "m"}, {"index", 1.5}}),
       "the command photo_data needs index as integer"},
      {"negative whole number", "photo_data", object_of({{"room", "r"}, {"message", "m"}, {"index", -1}}),
       "the command photo_data needs index as integer"},
      {"beyond 32 bits", "set_agent_limit", object_of({{"id", "a"}, {"perMinute", 4294967296ULL}}),
       "the command set_agent_limit needs perMinute as integer"},
      {"list with a number", "post",
       object_of({{"room", "r"}, {"text", "t"}, {"mentions", json::Array{json::Value("a"), json::Value(1)}}}),
       "the command post needs mentions as string[]"},
      {"text for a flag", "set_suspicious", object_of({{"room", "r"}, {"off", "yes"}}),
       "the command set_suspicious needs off as boolean"},
      // A nullable key may be null or left out; extra keys are ignored.
      {"optional whole number", "set_agent_ceiling", object_of({{"room", "r"}}),
       "this device is not set up yet; log in first"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto result = shell.call(row.command, row.args);
    ASSERT_TRUE(result);
    ASSERT_FALSE(result->has_value());
    EXPECT_EQ(result->error(), row.error);
  }
  // A nullable key may be null or left out; extra keys are ignored: the body runs.
  for (const json::Value& args :
       {json::Value(json::Object{}), object_of({{"room", nullptr}, {"extra", 1}})}) {
    SCOPED_TRACE(json::write(args));
    auto result = shell.call("own_names", args);
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->has_value()) << result->error();
  }
}

TEST(Dispatch, SuggestDigitsGivesThreeDigits) {
  ShellHarness shell;
  for (int i = 0; i < 20; ++i) {
    auto result = shell.call("suggest_digits", json::Object{});
    ASSERT_TRUE(result && result->has_value());
    const std::string* digits = (*result)->if_string();
    ASSERT_NE(digits, nullptr);
    ASSERT_EQ(digits->size(), 3u);
    EXPECT_TRUE(std::all_of(digits->begin(), digits->end(), [](char c) { return c >= '0' && c <= '9'; }));
  }
}

// A task of the shell's holds the state lock until `release`, up to 10 s as a
// long command would; returns once it holds it.
void hold_state(ShellHarness& shell, std::latch& held, std::latch& release) {
  shell.pools.spawn([&] {
    CoreLock lock = lock_app_state(*shell.state->core());
    held.count_down();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!release.try_wait() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  held.wait();
}

// The in-place commands never wait for the state lock: they answer before
// dispatch returns while a task holds it, and a task command waits its turn.
TEST(Dispatch, InPlaceAnswersWhileTheStateLockIsHeld) {
  std::latch held(1), release(1);  // before the shell, whose pools join the task that polls them
  ShellHarness shell;
  hold_state(shell, held, release);

  auto waiting = std::make_shared<std::promise<CommandResult>>();
  auto waiting_answer = waiting->get_future();
  dispatch(*shell.handle, "check_update", json::Object{},
           [waiting](CommandResult r) { waiting->set_value(std::move(r)); });

  struct Row {
    const char* command;
    json::Value args;
  };
  const Row rows[] = {
      {"suggest_digits", json::Object{}},
      {"notifications_available", json::Object{}},
      {"set_room_in_view", object_of({{"room", "r1"}})},
      {"pending_attachments", object_of({{"room", "r1"}})},
      {"remove_attachment", object_of({{"room", "r1"}, {"id", "x"}})},
      {"confirm_attachment_as_file", object_of({{"room", "r1"}, {"id", "x"}})},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.command);
    std::optional<CommandResult> answer;
    dispatch(*shell.handle, row.command, row.args, [&](CommandResult r) { answer = std::move(r); });
    ASSERT_TRUE(answer) << "not answered in place";
    EXPECT_TRUE(answer->has_value());
  }
  EXPECT_EQ(waiting_answer.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  release.count_down();
  ASSERT_EQ(waiting_answer.wait_for(std::chrono::seconds(40)), std::future_status::ready);
}

TEST(Dispatch, ARoomsPostsAreTakenInTheOrderTheyCame) {
  std::latch held(1), release(1);  // before the shell, whose pools join the task that polls them
  ShellHarness shell;
  hold_state(shell, held, release);

  // The first post waits for the state; an empty one needs none, and is
  // answered at once unless a post of its room came before it.
  std::mutex mutex;
  std::vector<std::string> answered;
  auto post = [&](const std::string& name, const std::string& room, const std::string& text) {
    dispatch(*shell.handle, "post",
             object_of({{"room", room}, {"text", text}, {"mentions", json::Value(json::Array{})}}),
             [&, name](const CommandResult&) {
               std::lock_guard lock(mutex);
               answered.push_back(name);
             });
  };
  auto seen = [&] {
    std::lock_guard lock(mutex);
    return answered;
  };
  post("first", "r1", "hello");
  post("behind it", "r1", " ");
  post("another room", "r2", " ");
  for (int i = 0; i < 400 && seen().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(seen(), std::vector<std::string>{"another room"});
  release.count_down();
  for (int i = 0; i < 8000 && seen().size() < 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(seen(), (std::vector<std::string>{"another room", "first", "behind it"}));
}

TEST(Dispatch, BodiesThatThrowAnswerAndTheHostGoesOn) {
  ShellHarness shell;
  // A dialog that throws stands for any body stopping on a broken rule.
  struct ThrowingDialogs : platform::Dialogs {
    void open_files(platform::DialogDone) override { throw std::logic_error("broken"); }
    void pick_folder(platform::DialogDone) override {}
  } dialogs;
  AppHandle handle = *shell.handle;
  AppHandle throwing{handle.state,
                     {handle.platform.window, handle.platform.notifier, dialogs, handle.platform.opener,
                      handle.platform.events},
                     handle.pools,
                     handle.version,
                     handle.picture_kind};
  std::promise<CommandResult> done;
  dispatch(throwing, "pick_attachments", object_of({{"room", "r"}}),
           [&](CommandResult r) { done.set_value(std::move(r)); });
  auto result = done.get_future().get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "pick_attachments stopped on an internal fault");
  EXPECT_TRUE(shell.call("suggest_digits", json::Object{}).value().has_value());
}

// A written answer reaches the window byte for byte and reads as its value;
// text that is not UTF-8 is a broken rule, as a value would refuse it.
// A keyring that stays locked until its unlock prompt is accepted, counting
// the prompts it shows; reads that may not prompt see it locked.
class PromptedKeyring final : public platform::SecretStore {
 public:
  expected<std::optional<crypto::SecretBytes>, platform::SecretStoreError> get(
      std::string_view entry) override {
    if (locked) {
      ++prompts;
      if (!accept) return unexpected(platform::SecretStoreError::locked("the collection is locked"));
      locked = false;
    }
    return kept.get(entry);
  }
  expected<std::optional<crypto::SecretBytes>, platform::SecretStoreError> get_without_prompt(
      std::string_view entry) override {
    if (throwing) throw std::logic_error("broken");
    if (locked) return unexpected(platform::SecretStoreError::locked("the collection is locked"));
    return kept.get(entry);
  }
  expected<void, platform::SecretStoreError> set(std::string_view entry, BytesView secret,
                                                 platform::SecretForm form) override {
    return kept.set(entry, secret, form);
  }
  expected<bool, platform::SecretStoreError> remove(std::string_view entry) override {
    return kept.remove(entry);
  }

  platform::MemorySecretStore kept;
  std::atomic<bool> locked{false};
  std::atomic<bool> throwing{false};
  std::atomic<bool> accept{false};
  std::atomic<int> prompts{0};
};

// A store kept closed by a locked keyring: start-up and every command read
// the key without a prompt, so `status` answers the login stage with the
// unlock text and keyringLocked; only unlock_keyring prompts, once a call, and
// a refusal stands. Accepted, or unlocked by other means, the store opens and
// the page hears `changed`.
TEST(Dispatch, ALockedKeyringPromptsOnlyOnUnlockKeyring) {
  PromptedKeyring keyring;
  core::store::testing::TempDir dir;
  ShellHarness shell(dir.path() / "profile", {}, keyring);
  ASSERT_TRUE(lock_app_state(*shell.state->core())->device.has_value());
  const std::string waiting = R"({"stage":"login","server":")" + std::string(default_relay_address()) +
                              R"(","message":")" + std::string(kStoreKeyLocked) +
                              R"(","keyringLocked":true})";
  auto status_text = [&] {
    auto answer = shell.call("status", json::Object{});
    if (!answer) return std::string("no answer");
    return *answer ? (*answer)->text() : "error: " + answer->error();
  };

  keyring.locked = true;
  shell.restart();
  EXPECT_EQ(status_text(), waiting);
  EXPECT_EQ(status_text(), waiting);
  EXPECT_EQ(keyring.prompts, 0);

  auto refused = shell.call("unlock_keyring", json::Object{});
  ASSERT_TRUE(refused && *refused);
  EXPECT_EQ(keyring.prompts, 1);
  EXPECT_EQ(status_text(), waiting);
  EXPECT_EQ(keyring.prompts, 1);  // a refusal stands
  EXPECT_TRUE(shell.events.payloads("changed").empty());

  keyring.accept = true;
  ASSERT_TRUE(shell.call("unlock_keyring", json::Object{}));
  EXPECT_EQ(keyring.prompts, 2);
  EXPECT_EQ(shell.events.payloads("changed").size(), 1u);
  EXPECT_TRUE(lock_app_state(*shell.state->core())->device.has_value());
  EXPECT_EQ(status_text(), R"({"stage":"login","server":")" + std::string(default_relay_address()) + R"("})");

  // Unlocked by other means: the next command opens the store, unasked.
  keyring.locked = true;
  keyring.accept = false;
  shell.restart();
  EXPECT_EQ(status_text(), waiting);
  keyring.locked = false;
  EXPECT_NE(status_text(), waiting);
  EXPECT_EQ(keyring.prompts, 2);
  EXPECT_EQ(shell.events.payloads("changed").size(), 2u);
  EXPECT_TRUE(lock_app_state(*shell.state->core())->device.has_value());
}

// A keyring locked after start-up: set_server reopens the store under the
// state lock without a prompt, so `status` answers meanwhile and the store
// waits on the person's "Try again" with the locked text.
// A post that stops on a broken rule before its body ran ends its chain too:
// the page gave the posts behind it back to the composer.
TEST(Dispatch, APostWhoseStoreReopenStopsOnABrokenRuleEndsItsChain) {
  PromptedKeyring keyring;
  core::store::testing::TempDir dir;
  ShellHarness shell(dir.path() / "profile", {}, keyring);
  keyring.locked = true;
  shell.restart();
  auto send = [&](const std::string& text, const std::string& chain) {
    auto answer = shell.call("send_with_attachments", object_of({{"room", "r1"},
                                                                 {"text", text},
                                                                 {"mentions", json::Value(json::Array{})},
                                                                 {"files", json::Value(json::Array{})},
                                                                 {"chain", chain}}));
    if (!answer) return std::string("no answer");
    return *answer ? std::string("taken") : answer->error();
  };
  keyring.throwing = true;
  EXPECT_EQ(send("one", "c1"), "send_with_attachments stopped on an internal fault");
  keyring.throwing = false;
  keyring.locked = false;
  EXPECT_EQ(send("two", "c1"), kEarlierPostNotSent);
  // `post` has no chain: a key of that name is not its.
  auto post = shell.call(
      "post",
      object_of({{"room", "r1"}, {"text", " "}, {"mentions", json::Value(json::Array{})}, {"chain", "c1"}}));
  ASSERT_TRUE(post && !*post);
  EXPECT_EQ(post->error(), "the message is empty");
}

TEST(Dispatch, AKeyringLockedAfterStartUpHoldsNoCommandOnANewServer) {
  platform::HeldSecretStore keyring;
  core::store::testing::TempDir dir;
  ShellHarness shell(dir.path() / "profile", {}, keyring);
  ASSERT_TRUE(lock_app_state(*shell.state->core())->device.has_value());
  keyring.hold();
  auto switching = std::async(std::launch::async, [&] {
    return shell.call("set_server", object_of({{"server", "http://127.0.0.1:9"}}));
  });
  bool prompted = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!prompted && std::chrono::steady_clock::now() < deadline &&
         switching.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
    prompted = keyring.wait_for_held_get(std::chrono::milliseconds(10));
  auto status = shell.call("status", json::Object{}, std::chrono::seconds(3));
  keyring.release();
  auto switched = switching.get();
  EXPECT_FALSE(prompted) << "set_server waited on the unlock prompt";
  EXPECT_TRUE(status) << "status waited for the key store";
  ASSERT_TRUE(switched && *switched) << (switched ? switched->error() : "no answer");
  CoreLock lock = lock_app_state(*shell.state->core());
  EXPECT_FALSE(lock->device.has_value());
  EXPECT_EQ(lock->store_closed_reason, std::string(kStoreKeyLocked));
  EXPECT_EQ(lock->server, "http://127.0.0.1:9");
}

TEST(Dispatch, AWrittenAnswerGoesOnAsWritten) {
  const std::string text = R"([{"id":"m1","at":5,"text":"caf\u00e9 \"x\""},null])";
  const Reply written = Reply::written(text);
  EXPECT_EQ(written.text(), text);
  EXPECT_EQ(written, *json::parse(text));
  EXPECT_EQ(Reply(json::Value(true)).text(), "true");
  EXPECT_THROW(Reply::written("\"\xff\""), std::logic_error);
}

}  // namespace
}  // namespace nolvane::app

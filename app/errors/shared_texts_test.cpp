// The shared sentences of the operations that exist, produced by the
// operations themselves against a scripted relay and shown through the
// error path: each reaches the person verbatim, after its kind's words.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/answering/auto_task.h"
#include "app/errors/error_path.h"
#include "app/testing/shell_harness.h"
#include "core/agent/records.h"
#include "core/store/settings.h"
#include "core/store/test_support.h"
// GCC 12 at -O1 with the sanitizers misreads Asio's coroutine frame
// allocator as a mismatched new and delete; core builds these at -O0.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "core/net/fixtures/scripted_relay.h"
#pragma GCC diagnostic pop
#include "base/encoding.h"
#include "core/net/store_adapter.h"
#include "core/ops/answer_requests.h"
#include "core/ops/answer_work.h"
#include "core/ops/room_files.h"
#include "core/rooms/test_rooms.h"
#include "core/store/identity.h"
#include "core/sync/flush.h"

namespace nolvane::app {
namespace {

namespace net = core::net;
using namespace net::scripted;
using Reply = net::scripted::Reply;
using core::rooms::testing::make_room;
using core::rooms::testing::open_store;
using core::rooms::testing::person_id;
using core::rooms::testing::TempDir;

constexpr std::string_view kRoom = "r1";

// Builds a reply under the request's own id. `rest` is spliced in as raw JSON, so it must already
// be a valid member: id 7 with "ok":{} gives {"t":"re","id":7,"ok":{}}. The request must carry an
// unsigned id, since the lookup is dereferenced unchecked.
std::string answer_of(const json::Value& request, std::string_view rest) {
  return R"({"t":"re","id":)" + std::to_string(*request.find("id")->if_unsigned()) + "," + std::string(rest) +
         "}";
}

// The relay's answers: "read" without entries, "fileGet" without a size,
// {} to everything else.
std::vector<Reply> answer(const json::Value& request) {
  const std::string op = *request.find("t")->if_string();
  // The missing entries are what the room-reading row fails on; adding them here would take away
  // the error it expects.
  if (op == "read") return {text(answer_of(request, R"("ok":{"more":false})"))};
  if (op == "fileGet") return {text(answer_of(request, R"("ok":{"token":"t1"})"))};
  return {text(answer_of(request, R"("ok":{})"))};
}

// The record is filled in completely, so that the error the row meets is the relay's answer
// without a size and not a gap in the file's own data.
core::store::MessageFile a_file() {
  return {"notes.txt", 5, "text/plain", "ref1", std::string(64, 'a'), std::string(64, 'b')};
}

// Each row gets its own store, relay and client, runs one operation that must fail, and compares
// the sentence ErrorPath makes of the error with the expected text.
TEST(SharedErrorTexts, EachOperationShowsItsSentence) {
  struct Row {
    const char* operation;
    std::vector<Reply> first;  // the relay's first frames; empty for the usual challenge
    std::function<expected<void, net::NetError>(net::RelayClient&)> run;
    std::string shown;
    // The relay's answers to requests; `answer` when empty.
    std::function<std::vector<Reply>(const json::Value&)> on_request = {};
  };
  // Person data sealed with the row's store, for answers that carry it.
  auto sealed = std::make_shared<std::string>();
  // The lambdas copy the two pointers, so they share one string. The lock lets on_request read it
  // on whichever thread the relay calls from while the operation runs on the test's thread.
  auto sealed_mutex = std::make_shared<std::mutex>();
  // Must run before the request whose answer carries the data, and with the row's own client,
  // because the data is sealed with that client's store. Base64 keeps the bytes free of characters
  // that would need escaping inside the JSON reply.
  const auto seal = [sealed, sealed_mutex](net::RelayClient& client, const json::Value& data) {
    auto bytes = core::store::seal_person_data(*net::store_of(client, "the test").value(), data);
    std::lock_guard guard(*sealed_mutex);
    *sealed = base64_encode(bytes.value());
  };
  const auto sealed_body = [sealed, sealed_mutex] {
    std::lock_guard guard(*sealed_mutex);
    return *sealed;
  };
  // Wraps an operation that needs a connection. A failed connect returns its own error and `op`
  // never runs, so the row would show the wrong sentence. The two connect rows do without it
  // because their failure is the connect itself.
  const auto connected = [](auto op) {
    return [op](net::RelayClient& client) -> expected<void, net::NetError> {
      NV_TRY_VOID(client.connect());
      return op(client);
    };
  };
  const Row rows[] = {
      {"connect: no nonce",
       {text(R"({"t":"challenge","nonce":5})")},
       [](net::RelayClient& client) { return client.connect(); },
       "the server sent something unexpected: the challenge has no nonce"},
      {"connect: nonce not hex",
       {text(R"({"t":"challenge","nonce":"zz"})")},
       [](net::RelayClient& client) { return client.connect(); },
       "the server sent something unexpected: the challenge's nonce is not hex"},
      {"reading a room",
       {},
       connected([](net::RelayClient& client) {
         // The call needs a report to fill; the row looks only at the error.
         net::SyncReport report;
         return net::read_and_repair_room(client, kRoom, report);
       }),
       "the server sent something unexpected: a read answer has no entries"},
      {"fetching a kept file",
       {},
       connected([](net::RelayClient& client) { return net::fetch_kept_file(client, kRoom, a_file()); }),
       "the server sent something unexpected: fileGet answered without a size"},
      {"the automatic-answer task",
       {},
       connected([](net::RelayClient& client) {
         // A room name passes its check as it is counted, yet cannot be written.
         const core::answering::AnswerRequest request{
             "answer", "auto-1", "0123456789ab", "garden\xff", {"m1"}, "own", "every", "laptop", 1};
         // The byte 0xff never occurs in valid UTF-8. It must stay last in its literal, because a
         // hex digit after it would be read as part of the escape.
         return answering::send_auto_request(client, request);
       }),
       "the server sent something unexpected: the answer request could not be written: a text in it is not "
       "valid UTF-8"},
      {"claiming answer work",
       {},
       connected([seal](net::RelayClient& client) -> expected<void, net::NetError> {
         // The kind is a number where a string is expected, so the body opens with the right key
         // but does not decode. It is sealed first because the relay puts it into the answer to
         // the claim.
         seal(client, json::Value(json::Object{{"kind", json::Value(5)}}));
         NV_TRY(net::ClaimOutcome outcome, net::claim_work(client, "c1", 300));
         // A claim that cannot be run is answered with its text.
         if (const auto* unusable = std::get_if<net::UnusableClaim>(&outcome)) {
           // claim_work hands this case back as a value, not as an error. Turning its text into an
           // error lets the row go through the same check and error path as the others.
           return unexpected(net::NetError::message(unusable->text));
         }
         // Reaching this means the claim was usable; the success then fails the row at
         // ASSERT_FALSE.
         return {};
       }),
       "the claimed request does not fit the format: invalid type: integer `5`, expected a string",
       [sealed_body](const json::Value& request) -> std::vector<Reply> {
         if (*request.find("t")->if_string() != "claim") return answer(request);
         // Built when the claim arrives, by which time the body is sealed. With the body QUJD the
         // member reads "ok":{"request":{"id":"r1","agent":"0123456789ab","body":"QUJD"}}, and
         // answer_of adds the last brace.
         return {text(answer_of(request, R"("ok":{"request":{"id":"r1","agent":"0123456789ab","body":")" +
                                             sealed_body() + R"("}})"))};
       }},
      {"the answer_request_status command",
       {},
       connected([seal](net::RelayClient& client) -> expected<void, net::NetError> {
         // The number 7 under "posted" fits no form of RequestAnswer. The reply around it is a
         // normal "answered" state, so only the sealed part is at fault.
         seal(client, json::Value(json::Object{{"posted", json::Value(7)}}));
         NV_TRY(auto status, net::read_request_status(client, "r1"));
         (void)status;
         return {};
       }),
       "the request answer does not fit the format: data did not match any variant of untagged enum "
       "RequestAnswer",
       [sealed_body](const json::Value& request) -> std::vector<Reply> {
         if (*request.find("t")->if_string() != "status") return answer(request);
         return {text(answer_of(
             request, R"("ok":{"state":"answered","computer":"c1","answer":")" + sealed_body() + R"("})"))};
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.operation);
    TempDir dir;
    core::store::Store store = open_store(dir, "a", person_id('a') + "/laptop");
    make_room(store, kRoom, core::store::RoomRoles{.owner = person_id('a')});
    FakeRelay::Script script;
    // An empty list leaves the script's own first frames in place, which the connected rows need
    // to get past the challenge.
    if (!row.first.empty()) script.first = row.first;
    script.on_request = row.on_request ? row.on_request : answer;
    FakeRelay relay(std::move(script));
    // The store moves into the client here, so later code can reach it only through net::store_of.
    auto client = net::RelayClient::create(net::client_store_of(std::move(store)), relay.address());
    ASSERT_TRUE(client) << client.error().to_string();

    auto failed = row.run(*client);
    // A success has no error to read below, so the test has to stop here.
    ASSERT_FALSE(failed);
    // A new KeptErrors and ErrorPath for each row keep an earlier row's error from affecting what
    // this one shows.
    KeptErrors kept;
    ManualClock clock(1);
    ErrorPath path(kept, clock);
    EXPECT_EQ(path.ui_error(failed.error().to_string()), row.shown);
  }
}

// The agent commands' sentences, from the commands through the dispatcher
// over a store in the state; a temporary trigger stands for a store that
// refuses to write the providers.
TEST(SharedErrorTexts, EachAgentCommandShowsItsSentence) {
  // The order matters: the setup is written before the store moves into the client, and the one
  // good provider is added before the triggers start refusing writes.
  testing::ShellHarness shell;
  TempDir dir;
  core::store::Store store = open_store(dir, "a", person_id('a') + "/laptop");
  core::agent::AgentSetup setup;
  // No provider with this id is ever added, which is what test_agent must report.
  setup.provider = "p9";
  ASSERT_TRUE(core::store::put_local_setting(store, "agent_setup.0123456789ab", json::to_value(setup)));
  // The relay holds every draft it is asked to delete.
  FakeRelay::Script script;
  // The relay confirms the deletion, so discard_draft gets past it and fails only when it writes
  // to the local store.
  script.on_request = [](const json::Value& request) -> std::vector<Reply> {
    if (*request.find("t")->if_string() == "deleteDraft")
      return {text(answer_of(request, R"("ok":{"deleted":true})"))};
    return answer(request);
  };
  FakeRelay relay(std::move(script));
  auto client = net::RelayClient::create(net::client_store_of(std::move(store)), relay.address());
  ASSERT_TRUE(client) << client.error().to_string();
  ASSERT_TRUE(client->connect());
  // From here on the commands sent through the shell find this client, and the store inside it, in
  // the state.
  shell.state->core()->state.device.emplace(std::move(*client));
  // Turns each outcome into text: no result, an unexpected success or the error. A command that
  // wrongly succeeds then shows its answer in the comparison instead of ending the test.
  const auto error_of = [&](std::string_view name, const json::Value& args) {
    auto result = shell.call(name, args, std::chrono::seconds(60));
    if (!result) return std::string("no answer");
    return *result ? "answered " + json::write(**result) : result->error();
  };
  // Needs a working save, so it comes before the triggers; remove_provider then has a real id to
  // remove and fails on the write, not on an unknown provider.
  auto added = shell.call("add_provider", testing::object_of({{"kind", "subscription"}}));
  ASSERT_TRUE(added && *added);
  const std::string kept = *(*added)->find("id")->if_string();
  // SQLite keeps a temporary trigger to the connection that created it, so the triggers must be
  // made on the connection the commands themselves use.
  core::store::Connection& db =
      net::store_of(*shell.state->core()->state.device, "the test").value()->connection();
  // The WHEN clause limits the refusal to the row named "providers"; other local settings can
  // still be written. RAISE(ABORT) undoes the statement and supplies the text that follows "store:
  // " in the expected sentences.
  core::store::testing::exec(
      db,
      "CREATE TEMP TRIGGER no_providers BEFORE INSERT ON local_settings WHEN NEW.name = "
      "'providers' BEGIN SELECT RAISE(ABORT, 'the disk is full'); END");
  core::store::testing::exec(db,
                             "CREATE TEMP TRIGGER no_links BEFORE INSERT ON draft_links BEGIN SELECT "
                             "RAISE(ABORT, 'the disk is full'); END");

  struct Row {
    const char* command;
    json::Value args;
    std::string shown;
  };
  // Only the first row is independent of the triggers; the next two meet no_providers and the last
  // meets no_links.
  const Row rows[] = {
      {"test_agent", testing::object_of({{"id", "0123456789ab"}}),
       "the provider this agent was set up with is gone from this computer"},
      {"add_provider", testing::object_of({{"kind", "ollama"}}),
       "the providers could not be saved: store: the disk is full"},
      {"remove_provider", testing::object_of({{"id", kept}}),
       "the providers could not be saved: store: the disk is full"},
      {"discard_draft", testing::object_of({{"id", "d1"}}),
       "the discard could not be remembered: store: the disk is full"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.command);
    EXPECT_EQ(error_of(row.command, row.args), row.shown);
  }
}

}  // namespace
}  // namespace nolvane::app

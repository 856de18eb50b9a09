// Making, mailing and taking back invitations and sending the fault report
// from the shell, against a real relay behind a proxy that can rewrite its
// answers and shows what was sent.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <string_view>
#include <vector>

#include "app/support/lending.h"
#include "app/testing/shell_harness.h"
#include "base/unicode.h"
#include "core/net/fixtures/live_relay.h"
#include "tests/relay_driver.h"
#include "tests/rewrite_proxy.h"
#include "tests/three_devices.h"

namespace nolvane::e2e {
namespace {

using app::testing::object_of;

// Runs the shell's invitation and fault report commands against a live relay and compares their
// JSON answers or error texts with the requests the relay was sent. The fixture puts a rewriting
// proxy before the relay, makes a device through it and hands that device's client to the shell.
// Each command then passes from the shell through the proxy, which records the request and may
// replace the answer by a rule. The tests cover normal use, input checks, rewritten answers,
// guards and a relay that goes down. Most of them also expect no "changed" event.
std::uint16_t invitations_port_of(const std::string& address) {
  return static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
}

std::string text_member(const json::Value& value, std::string_view name) {
  const json::Value* member = value.find(name);
  return member && member->if_string() ? *member->if_string() : "<none>";
}

// A rule answering every request of `op` with `frame` (its "{}" is the id).
RewriteProxy::Rule answer_op_with(std::string op, std::string frame) {
  // The frame is a fmt template, so literal braces are doubled: for id 4,
  // {{"t":"re","id":{},"ok":{{}}}} becomes {"t":"re","id":4,"ok":{}}. Returning nothing means the
  // rule has no answer for that op.
  return [op, frame](const json::Value& request, const json::Value&) -> std::optional<std::string> {
    if (request_op(request) != op) return std::nullopt;
    // The answer must repeat the request's id. The id is read unchecked, so a request of this op
    // has to carry an unsigned one.
    return fmt::format(fmt::runtime(frame), *request.find("id")->if_unsigned());
  };
}

class InvitationsLive : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(start_relay(relay_, server_));
    proxy_ = std::make_unique<RewriteProxy>(invitations_port_of(server_));
    // The device is given the proxy's address, not the relay's, so that its requests are recorded
    // and can be answered by rules.
    a_ = new_person_device(proxy_->address(), dir_.path(), "a", "ann@example.org", "ann.042", "desk-a1b2c3");
    // The client moves into the shell's core; a_.client must not be used after this. The connected
    // flag is set by hand beside it.
    core().device.emplace(std::move(*a_.client));
    core().connection_up = true;
  }

  app::CoreState& core() { return shell_.state->core()->state; }

  // The command's JSON answer, or "error: " and its text.
  std::string call(std::string_view name, const json::Value& args = json::Object{}) {
    auto result = shell_.call(name, args, std::chrono::seconds(90));
    // The outer result tells whether the command answered within the 90 seconds, the inner one
    // whether it succeeded. A missing answer has no "error: " in front, so it cannot pass for a
    // refusal.
    if (!result) return std::string(name) + " did not answer";
    if (!*result) return "error: " + result->error();
    return json::write(**result);
  }
  std::string send_mail(std::string email) { return call("send_invite_mail", object_of({{"email", email}})); }
  std::string take_back(std::string id) { return call("take_back_invite", object_of({{"id", id}})); }
  std::size_t changed_events() { return shell_.events.payloads("changed").size(); }

  core::store::testing::TempDir dir_;
  std::unique_ptr<core::net::live::RelayProcess> relay_;
  std::unique_ptr<RewriteProxy> proxy_;
  std::string server_;
  Member a_;
  // Declared last, so the shell and the client in it are destroyed before the proxy and the relay
  // they talk to.
  app::testing::ShellHarness shell_;
};

TEST_F(InvitationsLive, AnInvitationIsMadeMailedAndTakenBack) {
  const std::string made = call("make_invite");
  auto value = json::parse(made);
  ASSERT_TRUE(value) << made;
  const json::Object* members = value->if_object();
  ASSERT_NE(members, nullptr) << made;
  // Exactly three members in this order: an added field in the answer fails here.
  ASSERT_EQ(members->size(), 3u) << made;
  EXPECT_EQ((*members)[0].key, "id");
  EXPECT_EQ((*members)[1].key, "link");
  EXPECT_EQ((*members)[2].key, "expires");
  const std::string id = text_member(*value, "id");
  const std::string link = text_member(*value, "link");
  const auto join = link.find("/join/");
  ASSERT_NE(join, std::string::npos) << link;
  // "/join/" is 6 characters long, so this asks for at least one character after it.
  EXPECT_GT(link.size(), join + 6) << link;
  EXPECT_EQ(value->find("code"), nullptr);
  EXPECT_NE(call("invites").find(id), std::string::npos);

  // The blanks and the line break around the address are trimmed before sending; the recorded
  // request below shows it.
  EXPECT_EQ(send_mail(" ann@example.org\n"), "null");
  const auto mails = proxy_->requests_of("inviteMail");
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(text_member(mails[0], "email"), "ann@example.org");

  EXPECT_EQ(take_back(id), "null");
  const std::string listed = call("invites");
  // An invitation taken back stays in the list and is marked, not removed.
  EXPECT_NE(listed.find(fmt::format(R"("id":"{}")", id)), std::string::npos) << listed;
  EXPECT_NE(listed.find(R"("takenBack":true)"), std::string::npos) << listed;

  EXPECT_EQ(take_back("no-such-id"),
            "error: the invitation could not be taken back: the server refused: no such invitation");
  const std::string empty = take_back("");
  // rfind with position 0 is a prefix test; what the relay adds after "malformed request: " is
  // left open.
  EXPECT_EQ(empty.rfind(
                "error: the invitation could not be taken back: the server refused: malformed request: ", 0),
            0u)
      << empty;
  const auto taken = proxy_->requests_of("takeBackInvite");
  // The good, the unknown and the empty id each reached the relay: the shell leaves judging ids to
  // it.
  ASSERT_EQ(taken.size(), 3u);
  EXPECT_EQ(text_member(taken[2], "invite"), "");
  EXPECT_EQ(changed_events(), 0u);
}

TEST_F(InvitationsLive, TheSixthInvitationOfTheWindowIsRefused) {
  // Five invitations go through, which uses up the relay's allowance for the sixth call below.
  for (int k = 0; k < 5; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(call("make_invite").rfind(R"({"id":)", 0), 0u);
  }
  EXPECT_EQ(call("make_invite"),
            "error: an invitation could not be made: the server refused: no invitations are left this month");
  EXPECT_EQ(changed_events(), 0u);
}

TEST_F(InvitationsLive, AddressesAreCheckedBeforeAnythingIsSent) {
  const std::string domain = "@example.org";
  // The domain part with its @ has 12 characters, so 242 letters fill the address up to 254. One
  // more character makes 255 and is refused.
  const std::string longest = std::string(254 - domain.size(), 'a') + domain;
  EXPECT_EQ(send_mail(longest), "null");
  ASSERT_EQ(proxy_->requests_of("inviteMail").size(), 1u);
  for (const std::string& bad : {longest + "x", std::string("   "), std::string("friend@example")}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(send_mail(bad), "error: that email address does not look right");
  }
  // Still the one request of the longest good address, so the refusals were made before sending.
  EXPECT_EQ(proxy_->requests_of("inviteMail").size(), 1u);
}

TEST_F(InvitationsLive, RewrittenAnswersAndRefusalsCarryEachCommandsPrefix) {
  // The answer has id, link and expires but no code, and the command names the missing member
  // instead of returning part of an invitation.
  proxy_->set_rule(
      answer_op_with("invite", R"({{"t":"re","id":{},"ok":{{"id":"i1","link":"l","expires":1}}}})"));
  EXPECT_EQ(
      call("make_invite"),
      "error: an invitation could not be made: the server sent something unexpected: an answer has no text "
      "code");
  proxy_->set_rule(answer_op_with("report", R"({{"t":"re","id":{},"ok":{{}}}})"));
  EXPECT_EQ(
      call("send_fault_report", object_of({{"note", "x"}})),
      "error: the report could not be sent: the server sent something unexpected: an answer has no text id");
  // An id that is a number gets the same error as a missing one.
  proxy_->set_rule(answer_op_with("report", R"({{"t":"re","id":{},"ok":{{"id":7}}}})"));
  EXPECT_EQ(
      call("send_fault_report", object_of({{"note", "x"}})),
      "error: the report could not be sent: the server sent something unexpected: an answer has no text id");

  struct Row {
    const char* op;
    const char* command;
    json::Value args;
    const char* prefix;
  };
  const Row rows[] = {
      {"invite", "make_invite", json::Object{}, "an invitation could not be made: "},
      {"inviteMail", "send_invite_mail", object_of({{"email", "bo@example.org"}}),
       "the invitation could not be sent: "},
      {"takeBackInvite", "take_back_invite", object_of({{"id", "i1"}}),
       "the invitation could not be taken back: "},
      {"report", "send_fault_report", object_of({{"note", "it hung"}}), "the report could not be sent: "},
  };
  // The same refusal is given to four commands, so only the prefix differs. The report op already
  // has a rule from above, so the one set last has to win.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.command);
    proxy_->set_rule(answer_op_with(row.op, R"({{"t":"re","id":{},"err":"not now"}})"));
    EXPECT_EQ(call(row.command, row.args),
              std::string("error: ") + row.prefix + "the server refused: not now");
  }
  EXPECT_EQ(changed_events(), 0u);
}

TEST_F(InvitationsLive, TheSentReportIsTheOneShownWhileConnected) {
  auto shown = json::parse(call("fault_report_text", object_of({{"note", "it hung"}})));
  ASSERT_TRUE(shown && shown->if_string());
  const std::string id = call("send_fault_report", object_of({{"note", "it hung"}}));
  // Success is a JSON string and starts with a quote, while a failure from call() starts with
  // "error: ".
  EXPECT_EQ(id.rfind('"', 0), 0u) << id;
  auto sent = proxy_->requests_of("report");
  ASSERT_EQ(sent.size(), 1u);
  const std::string text = text_member(sent[0], "text");
  EXPECT_EQ(text, *shown->if_string());
  EXPECT_NE(text.find("Connection: connected\n"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("What I was doing:\nit hung\n")) << text;

  struct Row {
    const char* name;
    json::Value args;
    const char* ending;
  };
  // A null and an absent note end the report right after the heading; an empty note still adds its
  // own line break, hence two.
  const Row rows[] = {
      {"null note", object_of({{"note", nullptr}}), "What I was doing:\n"},
      {"absent note", json::Object{}, "What I was doing:\n"},
      {"empty note", object_of({{"note", ""}}), "What I was doing:\n\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string answer = call("send_fault_report", row.args);
    EXPECT_EQ(answer.rfind('"', 0), 0u) << answer;
    // The proxy returns the whole history of the op, so the latest report is the last element.
    sent = proxy_->requests_of("report");
    EXPECT_TRUE(text_member(sent.back(), "text").ends_with(row.ending));
  }

  // A note far beyond the limit is cut on a whole character and accepted.
  std::string long_note;
  while (long_note.size() < 25'000) long_note += "\xc3\xa9";
  // The note is 12,500 two-byte characters, 25,000 bytes. The whole report must fit in 20,000
  // bytes, and a cut between the two bytes of a character would leave invalid UTF-8.
  const std::string answer = call("send_fault_report", object_of({{"note", long_note}}));
  EXPECT_EQ(answer.rfind('"', 0), 0u) << answer;
  sent = proxy_->requests_of("report");
  const std::string cut = text_member(sent.back(), "text");
  EXPECT_LE(cut.size(), 20'000u);
  EXPECT_TRUE(is_valid_utf8(cut));
  EXPECT_EQ(changed_events(), 0u);
}

TEST_F(InvitationsLive, GuardsComeBeforeAnyRequest) {
  struct Row {
    const char* command;
    json::Value args;
  };
  const Row rows[] = {
      {"make_invite", json::Object{}},
      {"send_invite_mail", object_of({{"email", "bo@example.org"}})},
      {"take_back_invite", object_of({{"id", "i1"}})},
      {"send_fault_report", object_of({{"note", "it hung"}})},
  };
  // Setting up the device may already have sent requests, so the count is compared with this one
  // and not with zero.
  const std::size_t before = proxy_->requests().size();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.command);
    // A new shell without a device, unlike the fixture's, to meet the first guard.
    app::testing::ShellHarness fresh;
    auto result = fresh.call(row.command, row.args);
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error(), "this device is not set up yet; log in first");
  }
  {
    // The device stays lent while this block runs. The futures are declared after it and are
    // destroyed first, waiting for their threads, so no command outlives the lend.
    auto lent = app::LentDevice::lend(shell_.state->core(), app::lock_app_state(*shell_.state->core()),
                                      app::LongJob::Backup);
    ASSERT_TRUE(lent) << lent.error();
    // The invitation commands wait out the lend before they refuse: side by
    // side, the waits overlap.
    std::vector<std::future<std::string>> answers;
    // launch::async gives each command its own thread; deferred ones would run one after another
    // in get(). Capturing row by reference works because rows outlives the futures.
    for (const Row& row : rows)
      answers.push_back(std::async(std::launch::async, [this, &row] { return call(row.command, row.args); }));
    for (std::size_t i = 0; i < answers.size(); ++i) {
      SCOPED_TRACE(rows[i].command);
      EXPECT_EQ(answers[i].get(), "error: a backup is running; try again in a moment");
    }
  }
  EXPECT_EQ(proxy_->requests().size(), before);
}

TEST_F(InvitationsLive, ALostRelayFailsTheCommandAndAReportConnectsAgain) {
  relay_->kill_hard();
  const std::string made = call("make_invite");
  // Just the prefix is checked, as the reason after it depends on how the loss is noticed.
  EXPECT_EQ(made.rfind("error: an invitation could not be made: ", 0), 0u) << made;
  EXPECT_FALSE(core().connection_up);
  // The proxy was given the relay's port once in SetUp, so the relay has to come back on the same
  // port.
  ASSERT_TRUE(relay_->restart());
  // Nothing reconnects in between: the report command itself must restore the connection, and the
  // flag checked below shows that it did.
  const std::string id = call("send_fault_report", object_of({{"note", "after the restart"}}));
  EXPECT_EQ(id.rfind('"', 0), 0u) << id;
  EXPECT_TRUE(core().connection_up);
}

}  // namespace
}  // namespace nolvane::e2e

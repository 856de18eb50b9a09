// Agents and answer requests against a real relay process: agentsReady from
// setAgents, work notices, claims with their deadlines, status and answers,
// the agent posting limit, and a restart in the middle.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "relay/person_fixture.h"

namespace nolvane::relay::testing {
namespace {

// The body is the same fixed sealed text for every request, so claimed() can rebuild it and
// compare a claim's whole answer. `agent` goes into the JSON unquoted by quote(), so it must hold
// nothing that needs escaping.
std::string request_for(const std::string& id, const std::string& agent = kAgentId) {
  return R"({"t":"request","request":)" + quote(id) + R"(,"agent":")" + agent + R"(","body":")" +
         sealed_b64(48, 'q') + R"("})";
}
std::string status_of(const std::string& id) { return R"({"t":"status","request":)" + quote(id) + "}"; }
// A claim names no agent: the relay picks the request from the agents the calling device listed
// with setAgents. The tests send the same `claim_id` twice to check that a repeat gives the same
// request rather than the next one.
std::string claim_with(const std::string& claim_id, int secs) {
  return R"({"t":"claim","claimId":")" + claim_id + R"(","timeLimitSecs":)" + std::to_string(secs) + "}";
}
// The text travels as base64, and a later status returns the same base64, which is how the tests
// recognise whose answer was kept.
std::string answer_to(const std::string& id, const std::string& answer) {
  return R"({"t":"answer","request":)" + quote(id) + R"(,"answer":")" + b64(to_bytes(answer)) + R"("})";
}
// The exact `ok` payload of a claim that got request `id`. It fits only requests made by
// request_for() with its default agent, since agent and body are written in here; a change to the
// body there must be made here too.
std::string claimed(const std::string& id) {
  return R"({"request":{"id":")" + id + R"(","agent":")" + kAgentId + R"(","body":")" + sealed_b64(48, 'q') +
         R"("}})";
}
const std::string kRun = R"({"t":"setAgents","agents":[")" + kAgentId + R"("]})";
const std::string kWork = R"({"t":"work"})";

// Reads the room from place 0 and writes the agentsReady array back as JSON text, so a test
// compares the whole list and an extra or repeated agent fails it.
std::string agents_ready(WsClient& client, const std::string& room) {
  return Json::parse(ok_of(client.request(read_request(room, 0)))).at("agentsReady").write();
}

TEST_F(PersonDataTest, SetAgentsFeedsAgentsReadyAndRequestsSendWork) {
  WsClient laptop = connect_device(port(), alice_laptop_);
  WsClient phone = connect_device(port(), alice_phone_);
  open_room(laptop, "ready");
  publish_agent(laptop);
  ASSERT_EQ(ok_of(laptop.request(R"({"t":"welcome","to":")" + alice_agent_.identity +
                                 R"(","room":"ready","seq":0,"bytes":""})")),
            "{}");
  // Being published and welcomed into the room is not enough: no device has named the agent with
  // setAgents yet.
  EXPECT_EQ(agents_ready(laptop, "ready"), "[]");
  EXPECT_EQ(ok_of(laptop.request(kRun)), "{}");
  EXPECT_EQ(agents_ready(laptop, "ready"), R"([")" + alice_.person + "/" + kAgentId + R"("])");

  // A request for the agent: work goes to the computer that runs it, not to the asking phone.
  EXPECT_EQ(ok_of(phone.request(request_for("r1"))), "{}");
  EXPECT_EQ(notices_so_far(laptop), std::vector<std::string>{kWork});
  EXPECT_TRUE(notices_so_far(phone).empty());
  // A request for an agent nobody runs wakes nobody.
  EXPECT_EQ(ok_of(phone.request(request_for("r2", "ba9876543210"))), "{}");
  // notices_so_far() gives what came since its last call, so the notice for r1, read above, does
  // not show up here again.
  EXPECT_TRUE(notices_so_far(laptop).empty());

  // Claimable work is told after ready, and after setAgents names the agent.
  {
    // A second connection of the same laptop, closed at the end of the block. r1 is still
    // unclaimed, which is why connecting alone brings a work notice.
    WsClient again = connect_device(port(), alice_laptop_);
    EXPECT_EQ(notices_so_far(again), std::vector<std::string>{kWork});
  }
  // The phone now lists the agent too, and r1 is still waiting. The check on the laptop after it
  // covers both steps: neither the laptop's second connection nor the phone's setAgents sent
  // anything to the laptop's first one.
  EXPECT_EQ(ok_of(phone.request(kRun)), "{}");
  EXPECT_EQ(notices_so_far(phone), std::vector<std::string>{kWork});
  EXPECT_TRUE(notices_so_far(laptop).empty());

  // Only live devices make an agent ready.
  EXPECT_EQ(ok_of(laptop.request(R"({"t":"setAgents","agents":[]})")), "{}");
  // The laptop's list is empty but the phone still names the agent, so it stays ready until the
  // phone clears its list as well.
  EXPECT_EQ(agents_ready(laptop, "ready"), R"([")" + alice_.person + "/" + kAgentId + R"("])");
  EXPECT_EQ(ok_of(phone.request(R"({"t":"setAgents","agents":[]})")), "{}");
  EXPECT_EQ(agents_ready(laptop, "ready"), "[]");
}

// A claim of 300 s lasts one second here, and a pending request expires after three.
class ClaimTimingTest : public PersonDataTest {
 protected:
  // The slack is added to a claim's time limit: 300,000 - 299,000 leaves 1,000 ms. A claim of 3600
  // s keeps 3,301,000 ms, about 55 minutes, so the test can hold one claim open while another runs
  // out.
  std::vector<std::string> extra_args() override {
    return {"--claim-slack-ms", "-299000", "--request-pending-ms", "3000"};
  }
};

// Three requests take three paths: r1 is claimed for long, r2 for one second, and r3 is never
// claimed. The claims must come within three seconds of the requests, or these would expire first.
TEST_F(ClaimTimingTest, ClaimsDeadlinesStatusAndAnswers) {
  WsClient laptop = connect_device(port(), alice_laptop_);
  WsClient phone = connect_device(port(), alice_phone_);
  WsClient bob = connect_device(port(), bob_desk_);
  EXPECT_EQ(ok_of(laptop.request(kRun)), "{}");
  for (const char* id : {"r1", "r2", "r3"}) ASSERT_EQ(ok_of(phone.request(request_for(id))), "{}");
  // The text is identical to the first r1 and is refused all the same: a request id, unlike a
  // claim id, cannot be repeated.
  EXPECT_TRUE(err_of(phone.request(request_for("r1"))).find("already used for another request") !=
              std::string::npos);
  EXPECT_EQ(ok_of(phone.request(status_of("r1"))), R"({"state":"pending"})");

  // Computers that do not list the agent get nothing, whoever they are.
  EXPECT_EQ(ok_of(phone.request(claim_with("claim-00000000000a", 300))), R"({"request":null})");
  // Bob may list an agent id that is also Alice's, but her requests stay out of his reach, as his
  // claim shows.
  EXPECT_EQ(ok_of(bob.request(R"({"t":"setAgents","agents":[")" + kAgentId + R"("]})")), "{}");
  EXPECT_EQ(ok_of(bob.request(claim_with("claim-00000000000b", 300))), R"({"request":null})");

  // The oldest first; a repeated claim id gets the same request again.
  EXPECT_EQ(ok_of(laptop.request(claim_with("claim-000000000001", 3600))), claimed("r1"));
  EXPECT_EQ(ok_of(laptop.request(claim_with("claim-000000000001", 3600))), claimed("r1"));
  EXPECT_EQ(ok_of(phone.request(status_of("r1"))), R"({"state":"claimed","computer":"laptop-a1b2c3"})");
  EXPECT_EQ(ok_of(laptop.request(claim_with("claim-000000000002", 300))), claimed("r2"));

  // Long enough for both limits: r2's claim ended after 1,000 ms and r3 expired at 3,000 ms, which
  // leaves 200 ms to spare.
  std::this_thread::sleep_for(std::chrono::milliseconds(3200));
  struct Row {
    const char* request;
    std::string status;
  };
  const Row states[] = {
      {"r1", R"({"state":"claimed","computer":"laptop-a1b2c3"})"},
      {"r2", R"({"state":"failed","computer":"laptop-a1b2c3"})"},  // its deadline passed
      {"r3", R"({"state":"expired"})"},                            // nobody claimed it in time
  };
  for (const auto& row : states) {
    SCOPED_TRACE(row.request);
    EXPECT_EQ(ok_of(phone.request(status_of(row.request))), row.status);
  }
  // A failed claim is over: its id does not hand the request out again.
  EXPECT_EQ(ok_of(laptop.request(claim_with("claim-000000000002", 300))), R"({"request":null})");

  struct Answer {
    const char* name;
    WsClient* who;
    std::string request;
    const char* err;  // empty: accepted
  };
  // The rows run in order and build on each other: "again" is refused because the row before it
  // answered r2. Bob gets the same words for the existing r1 as the laptop does for the unknown
  // r9, so he does not learn that r1 exists.
  const Answer answers[] = {
      {"another person's device", &bob, answer_to("r1", "bob's"), "no such request"},
      {"an expired request", &laptop, answer_to("r3", "late"), "nobody claimed this request"},
      {"an unknown request", &laptop, answer_to("r9", "x"), "no such request"},
      {"the claimant, after its deadline", &laptop, answer_to("r2", "late but done"), ""},
      {"again", &laptop, answer_to("r2", "twice"), "this request was already answered"},
      {"another device of the person", &phone, answer_to("r1", "from the phone"), ""},
  };
  for (const auto& row : answers) {
    SCOPED_TRACE(row.name);
    std::string got = row.who->request(row.request);
    if (*row.err) {
      EXPECT_EQ(err_of(got), row.err);
    } else {
      EXPECT_EQ(ok_of(got), "{}");
    }
  }
  // The computer stays the claimant's.
  EXPECT_EQ(ok_of(phone.request(status_of("r2"))),
            R"({"state":"answered","computer":"laptop-a1b2c3","answer":")" + b64(to_bytes("late but done")) +
                R"("})");
  // The phone gave this answer, yet the computer shown is the laptop, which held the claim.
  EXPECT_EQ(ok_of(laptop.request(status_of("r1"))),
            R"({"state":"answered","computer":"laptop-a1b2c3","answer":")" + b64(to_bytes("from the phone")) +
                R"("})");
  EXPECT_EQ(err_of(bob.request(status_of("r1"))), "no such request");
}

TEST_F(PersonDataTest, AgentLimitLetsThatManyPostsThroughAWindow) {
  WsClient laptop = connect_device(port(), alice_laptop_);
  WsClient bob = connect_device(port(), bob_desk_);
  open_room(laptop, "posts");
  publish_agent(laptop);
  ASSERT_EQ(ok_of(laptop.request(R"({"t":"welcome","to":")" + alice_agent_.identity +
                                 R"(","room":"posts","seq":0,"bytes":""})")),
            "{}");
  WsClient agent = connect_device(port(), alice_agent_);

  // The values just outside the accepted range of 1 to 600.
  for (int bad : {0, 601}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(err_of(laptop.request(R"({"t":"setAgentLimit","agent":")" + kAgentId + R"(","perMinute":)" +
                                    std::to_string(bad) + "}")),
              "a posting limit is a whole number from 1 to 600");
  }
  EXPECT_EQ(ok_of(laptop.request(R"({"t":"setAgentLimit","agent":")" + kAgentId + R"(","perMinute":3})")),
            "{}");
  // Bob has no agent of that id: he cannot loosen Alice's.
  EXPECT_EQ(err_of(bob.request(R"({"t":"setAgentLimit","agent":")" + kAgentId + R"(","perMinute":600})")),
            "that agent is not one of yours");
  // Three posts pass and the fourth is refused, so the limit in force is Alice's 3 and Bob's
  // refused 600 changed nothing.
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(ok_of(agent.request(
                  send_request("posts", application_message(kGroup, 0, "post " + std::to_string(i))))),
              R"({"seq":)" + std::to_string(i) + "}");
  }
  std::string fourth = agent.request(send_request("posts", application_message(kGroup, 0, "post 4")));
  EXPECT_EQ(err_of(fourth), "posting limit");
  EXPECT_EQ(json_member_text(fourth, "refused"), "posting limit");
  // The wait is in milliseconds. Counted over a sliding minute as take_rate() does, a fourth post
  // 200 ms after the first would have to wait 59,800 ms, and the wait is never below 1.
  std::int64_t retry = std::stoll(json_member_text(fourth, "retryAfter"));
  EXPECT_GE(retry, 1);
  EXPECT_LE(retry, 60'000);

  // An agent that was published once keeps taking a limit after it leaves.
  ASSERT_EQ(ok_of(laptop.request(R"({"t":"unpublish","identity":")" + alice_agent_.identity + R"("})")),
            "{}");
  EXPECT_EQ(ok_of(laptop.request(R"({"t":"setAgentLimit","agent":")" + kAgentId + R"(","perMinute":5})")),
            "{}");
}

TEST_F(PersonDataTest, ARestartedRelayKeepsSettingsDraftsAsksAndRequests) {
  std::string ask_id;
  {
    // The laptop's connection closes with this block, before the restart, so what the phone and
    // the laptop see later comes from what the relay stored. `ask_id` is declared outside because
    // the phone's notice must carry it.
    WsClient laptop = connect_device(port(), alice_laptop_);
    open_room(laptop, "kept");
    ASSERT_EQ(ok_of(laptop.request(R"({"t":"putSetting","name":"profile.name","body":")" + sealed_b64(40) +
                                   R"("})")),
              R"({"version":1})");
    // Drafts count their versions apart from settings: this is version 1 although the setting
    // above took 1 already.
    ASSERT_EQ(
        ok_of(laptop.request(R"({"t":"putDraft","draft":"d1","body":")" + sealed_b64(40, 'd') + R"("})")),
        R"({"version":1})");
    ask_id = json_member_text(
        ok_of(laptop.request(R"({"t":"ask","kind":"history","room":"kept","from":0,"to":4})")), "id");
    ASSERT_EQ(ok_of(laptop.request(kRun)), "{}");
    ASSERT_EQ(ok_of(laptop.request(request_for("r1"))), "{}");
    // r2 is left unclaimed on purpose: after the restart it is what brings the laptop a work
    // notice and what a new claim id receives.
    ASSERT_EQ(ok_of(laptop.request(request_for("r2"))), "{}");
    ASSERT_EQ(ok_of(laptop.request(claim_with("claim-000000000001", 3600))), claimed("r1"));
  }
  restart();
  WsClient phone = connect_device(port(), alice_phone_);
  // The phone catches up on the open ask and the draft; it runs no agent, so no work.
  EXPECT_EQ(notices_so_far(phone),
            (std::vector<std::string>{R"({"t":"asked","kind":"history","from":0,"to":4,"id":")" + ask_id +
                                          R"(","by":")" + alice_laptop_.identity + R"(","room":"kept"})",
                                      R"({"t":"draft","draft":"d1","version":1})"}));
  EXPECT_EQ(ok_of(phone.request(R"({"t":"settings","after":0})")),
            R"({"settings":[{"name":"profile.name","body":")" + sealed_b64(40) +
                R"(","version":1}],"more":false})");
  EXPECT_EQ(
      ok_of(phone.request(R"({"t":"drafts","after":0})")),
      R"({"drafts":[{"draft":"d1","version":1,"body":")" + sealed_b64(40, 'd') + R"("}],"more":false})");
  EXPECT_EQ(ok_of(phone.request(status_of("r1"))), R"({"state":"claimed","computer":"laptop-a1b2c3"})");
  // The laptop's agent list and its claim survive too.
  WsClient laptop = connect_device(port(), alice_laptop_);
  // The work notice needs both the stored agent list and the pending r2. The laptop's own ask is
  // not told back to it, while the phone did get it.
  EXPECT_EQ(notices_so_far(laptop),
            (std::vector<std::string>{kWork, R"({"t":"draft","draft":"d1","version":1})"}));
  // The old claim id must still give r1. Had the claim been lost, r1 would be pending again and
  // the new id below could not be sure to get r2.
  EXPECT_EQ(ok_of(laptop.request(claim_with("claim-000000000001", 3600))), claimed("r1"));
  EXPECT_EQ(ok_of(laptop.request(claim_with("claim-000000000002", 3600))), claimed("r2"));
  // Versions go on from where they were.
  EXPECT_EQ(
      ok_of(phone.request(R"({"t":"putSetting","name":"profile.rooms","body":")" + sealed_b64(40) + R"("})")),
      R"({"version":2})");
}

}  // namespace
}  // namespace nolvane::relay::testing

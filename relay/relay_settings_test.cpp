// Synced settings, drafts and asks between a person's own devices, against a
// real relay process: paging, notices to the person's other devices, the
// catch-up after ready, and who may use them.
#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "relay/person_fixture.h"
#include "relay/power_cut.h"

namespace nolvane::relay::testing {
namespace {

// Many writes in a row: the per-identity write rate is raised out of the way.
class BusyPersonTest : public PersonDataTest {
 protected:
  // The settings test alone makes 151 writes of one kind. The limit is counted for each kind of
  // write, so 1000 leaves ample room for every test of this class.
  std::vector<std::string> extra_args() override { return {"--writes-per-window", "1000"}; }
};

// The body depends on its size alone. Tests can therefore tell an older body from a newer one by
// giving them different sizes, and can build the expected body again.
std::string put_setting(const std::string& name, std::size_t size = 40) {
  return R"({"t":"putSetting","name":)" + quote(name) + R"(,"body":")" + sealed_b64(size) + R"("})";
}

// Settings and drafts are paged in the same way: a page holds the versions above after, so a
// client passes the last version it has read.
std::string page_request(const char* t, std::uint64_t after) {
  return std::string(R"({"t":")") + t + R"(","after":)" + std::to_string(after) + "}";
}

// The order of the page is kept, so comparing the result also checks that the versions ascend.
std::vector<std::uint64_t> versions_of(const Json& page, const char* list) {
  std::vector<std::uint64_t> out;
  Json items = page.at(list);
  for (std::size_t i = 0; i < items.size(); ++i) out.push_back(items[i].at("version").whole());
  return out;
}

// Both ends are included: range(2, 101) is 100 numbers, one full page.
std::vector<std::uint64_t> range(std::uint64_t first, std::uint64_t last) {
  std::vector<std::uint64_t> out;
  for (std::uint64_t v = first; v <= last; ++v) out.push_back(v);
  return out;
}

TEST_F(BusyPersonTest, SettingsPageInAscendingVersionsWithMoreExact) {
  WsClient laptop = connect_device(port(), alice_laptop_);
  WsClient phone = connect_device(port(), alice_phone_);
  EXPECT_EQ(ok_of(laptop.request(put_setting("n000"))), R"({"version":1})");
  // The person's other device hears of it; the writing connection does not.
  EXPECT_EQ(notices_so_far(phone), std::vector<std::string>{R"({"t":"settings","version":1})"});
  // The writer already has the version from its answer and needs no notice of it.
  EXPECT_TRUE(notices_so_far(laptop).empty());

  // n001 to n149 take versions 2 to 150, one above their number, because n000 already has version
  // 1.
  for (int i = 1; i < 150; ++i) {
    char name[8];
    std::snprintf(name, sizeof name, "n%03d", i);
    // Asserted, because the page limits below hold only if each version number is exactly as
    // planned.
    ASSERT_EQ(ok_of(laptop.request(put_setting(name))), R"({"version":)" + std::to_string(i + 1) + "}");
  }
  // Only the latest body of a name is kept: n000 moves from version 1 to 151.
  EXPECT_EQ(ok_of(laptop.request(put_setting("n000", 50))), R"({"version":151})");

  struct Row {
    const char* name;
    std::uint64_t after;
    std::vector<std::uint64_t> versions;
    bool more;
  };
  // After the rewrite of n000 the versions 2 to 151 are left, 150 settings in pages of 100. From 0
  // the first page ends at 101. After 51 exactly 100 remain, so there is no more; after 50 there
  // are 101, so there is. The largest after is there because adding one to it would wrap round to
  // 0 and bring back the whole list.
  const Row rows[] = {
      {"from the start: a full page and more", 0, range(2, 101), true},
      {"the rest after that page", 101, range(102, 151), false},
      // Exactly a page left: more must be false, or the client asks for an empty page.
      {"exactly one page left", 51, range(52, 151), false},
      {"one more than a page left", 50, range(51, 150), true},
      {"nothing after the newest", 151, {}, false},
      {"the largest after", 18446744073709551615u, {}, false},
  };
  // The phone reads what the laptop wrote: the settings belong to the person, not to the device.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Json page = Json::parse(ok_of(phone.request(page_request("settings", row.after))));
    EXPECT_EQ(versions_of(page, "settings"), row.versions);
    EXPECT_EQ(page.at("more").flag(), row.more);
  }
  // Above 150 there is only version 151, the rewritten n000. Its body must be the one of 50 bytes,
  // not the first one of 40.
  Json last = Json::parse(ok_of(phone.request(page_request("settings", 150))));
  ASSERT_EQ(last.at("settings").size(), 1u);
  EXPECT_EQ(last.at("settings")[0].at("name").text(), "n000");
  EXPECT_EQ(last.at("settings")[0].at("body").text(), sealed_b64(50));

  // Another person's page holds nothing of Alice's.
  WsClient bob = connect_device(port(), bob_desk_);
  // Bob's list is empty with no more to fetch, although Alice has 150 settings on the same relay.
  EXPECT_EQ(ok_of(bob.request(page_request("settings", 0))), R"({"settings":[],"more":false})");
}

TEST_F(PersonDataTest, SettingRefusals) {
  WsClient laptop = connect_device(port(), alice_laptop_);
  struct Row {
    const char* name;
    std::string request;
    const char* err;
  };
  // The rows lie just outside the limits: 0 and 129 bytes for a name, 27 bytes and 256 KiB plus
  // one for a body. The requests after the loop use the values just inside.
  const Row rows[] = {
      {"an empty name", put_setting(""), "a setting's name is 1 to 128 bytes"},
      {"a name of 129 bytes", put_setting(std::string(129, 'n')), "a setting's name is 1 to 128 bytes"},
      {"a body shorter than a seal", put_setting("short", 27), "the setting is too short to be sealed"},
      {"a body over 256 KiB", put_setting("large", (256u << 10) + 1), "the setting is too large"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(err_of(laptop.request(row.request)), row.err);
  }
  // The edges themselves are taken.
  EXPECT_EQ(ok_of(laptop.request(put_setting(std::string(128, 'n'), 28))), R"({"version":1})");
  // Version 2 here, after version 1 in the line before, shows that the four refused writes took no
  // version numbers.
  EXPECT_EQ(ok_of(laptop.request(put_setting("large", 256u << 10))), R"({"version":2})");
}

class RateLimitedPersonTest : public PersonDataTest {
 protected:
  // Two writes are the least that can show a limit which lets some through and then stops the
  // next.
  std::vector<std::string> extra_args() override { return {"--writes-per-window", "2"}; }
};

TEST_F(RateLimitedPersonTest, WritesPastTheRateAreRefusedPerKind) {
  WsClient laptop = connect_device(port(), alice_laptop_);
  EXPECT_TRUE(json_has(laptop.request(put_setting("a")), "ok"));
  EXPECT_TRUE(json_has(laptop.request(put_setting("b")), "ok"));
  // The third write is the first past the limit of two. Its name is a new one, so the refusal is
  // not about writing the same setting twice.
  std::string third = laptop.request(put_setting("c"));
  EXPECT_EQ(err_of(third), "slow down; try again in a moment");
  // This short member is for programs, while the error text is meant for people.
  EXPECT_EQ(json_member_text(third, "refused"), "rate limit");
  // Drafts count apart from settings.
  EXPECT_TRUE(
      json_has(laptop.request(R"({"t":"putDraft","draft":"d1","body":")" + sealed_b64(40) + R"("})"), "ok"));
}

// Drafts are filled with another letter than settings, so a body that came from the wrong store
// would not match.
std::string put_draft(const std::string& draft, std::size_t size = 64) {
  return R"({"t":"putDraft","draft":)" + quote(draft) + R"(,"body":")" + sealed_b64(size, 'd') + R"("})";
}

TEST_F(BusyPersonTest, DraftsLiveTombstonesNoticesAndCatchUp) {
  WsClient laptop = connect_device(port(), alice_laptop_);
  WsClient phone = connect_device(port(), alice_phone_);

  // Drafts have a version count of their own, which starts at 1.
  EXPECT_EQ(ok_of(laptop.request(put_draft("d1"))), R"({"version":1})");
  // The limit is 262,144 bytes. One byte more is refused and takes no version, so the next draft,
  // of exactly that size, gets version 2.
  EXPECT_EQ(err_of(laptop.request(put_draft("too-big", 262'145))), "the draft is too large");
  EXPECT_EQ(ok_of(laptop.request(put_draft("largest", 262'144))), R"({"version":2})");
  EXPECT_EQ(ok_of(laptop.request(put_draft("d3"))), R"({"version":3})");

  // Ending a draft is a change too and takes version 4. The answer does not show it, but the
  // notice and the page below do.
  EXPECT_EQ(ok_of(laptop.request(R"({"t":"deleteDraft","draft":"d1","posted":"m-1"})")),
            R"({"deleted":true})");
  // The draft is already gone, so this changes nothing. It must still count as posted in the page
  // below, not as discarded.
  EXPECT_EQ(ok_of(laptop.request(R"({"t":"deleteDraft","draft":"d1","discarded":true})")),
            R"({"deleted":false})");
  EXPECT_EQ(ok_of(laptop.request(R"({"t":"deleteDraft","draft":"d3","discarded":true})")),
            R"({"deleted":true})");
  // A name that was never a draft leaves no tombstone and sends no notice.
  EXPECT_EQ(ok_of(laptop.request(R"({"t":"deleteDraft","draft":"never","discarded":true})")),
            R"({"deleted":false})");

  // Eight requests were made, but only five changed something. The refused draft and the two
  // deletions without effect must not send a notice.
  const std::vector<std::string> expected_notices = {
      R"({"t":"draft","draft":"d1","version":1})",
      R"({"t":"draft","draft":"largest","version":2})",
      R"({"t":"draft","draft":"d3","version":3})",
      R"({"t":"draftGone","posted":"m-1","draft":"d1","version":4})",
      R"({"t":"draftGone","discarded":true,"draft":"d3","version":5})",
  };
  EXPECT_EQ(notices_so_far(phone), expected_notices);
  EXPECT_TRUE(notices_so_far(laptop).empty());

  // Versions 1 and 3 are missing from the page because d1 and d3 moved to 4 and 5 when they ended.
  // Their tombstones say how they ended and carry no body.
  EXPECT_EQ(ok_of(phone.request(page_request("drafts", 0))),
            R"({"drafts":[{"draft":"largest","version":2,"body":")" + sealed_b64(262'144, 'd') +
                R"("},{"draft":"d1","version":4,"gone":true,"posted":"m-1"},)"
                R"({"draft":"d3","version":5,"gone":true,"discarded":true}],"more":false})");

  // Past a page: ascending, more exact.
  for (int i = 0; i < 100; ++i)
    ASSERT_TRUE(json_has(laptop.request(put_draft("p" + std::to_string(i))), "ok"));
  Json first = Json::parse(ok_of(phone.request(page_request("drafts", 0))));
  // The hundred new drafts take versions 6 to 105. The first page holds the three older entries
  // and 97 new ones, up to 102. Tombstones fill places in a page just as live drafts do.
  std::vector<std::uint64_t> first_versions = {2, 4, 5};
  for (auto v : range(6, 102)) first_versions.push_back(v);
  EXPECT_EQ(versions_of(first, "drafts"), first_versions);
  EXPECT_TRUE(first.at("more").flag());
  // Going on from 102, the last version read, leaves 103 to 105 and nothing beyond them.
  Json second = Json::parse(ok_of(phone.request(page_request("drafts", 102))));
  EXPECT_EQ(versions_of(second, "drafts"), range(103, 105));
  EXPECT_FALSE(second.at("more").flag());
  Json drafts = first.at("drafts");
  for (std::size_t i = 0; i < drafts.size(); ++i) {
    // Never both forms of a tombstone.
    EXPECT_FALSE(drafts[i].contains("posted") && drafts[i].contains("discarded"));
  }

  // A device that connects gets one draft notice, naming the newest change.
  WsClient later = connect_device(port(), alice_phone_);
  // One notice is enough for a returning device: it learns that there is something up to version
  // 105 and fetches the pages itself. p99 is the last draft written.
  EXPECT_EQ(notices_so_far(later), std::vector<std::string>{R"({"t":"draft","draft":"p99","version":105})"});
  WsClient bob = connect_device(port(), bob_desk_);
  // The catch-up goes by person, so Bob hears nothing of Alice's drafts when he connects.
  EXPECT_TRUE(notices_so_far(bob).empty());
  EXPECT_EQ(ok_of(bob.request(page_request("drafts", 0))), R"({"drafts":[],"more":false})");
  // Another person cannot end Alice's draft.
  EXPECT_EQ(ok_of(bob.request(R"({"t":"deleteDraft","draft":"p0","discarded":true})")),
            R"({"deleted":false})");
}

// Settings and drafts, the power going right after the last answer: each
// answered write is still there after the cut.
TEST_F(BusyPersonTest, AnsweredSettingsAndDraftsSurviveAPowerCut) {
  PowerCut power(dir_.path());
  // The fixture's own relay has to stop first, so that the one started under the power cut is
  // alone in using the directory.
  relay_.reset();
  // The arguments are passed by hand because this relay is not started by the fixture. Without
  // them the ordinary write rate would apply.
  relay_ = power.start(extra_args());
  {
    // The inner block closes the laptop's connection before the power goes, once it has had its
    // last answer.
    WsClient laptop = connect_device(port(), alice_laptop_);
    for (int i = 0; i < 20; ++i)
      ASSERT_TRUE(json_has(laptop.request(put_setting("n" + std::to_string(i))), "ok"));
    // Twenty names took versions 1 to 20. Writing n0 again gives 21 and leaves nothing at version
    // 1.
    ASSERT_EQ(ok_of(laptop.request(put_setting("n0", 60))), R"({"version":21})");
    ASSERT_EQ(ok_of(laptop.request(put_draft("d1"))), R"({"version":1})");
    ASSERT_EQ(ok_of(laptop.request(put_draft("d2"))), R"({"version":2})");
    ASSERT_EQ(ok_of(laptop.request(R"({"t":"deleteDraft","draft":"d1","posted":"m-1"})")),
              R"({"deleted":true})");
  }
  // No orderly stop comes first. What the relay had answered but not yet put on disk would be lost
  // here.
  power.cut(relay_);
  restart();
  WsClient phone = connect_device(port(), alice_phone_);
  Json settings = Json::parse(ok_of(phone.request(page_request("settings", 0))));
  EXPECT_EQ(versions_of(settings, "settings"), range(2, 21));
  // Twenty settings are left, so index 19 is the last one, version 21. Its body of 60 bytes shows
  // that the rewrite survived and not just the first write of n0.
  EXPECT_EQ(settings.at("settings")[19].at("body").text(), sealed_b64(60));
  // The deletion must survive as well. If it were lost, d1 would come back as a live draft at
  // version 1.
  EXPECT_EQ(ok_of(phone.request(page_request("drafts", 0))),
            R"({"drafts":[{"draft":"d2","version":2,"body":")" + sealed_b64(64, 'd') +
                R"("},{"draft":"d1","version":3,"gone":true,"posted":"m-1"}],"more":false})");
}

TEST_F(PersonDataTest, AnAskAndItsAnswerBetweenTwoDevicesOfOnePerson) {
  // Held in an optional so that the test can drop the connection and later put a new one in its
  // place.
  std::optional<WsClient> laptop(connect_device(port(), alice_laptop_));
  WsClient phone = connect_device(port(), alice_phone_);
  WsClient bob = connect_device(port(), bob_desk_);
  open_room(*laptop, "asking");
  // What a new connection of `device` gets after ready.
  auto fresh_notices = [&](const TestDevice& device) {
    // The connection lasts only for this call, so each use shows what a device gets when it
    // connects anew.
    WsClient client = connect_device(port(), device);
    return notices_so_far(client);
  };

  std::string id = json_member_text(
      ok_of(laptop->request(R"({"t":"ask","kind":"files","room":"asking","refs":["ref-1","ref-2"]})")), "id");
  ASSERT_FALSE(id.empty());
  // The relay adds who asked, and the id that an answer has to name.
  const std::string asked = R"({"t":"asked","kind":"files","refs":["ref-1","ref-2"],"id":")" + id +
                            R"(","by":")" + alice_laptop_.identity + R"(","room":"asking"})";
  EXPECT_EQ(notices_so_far(phone), std::vector<std::string>{asked});
  EXPECT_TRUE(notices_so_far(*laptop).empty());
  // Bob is connected too, but an ask goes to devices of the asker's own person.
  EXPECT_TRUE(notices_so_far(bob).empty());
  // Open asks come again after ready.
  EXPECT_EQ(fresh_notices(alice_phone_), std::vector<std::string>{asked});

  // The clients are borrowed. The pointer to the laptop is good only while the optional holds this
  // client, so the table is finished before the laptop goes away.
  struct Row {
    const char* name;
    WsClient* who;
    const char* err;
  };
  // Only one of the two refs is answered, and that is accepted.
  const std::string answer =
      R"({"t":"answer","ask":")" + id + R"(","files":[{"ref":"ref-1","blob":"blob-1"}]})";
  // Bob is told that there is no such ask, the same as for one that has timed out, so he learns
  // nothing about it. The asker, whose ask it is, gets the real reason.
  const Row refusals[] = {
      {"another person's device", &bob, "no such ask"},
      {"the asker itself", &*laptop, "an ask is answered by another device than the asker"},
  };
  for (const auto& row : refusals) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(err_of(row.who->request(answer)), row.err);
  }

  // The asker goes away; the answer waits for it.
  laptop.reset();
  // Gives the relay time to notice that the laptop is gone. Before that the answer might go to the
  // closing connection instead of into the queue, and the test would fail now and then.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(ok_of(phone.request(answer)), "{}");
  // The answer comes with the kind and the refs of the ask, so a device that has restarted since
  // can still tell what it had asked for.
  const std::string answered = R"({"t":"answered","kind":"files","refs":["ref-1","ref-2"],)"
                               R"("files":[{"ref":"ref-1","blob":"blob-1"}],"id":")" +
                               id + R"(","room":"asking"})";
  laptop.emplace(connect_device(port(), alice_laptop_));
  EXPECT_EQ(notices_so_far(*laptop), std::vector<std::string>{answered});
  // Handed over once; and the answered ask is no longer sent to the others.
  EXPECT_TRUE(fresh_notices(alice_laptop_).empty());
  EXPECT_TRUE(fresh_notices(alice_phone_).empty());

  // A history ask, answered twice while the asker is live: both answers arrive.
  std::string history = json_member_text(
      ok_of(laptop->request(R"({"t":"ask","kind":"history","room":"asking","from":3,"to":9})")), "id");
  // A history ask has a range where a files ask has refs, and the range is passed on unchanged.
  EXPECT_EQ(notices_so_far(phone),
            std::vector<std::string>{R"({"t":"asked","kind":"history","from":3,"to":9,"id":")" + history +
                                     R"(","by":")" + alice_laptop_.identity + R"(","room":"asking"})"});
  const std::string key = b64(to_bytes("sealed key record"));
  EXPECT_EQ(ok_of(phone.request(R"({"t":"answer","ask":")" + history + R"(","blob":"blob-h","key":")" + key +
                                R"("})")),
            "{}");
  // The first answer does not close the ask to further ones. This one has no key, and its notice
  // below must leave that member out, not send it empty.
  EXPECT_EQ(ok_of(phone.request(R"({"t":"answer","ask":")" + history + R"(","blob":"blob-i"})")), "{}");
  const std::string head = R"({"t":"answered","kind":"history","from":3,"to":9,)";
  // Two notices in the order of the answers, neither merged nor one replacing the other.
  EXPECT_EQ(notices_so_far(*laptop),
            (std::vector<std::string>{
                head + R"("blob":"blob-h","key":")" + key + R"(","id":")" + history + R"(","room":"asking"})",
                head + R"("blob":"blob-i","id":")" + history + R"(","room":"asking"})"}));

  // Asking needs a membership of the room.
  EXPECT_EQ(err_of(bob.request(R"({"t":"ask","kind":"history","room":"asking","from":0,"to":1})")),
            "not a member of this room");
}

TEST_F(PersonDataTest, AnAgentIdentityUsesNoneOfThePersonsData) {
  WsClient laptop = connect_device(port(), alice_laptop_);
  publish_agent(laptop);
  WsClient agent = connect_device(port(), alice_agent_);
  // There is a setting to be read, so a relay that let the agent in would have something to give
  // away.
  ASSERT_TRUE(json_has(laptop.request(put_setting("profile.name")), "ok"));
  struct Row {
    const char* t;
    std::string request;
  };
  // Several rows name a room, an ask or a request that was not created here. The refusal must be
  // about the agent and come before the relay looks these up, or the answer would tell the agent
  // what exists.
  const Row rows[] = {
      {"settings", page_request("settings", 0)},
      {"putSetting", put_setting("profile.name")},
      {"drafts", page_request("drafts", 0)},
      {"putDraft", put_draft("d1")},
      {"deleteDraft", R"({"t":"deleteDraft","draft":"d1","discarded":true})"},
      {"ask", R"({"t":"ask","kind":"history","room":"r","from":0,"to":1})"},
      {"answer", R"({"t":"answer","ask":"a1","blob":"b"})"},
      {"setAgents", R"({"t":"setAgents","agents":[]})"},
      {"setAgentLimit", R"({"t":"setAgentLimit","agent":"0123456789ab","perMinute":5})"},
      {"request", R"({"t":"request","request":"r1","agent":"0123456789ab","body":"AAAA"})"},
      {"status", R"({"t":"status","request":"r1"})"},
      {"claim", R"({"t":"claim","claimId":"claim-0123456789ab","timeLimitSecs":300})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.t);
    // The error ends with the kind of request, so the first column of a row has to match the t
    // member in its text.
    EXPECT_EQ(err_of(agent.request(row.request)), std::string("an agent identity may not use ") + row.t);
  }
}

TEST_F(PersonDataTest, AnAccountResetDropsThePersonsDataButNotItsVersions) {
  {
    // The laptop leaves one of each kind of personal data behind: a setting, a draft, an open ask,
    // a list of agents and a request. It is disconnected before the reset.
    WsClient laptop = connect_device(port(), alice_laptop_);
    open_room(laptop, "before");
    ASSERT_EQ(ok_of(laptop.request(put_setting("profile.name"))), R"({"version":1})");
    ASSERT_EQ(ok_of(laptop.request(put_draft("d1"))), R"({"version":1})");
    ASSERT_TRUE(
        json_has(laptop.request(R"({"t":"ask","kind":"history","room":"before","from":0,"to":2})"), "ok"));
    ASSERT_EQ(ok_of(laptop.request(R"({"t":"setAgents","agents":["0123456789ab"]})")), "{}");
    ASSERT_EQ(ok_of(laptop.request(R"({"t":"request","request":"r1","agent":"0123456789ab","body":"AAAA"})")),
              "{}");
  }
  // The same person, nickname and session with a new account key. The session outlives the reset,
  // so it can authorise the new device.
  TestPerson renewed{alice_.person, alice_.nickname, alice_.session, crypto::ed25519_from_seed(Bytes(32, 5))};
  ASSERT_EQ(http_call(port(), "POST", "/account/reset",
                      R"({"accountKey":")" + hex_encode(renewed.account.public_key) + R"("})",
                      "Bearer " + alice_.session)
                .status,
            200);
  // The reset retired the old devices, so a new one has to be published, vouched for by the new
  // account key.
  TestDevice fresh = publish_device(port(), renewed, "fresh-0d0e0f");
  WsClient device = connect_device(port(), fresh);
  // An open ask or a draft would have been announced to a device that connects. Silence shows that
  // both were dropped.
  EXPECT_TRUE(notices_so_far(device).empty());
  EXPECT_EQ(ok_of(device.request(page_request("settings", 0))), R"({"settings":[],"more":false})");
  EXPECT_EQ(ok_of(device.request(page_request("drafts", 0))), R"({"drafts":[],"more":false})");
  // The request is gone too, and asking after it gives the answer for one that does not exist.
  EXPECT_EQ(err_of(device.request(R"({"t":"status","request":"r1"})")), "no such request");
  // Versions go on above the old ones, so no device mistakes a new change for one it has read.
  EXPECT_EQ(ok_of(device.request(put_setting("profile.name"))), R"({"version":2})");
  // The draft count also goes on, from 1 to 2, although this draft has another name than the one
  // before the reset.
  EXPECT_EQ(ok_of(device.request(put_draft("d2"))), R"({"version":2})");
}

// Asks, queued answers and draft tombstones kept for 2 s instead of weeks.
class ShortKeepTest : public PersonDataTest {
 protected:
  // Two seconds are short enough to wait out, yet longer than the pause of half a second before
  // the ask is answered below.
  std::vector<std::string> extra_args() override {
    return {"--ask-keep-ms", "2000", "--answered-keep-ms", "2000", "--draft-tombstone-keep-ms", "2000"};
  }
};

TEST_F(ShortKeepTest, AsksQueuedAnswersAndTombstonesLeaveAfterTheirKeepTime) {
  std::optional<WsClient> laptop(connect_device(port(), alice_laptop_));
  WsClient phone = connect_device(port(), alice_phone_);
  open_room(*laptop, "brief");
  const std::string history = R"({"t":"ask","kind":"history","room":"brief","from":0,"to":2})";
  // Two asks of the same form: this one stays open, the next is answered, so that both ways of
  // timing out are seen in one run.
  std::string open_ask = json_member_text(ok_of(laptop->request(history)), "id");
  std::string answered_ask = json_member_text(ok_of(laptop->request(history)), "id");
  ASSERT_EQ(ok_of(laptop->request(put_draft("d1"))), R"({"version":1})");
  ASSERT_EQ(ok_of(laptop->request(R"({"t":"deleteDraft","draft":"d1","discarded":true})")),
            R"({"deleted":true})");
  // d1 took version 1 and its tombstone version 2, so d2 is version 3. It is the one thing here
  // that has to outlast the wait.
  ASSERT_EQ(ok_of(laptop->request(put_draft("d2"))), R"({"version":3})");
  laptop.reset();
  // The relay must have seen the laptop leave, so that the answer is queued instead of delivered.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_EQ(ok_of(phone.request(R"({"t":"answer","ask":")" + answered_ask + R"(","blob":"blob-1"})")), "{}");

  // Slightly more than the 2000 ms to keep, counted from the answer, which was the last of the
  // three to begin its time.
  std::this_thread::sleep_for(std::chrono::milliseconds(2200));
  const std::vector<std::string> only_the_draft = {R"({"t":"draft","draft":"d2","version":3})"};
  WsClient phone_again = connect_device(port(), alice_phone_);
  EXPECT_EQ(notices_so_far(phone_again), only_the_draft);  // the open ask is no longer sent
  laptop.emplace(connect_device(port(), alice_laptop_));
  EXPECT_EQ(notices_so_far(*laptop), only_the_draft);  // the queued answer is dropped
  // The old ask cannot be answered either, not just that it is no longer announced.
  EXPECT_EQ(err_of(phone.request(R"({"t":"answer","ask":")" + open_ask + R"(","blob":"blob-2"})")),
            "no such ask");
  // The tombstone has left the page, while the live draft has no such time limit and is still
  // there.
  EXPECT_EQ(
      ok_of(phone.request(page_request("drafts", 0))),
      R"({"drafts":[{"draft":"d2","version":3,"body":")" + sealed_b64(64, 'd') + R"("}],"more":false})");
}

// 1000 distinct file refs of 250 characters: an asked notice of some 250 KB.
std::string big_refs(int salt) {
  // Each ref takes 250 characters, two quotes and a comma. A thousand of them with the brackets
  // make 253,001 bytes, whatever the salt is.
  std::string refs;
  for (int i = 0; i < 1000; ++i) {
    // The salt and the index make each ref unique, within one ask and between asks. The padding
    // after it only brings it to 250.
    std::string ref = std::to_string(salt) + "-" + std::to_string(i) + "-";
    ref.append(250 - ref.size(), 'r');
    refs += (refs.empty() ? "\"" : ",\"") + ref + "\"";
  }
  return "[" + refs + "]";
}

// A files answer naming 1000 files: an answered notice of some 390 KB.
std::string big_answer(const std::string& ask) {
  std::string files;
  for (int i = 0; i < 1000; ++i) {
    std::string ref = "f" + std::to_string(i) + "-";
    ref.append(250 - ref.size(), 'f');
    // One file is 390 characters: a ref of 250, a blob of 120 and 20 for names and quotes. With
    // the commas a thousand files come to 390,999.
    files += std::string(files.empty() ? "" : ",") + R"({"ref":")" + ref + R"(","blob":")" +
             std::string(120, 'b') + R"("})";
  }
  return R"({"t":"answer","ask":")" + ask + R"(","files":[)" + files + "]}";
}

class AskingTest : public PersonDataTest {
 protected:
  // Alice's laptop opens `room`, welcomes her phone into it, makes `count`
  // small asks there and goes away; gives the asks' ids.
  std::vector<std::string> asks_of_a_laptop_gone_away(const std::string& room, int count) {
    WsClient laptop = connect_device(port(), alice_laptop_);
    open_room(laptop, room);
    // Asking needs a membership of the room, and the tests built on this have the phone ask there
    // as well.
    EXPECT_EQ(ok_of(laptop.request(R"({"t":"welcome","to":")" + alice_phone_.identity + R"(","room":")" +
                                   room + R"(","seq":0,"bytes":""})")),
              "{}");
    std::vector<std::string> ids;
    for (int i = 0; i < count; ++i) {
      ids.push_back(json_member_text(
          ok_of(laptop.request(R"({"t":"ask","kind":"files","room":")" + room + R"(","refs":["x"]})")),
          "id"));
      // An EXPECT, because googletest's ASSERT macros return without a value and so cannot be used
      // in a function that returns one.
      EXPECT_FALSE(ids.back().empty());
    }
    // Replacing the client closes the connection now. Left to the end of the function, it would
    // still be open during the wait that follows.
    laptop = WsClient();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return ids;
  }
};

class BigCatchUpTest : public AskingTest {
 protected:
  // The phone makes 140 asks and 90 answers in a row, which the ordinary rate might not let
  // through.
  std::vector<std::string> extra_args() override { return {"--writes-per-window", "1000"}; }
};

TEST_F(BigCatchUpTest, ACatchUpLargerThanTheQueueArrivesWholeAndTheDeviceStaysConnected) {
  // Asks of the laptop that the phone answers while the laptop is away.
  const std::vector<std::string> own = asks_of_a_laptop_gone_away("linked", 90);
  WsClient phone = connect_device(port(), alice_phone_);
  // The bytes are added up as they are sent, so the test can prove that its load is as large as it
  // needs to be.
  std::size_t answered_bytes = 0;
  for (const auto& id : own) {
    std::string answer = big_answer(id);
    answered_bytes += answer.size();
    ASSERT_EQ(ok_of(phone.request(answer)), "{}");
  }
  // Open asks of the phone, which the laptop is told after ready.
  std::vector<std::string> theirs;
  std::size_t asked_bytes = 0;
  for (int i = 0; i < 140; ++i) {
    std::string refs = big_refs(i);
    asked_bytes += refs.size();
    theirs.push_back(json_member_text(
        ok_of(phone.request(R"({"t":"ask","kind":"files","room":"linked","refs":)" + refs + "}")), "id"));
    ASSERT_FALSE(theirs.back().empty());
  }
  // 140 asks of 253,001 bytes are 35,420,140, and 32 MiB is 33,554,432. The asks and the answers
  // are checked apart, so each kind alone is past that mark. If the sizes above are made smaller,
  // these checks fail before the test loses its point.
  ASSERT_GT(asked_bytes, 32u << 20);
  ASSERT_GT(answered_bytes, 32u << 20);

  WsClient laptop = connect_device(port(), alice_laptop_);
  std::vector<std::string> asked, answered;
  // Waits for 140 asks and 90 answers, 230 notices in all. The two kinds may arrive mixed.
  while (asked.size() + answered.size() < theirs.size() + own.size()) {
    auto notice = laptop.next_notice();
    // A relay that gave up on a connection with too much waiting would close it, so the message
    // says how far the catch-up got.
    ASSERT_TRUE(notice) << "closed " << laptop.close_code() << " " << laptop.close_reason() << " after "
                        << asked.size() << " asked and " << answered.size() << " answered";
    // The notices are large: their kind and ask id are read off the text. No
    // ref, file or blob holds a quote, so the last "id" member is the ask's.
    const auto at = notice->rfind(R"("id":")");
    ASSERT_NE(at, std::string::npos);
    // The id begins six characters after the match, the length of the member's name with its
    // quotes and colon, and runs to the next quote.
    std::string id = notice->substr(at + 6, notice->find('"', at + 6) - at - 6);
    (notice->starts_with(R"({"t":"asked",)") ? asked : answered).push_back(std::move(id));
  }
  // The order within each kind is checked as well as the content: asks and answers come in the
  // order they were made.
  EXPECT_EQ(asked, theirs);
  EXPECT_EQ(answered, own);
  // Still connected, with nothing more to come.
  EXPECT_TRUE(notices_so_far(laptop).empty());
}

class AskCapTest : public AskingTest {
 protected:
  // Small caps, so that three large messages are enough to reach them: two fit and the third does
  // not.
  std::vector<std::string> extra_args() override {
    return {"--max-open-ask-bytes", "600000", "--max-queued-answer-bytes", "900000"};
  }
};

TEST_F(AskCapTest, OpenAsksAndQueuedAnswersStopAtTheirByteCapsKeepingTheOldest) {
  // These three asks count as open too, but they are tiny beside the caps. Their ids are what the
  // phone answers below.
  const std::vector<std::string> own = asks_of_a_laptop_gone_away("capped", 3);
  WsClient phone = connect_device(port(), alice_phone_);

  // Some 250 KB an ask: two fit the person's 600,000 bytes, the third does not.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // Two asks come to about 506,000 bytes and a third would make about 759,000. It is the sum
    // that is capped, since the same size was accepted twice before.
    std::string answer =
        phone.request(R"({"t":"ask","kind":"files","room":"capped","refs":)" + big_refs(i) + "}");
    if (i < 2) {
      EXPECT_TRUE(json_has(answer, "ok")) << answer.substr(0, 200);
    } else {
      EXPECT_EQ(err_of(answer), "slow down; try again in a moment");
      EXPECT_EQ(json_member_text(answer, "refused"), "rate limit");
    }
  }
  // Some 390 KB an answer: the queue keeps the two oldest and refuses the third.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // Two answers come to about 782,000 bytes of the 900,000, and a third would pass a million.
    // The third is refused to its sender, so the phone knows that it was not kept.
    std::string answer = phone.request(big_answer(own[i]));
    if (i < 2) {
      EXPECT_EQ(ok_of(answer), "{}");
    } else {
      EXPECT_EQ(err_of(answer), "slow down; try again in a moment");
      EXPECT_EQ(json_member_text(answer, "refused"), "rate limit");
    }
  }
  WsClient laptop = connect_device(port(), alice_laptop_);
  std::vector<std::string> answered;
  for (const auto& notice : notices_so_far(laptop)) {
    // The laptop is also told of the phone's open asks, so the answers have to be picked out.
    if (json_member_text(notice, "t") == "answered") answered.push_back(json_member_text(notice, "id"));
  }
  // The two oldest answers are still there and in order. A queue that made room by dropping the
  // first would show own[1] and own[2] instead.
  EXPECT_EQ(answered, (std::vector<std::string>{own[0], own[1]}));
}

}  // namespace
}  // namespace nolvane::relay::testing

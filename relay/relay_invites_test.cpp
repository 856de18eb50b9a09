// Invitations, sign-up with an invitation code, and fault reports, end to
// end against a real relay process.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/encoding.h"
#include "relay/relay_fixture.h"

namespace nolvane::relay::testing {
namespace {

// POST /signup of a new person, with `invitation` as given (none when empty).
HttpResult sign_up_with(unsigned short port, const std::string& email, const std::string& nickname,
                        const std::string& invitation) {
  std::string body = R"({"signup":")" + signup_token(port, email) + R"(","nickname":")" + nickname +
                     R"(","accountKey":")" + std::string(64, 'b') + R"(")";
  if (!invitation.empty()) body += R"(,"invitation":)" + quote(invitation);
  return http_call(port, "POST", "/signup", body + "}");
}

TEST_F(RelayTest, TheSixthInvitationOfAMonthIsRefused) {
  WsClient alice = connect_device(port(), alice_laptop_);
  std::int64_t before = now_ms();
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) {
    std::string made = ok_of(alice.request(R"({"t":"invite"})"));
    std::string code = json_member_text(made, "code");
    ASSERT_FALSE(code.empty()) << made;
    EXPECT_EQ(code.find('/'), std::string::npos);
    EXPECT_EQ(json_member_text(made, "link"), relay_->base_url() + "/join/" + code);
    ids.push_back(json_member_text(made, "id"));
  }
  std::string mailed = ok_of(alice.request(R"({"t":"inviteMail","email":"carol@example.com"})"));
  ids.push_back(json_member_text(mailed, "id"));
  EXPECT_TRUE(json_has(mailed, "expires"));
  EXPECT_EQ(err_of(alice.request(R"({"t":"invite"})")), "no invitations are left this month");
  EXPECT_EQ(err_of(alice.request(R"({"t":"inviteMail","email":"dave@example.com"})")),
            "no invitations are left this month");
  // Another person's allowance is their own.
  WsClient bob = connect_device(port(), bob_desk_);
  EXPECT_TRUE(json_has(bob.request(R"({"t":"invite"})"), "ok"));

  Json list = Json::parse(ok_of(alice.request(R"({"t":"invites"})")));
  EXPECT_EQ(list.at("left").whole(), 0);
  EXPECT_EQ(list.at("perMonth").whole(), 5);
  Json invites = list.at("invites");
  ASSERT_EQ(invites.size(), 5u);
  std::int64_t first = invites[0].at("created").whole();
  EXPECT_GE(first, before);
  EXPECT_EQ(list.at("nextAt").whole(), first + 30LL * 24 * 3600 * 1000);
  for (std::size_t i = 0; i < invites.size(); ++i) {
    EXPECT_EQ(invites[i].at("id").text(), ids[i]);
    EXPECT_EQ(invites[i].at("expires").whole(), invites[i].at("created").whole() + 14LL * 24 * 3600 * 1000);
    EXPECT_TRUE(invites[i].at("usedAt").is_null());
    EXPECT_FALSE(invites[i].at("takenBack").flag());
  }

  // No mail leaves a test relay; the log names the address, the inviter and the link.
  std::ifstream log(std::filesystem::path(dir_.path()) / "mail.log");
  std::string line;
  ASSERT_TRUE(std::getline(log, line));
  EXPECT_EQ(json_member_text(line, "to"), "carol@example.com");
  EXPECT_EQ(json_member_text(line, "from"), alice_.nickname);
  EXPECT_TRUE(json_member_text(line, "link").starts_with(relay_->base_url() + "/join/"));

  // Taking back the mailed one gives no place back: its mail has gone out, and
  // mail, take back, mail again would mail strangers without end.
  ASSERT_EQ(ok_of(alice.request(R"({"t":"takeBackInvite","invite":")" + ids[4] + R"("})")), "{}");
  EXPECT_EQ(err_of(alice.request(R"({"t":"inviteMail","email":"dave@example.com"})")),
            "no invitations are left this month");
  // A link taken back unused does.
  ASSERT_EQ(ok_of(alice.request(R"({"t":"takeBackInvite","invite":")" + ids[0] + R"("})")), "{}");
  EXPECT_TRUE(json_has(alice.request(R"({"t":"inviteMail","email":"dave@example.com"})"), "ok"));
}

// Invitations that keep two seconds, on a relay that signs up only people
// with an open invitation (once Alice and Bob are in) or on one that signs
// up anyone.
class InvitationSignupTest : public RelayTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    RelayTest::SetUp();
    if (GetParam()) {
      needed_ = true;
      restart();
    }
  }
  std::vector<std::string> extra_args() override {
    std::vector<std::string> args{"--invite-keep-ms", "2000"};
    if (needed_) args.push_back("--invitation-needed");
    return args;
  }
  bool needed_ = false;
};

INSTANTIATE_TEST_SUITE_P(Relays, InvitationSignupTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Needed" : "NotNeeded"; });

// Each reason an invitation admits nobody has its own words: a relay that
// needs one refuses with them, one that does not signs up and says why the
// invitation was not used.
TEST_P(InvitationSignupTest, EachCauseHasItsOwnWords) {
  const bool needed = GetParam();
  WsClient alice = connect_device(port(), alice_laptop_);
  WsClient bob = connect_device(port(), bob_desk_);
  const std::string expired = json_member_text(ok_of(alice.request(R"({"t":"invite"})")), "code");
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  std::string good = ok_of(alice.request(R"({"t":"invite"})"));
  std::string taken = ok_of(alice.request(R"({"t":"invite"})"));
  EXPECT_EQ(
      err_of(bob.request(R"({"t":"takeBackInvite","invite":")" + json_member_text(taken, "id") + R"("})")),
      "no such invitation");
  EXPECT_EQ(
      ok_of(alice.request(R"({"t":"takeBackInvite","invite":")" + json_member_text(taken, "id") + R"("})")),
      "{}");

  struct Row {
    const char* name;
    std::string invitation;
    std::string why;  // empty: the invitation is used, or none was given
  };
  const Row rows[] = {
      {"a valid code", json_member_text(good, "code"), ""},
      {"the same code again", json_member_text(good, "code"), "this invitation was already used"},
      {"a code taken back", json_member_text(taken, "code"), "this invitation was taken back"},
      {"an expired code", expired, "this invitation has expired"},
      {"a code nobody made", std::string(32, 'f'), "that invitation is not valid"},
      // The id names the invitation in lists; it does not admit anyone.
      {"an invitation id", json_member_text(good, "id"), "that invitation is not valid"},
      {"no invitation", "", needed ? "this server needs an invitation to sign up" : ""},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    HttpResult made = sign_up_with(port(), "new" + std::to_string(n) + "@example.com",
                                   "new" + std::to_string(n) + ".100", row.invitation);
    ++n;
    if (needed && !row.why.empty()) {
      EXPECT_EQ(made.status, 403) << made.body;
      EXPECT_EQ(json_member_text(made.body, "error"), row.why);
    } else {
      EXPECT_EQ(made.status, 200) << made.body;
      EXPECT_EQ(json_member_text(made.body, "invitationNotUsed"), row.why);
      EXPECT_EQ(json_has(made.body, "invitationNotUsed"), !row.why.empty());
    }
  }

  const Json list = Json::parse(ok_of(alice.request(R"({"t":"invites"})")));
  // The one taken back unused leaves the allowance whole but for the used one
  // and the expired one, still in the window.
  EXPECT_EQ(list.at("left").whole(), 3);
  const Json invites = list.at("invites");
  ASSERT_EQ(invites.size(), 3u);
  EXPECT_FALSE(json_has(invites[0].write(), "usedBy"));
  // A time of use, at or after the invitation was made, and who signed up.
  EXPECT_GE(invites[1].at("usedAt").whole(), invites[1].at("created").whole());
  EXPECT_FALSE(invites[1].at("takenBack").flag());
  EXPECT_EQ(invites[1].at("usedByNickname").text(), "new0.100");
  EXPECT_EQ(invites[1].at("usedBy").text().size(), 32u);
  EXPECT_TRUE(invites[2].at("usedAt").is_null());
  EXPECT_TRUE(invites[2].at("takenBack").flag());
  EXPECT_EQ(
      err_of(alice.request(R"({"t":"takeBackInvite","invite":")" + json_member_text(good, "id") + R"("})")),
      "that invitation was already used");
}

// A join link opened in a browser (no protocol header) shows a page of the
// relay's own that loads nothing and says how to join, or why the code no
// longer admits anyone; the header is still needed everywhere else.
TEST_F(RelayTest, AJoinLinkInABrowserSaysHowToJoin) {
  WsClient alice = connect_device(port(), alice_laptop_);
  const std::string made = ok_of(alice.request(R"({"t":"invite"})"));
  const std::string open = json_member_text(made, "code");
  const std::string link = json_member_text(made, "link");
  const std::string server = link.substr(0, link.find("/join/"));
  const std::string used = json_member_text(ok_of(alice.request(R"({"t":"invite"})")), "code");
  const std::string taken = ok_of(alice.request(R"({"t":"invite"})"));
  ASSERT_EQ(sign_up_with(port(), "carol@example.com", "carol.100", used).status, 200);
  ASSERT_EQ(
      ok_of(alice.request(R"({"t":"takeBackInvite","invite":")" + json_member_text(taken, "id") + R"("})")),
      "{}");
  struct Row {
    const char* name;
    std::string target;
    int status;
    std::string says;
    const char* method = "GET";
  };
  const Row rows[] = {
      {"an open code", "/join/" + open, 200,
       "paste this link, or just its code <code>" + open + "</code>, into the Invitation field"},
      {"an open code names the server to choose", "/join/" + open, 200,
       "for the server <code>" + server + "</code>: on the sign-in screen, choose \"Use another server\""},
      {"a doubled slash", "//join/" + open, 200, "<code>" + open + "</code>"},
      {"no code", "/join/", 404, "This invitation is not known here"},
      {"no code nor slash", "/join", 404, "This invitation is not known here"},
      {"an unknown code after a doubled slash", "//join/x", 404, "This invitation is not known here"},
      {"an open code with a trailing slash", "/join/" + open + "/", 200, "<code>" + open + "</code>"},
      {"a used code", "/join/" + used, 410, "This invitation was already used"},
      {"a code taken back", "/join/" + json_member_text(taken, "code"), 410,
       "This invitation was taken back"},
      {"an unknown code", "/join/" + std::string(32, 'f'), 404, "This invitation is not known here"},
      // What the link holds is written back as text, never as markup.
      {"markup in the link", "/join/%3Cb%3E<i>\"x'", 404, "This invitation is not known here"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    HttpResult page = http_call(port(), row.method, row.target, "", "", false);
    EXPECT_EQ(page.status, row.status);
    EXPECT_EQ(page.content_type_options, "nosniff");
    EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
    EXPECT_NE(page.body.find(row.says), std::string::npos) << page.body;
    EXPECT_EQ(page.body.find("<i>"), std::string::npos);
    EXPECT_EQ(page.body.find("src="), std::string::npos);
    EXPECT_EQ(page.body.find("href="), std::string::npos);
    EXPECT_TRUE(page.content_security_policy.starts_with("default-src 'none'; style-src 'sha256-"))
        << page.content_security_policy;
  }
  // A HEAD answers as the GET does, with the GET's length and no body.
  const HttpResult get = http_call(port(), "GET", "/join/" + open, "", "", false);
  const HttpResult head = http_call(port(), "HEAD", "/join/" + open, "", "", false);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.content_type, "text/html; charset=utf-8");
  EXPECT_EQ(head.content_length, std::to_string(get.body.size()));
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.content_type_options, "nosniff");
  EXPECT_EQ(http_call(port(), "HEAD", "/join/" + std::string(32, 'f'), "", "", false).status, 404);
  HttpResult no_header = http_call(port(), "POST", "/signup", "{}", "", false);
  EXPECT_EQ(no_header.status, 426);
  EXPECT_EQ(json_member_text(no_header.body, "error"), "the nolvane-protocol header is missing");
}

TEST_F(RelayTest, ADeletedAccountsInvitationsAdmitNobody) {
  std::string code;
  {
    WsClient bob = connect_device(port(), bob_desk_);
    code = json_member_text(ok_of(bob.request(R"({"t":"invite"})")), "code");
  }
  ASSERT_EQ(http_call(port(), "POST", "/account/delete", "", "Bearer " + bob_.session).status, 200);
  HttpResult made = sign_up_with(port(), "after@example.com", "after.100", code);
  EXPECT_EQ(made.status, 200);
  EXPECT_EQ(json_member_text(made.body, "invitationNotUsed"), "that invitation is not valid");
}

TEST_F(RelayTest, ReportsUpToTheirLimitAreKept) {
  WsClient alice = connect_device(port(), alice_laptop_);
  std::string at_limit = alice.request(R"({"t":"report","text":)" + quote(std::string(20'000, 'r')) + "}");
  EXPECT_FALSE(json_member_text(ok_of(at_limit), "id").empty()) << at_limit;
  EXPECT_EQ(err_of(alice.request(R"({"t":"report","text":)" + quote(std::string(20'001, 'r')) + "}")),
            "the report is too large");
}

class ShortInvitationsTest : public RelayTest {
 protected:
  std::vector<std::string> extra_args() override {
    return {"--invite-keep-ms", "700", "--invite-window-ms", "700"};
  }
};

TEST_F(ShortInvitationsTest, AnExpiredInvitationAdmitsNobodyAndTheAllowanceComesBack) {
  WsClient alice = connect_device(port(), alice_laptop_);
  std::string code;
  for (int i = 0; i < 5; ++i) code = json_member_text(ok_of(alice.request(R"({"t":"invite"})")), "code");
  EXPECT_EQ(err_of(alice.request(R"({"t":"invite"})")), "no invitations are left this month");
  std::this_thread::sleep_for(std::chrono::milliseconds(900));
  HttpResult late = sign_up_with(port(), "late@example.com", "late.100", code);
  EXPECT_EQ(late.status, 200);
  EXPECT_EQ(json_member_text(late.body, "invitationNotUsed"), "this invitation has expired");
  HttpResult page = http_call(port(), "GET", "/join/" + code, "", "", false);
  EXPECT_EQ(page.status, 410);
  EXPECT_NE(page.body.find("This invitation has expired"), std::string::npos) << page.body;
  Json list = Json::parse(ok_of(alice.request(R"({"t":"invites"})")));
  EXPECT_EQ(list.at("left").whole(), 5);
  EXPECT_FALSE(list.contains("nextAt"));
  EXPECT_TRUE(json_has(alice.request(R"({"t":"invite"})"), "ok"));
}

TEST_F(RelayTest, InvitationsAndReportsAreForDevices) {
  // An agent of Alice's, published by her laptop.
  auto key = crypto::ed25519_from_seed(Bytes(32, 7));
  std::string agent = alice_.person + "/agent.0123456789ab.laptop-a1b2c3";
  WsClient alice = connect_device(port(), alice_laptop_);
  ASSERT_EQ(ok_of(alice.request(R"({"t":"publishDevice","identity":")" + agent + R"(","signatureKey":")" +
                                hex_encode(key.public_key) + R"(","vouch":")" +
                                hex_encode(agent_vouch(alice_, agent, key.public_key)) + R"("})")),
            "{}");
  WsClient bot = connect_device(port(), TestDevice{agent, key.copy()});
  for (std::string t :
       {"invites", "invite", "inviteMail", "takeBackInvite", "report", "blobStart", "blobGet"}) {
    SCOPED_TRACE(t);
    EXPECT_EQ(err_of(bot.request(R"({"t":")" + t + R"("})")), "an agent identity may not use " + t);
  }
}

}  // namespace
}  // namespace nolvane::relay::testing

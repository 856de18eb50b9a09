// Answer drafts across A's two computers against a real nolvane-relay: A1
// and A2 each run from a test shell's app state holding its client, through
// a proxy of its own; X, A's agent, sits in Garden with both. The drafts are
// put on the relay the way an agent's computer writes them (sealed as person
// data, "putDraft"), here by A's third computer A3.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <set>
#include <string>

#include "app/answering/drafts_pass.h"
#include "app/answering/status.h"
#include "app/errors/error_path.h"
#include "app/errors/wiring.h"
#include "app/report_hook.h"
#include "app/testing/scoped_env.h"
#include "app/testing/shell_harness.h"
#include "base/encoding.h"
#include "core/agent/record.h"
#include "core/agent/store_readers.h"
#include "core/answering/records.h"
#include "core/files/keep_times.h"
#include "core/net/answer.h"
#include "core/net/store_adapter.h"
#include "core/store/identity.h"
#include "core/store/profiles.h"
#include "core/sync/sync_pass.h"
#include "tests/relay_driver.h"
#include "tests/rewrite_proxy.h"
#include "tests/three_devices.h"

namespace nolvane::e2e {
namespace {

using app::testing::object_of;
using app::testing::ShellHarness;
using core::answering::Draft;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A failed command gives its error behind "error: ", so a test compares success and failure alike
// as one string.
std::string text_of_result(const app::CommandResult& result) {
  return result ? result->text() : "error: " + result.error();
}

// The relay's answer frame with its payload replaced.
std::string answer_with_ok(const json::Value& answer, json::Value ok) {
  // The id is copied from the relay's real answer, so the client can still match the changed frame
  // to the request it is waiting on. The answer must therefore carry an id.
  json::Value out;
  out.set("t", "re");
  out.set("id", *answer.find("id"));
  out.set("ok", std::move(ok));
  return json::write(out);
}

// Runs each test with A1's and A2's clients living inside app shells, each behind its own proxy,
// while A3 stays a plain member that only puts drafts. Tests act through put_draft, drafts_pass
// and send, then look at the shell's list, its store, its events and what its proxy saw.
class DraftsLive : public ::testing::Test {
 protected:
  DraftsLive() : world_({"--posting-window-ms", "1000"}) {}

  // The order matters: room, key packages, adding and A3 all work on the members' own clients, and
  // hand_over moves A1's and A2's clients into the shells, so it comes last.
  void SetUp() override {
    app::connect_error_path(*a2_.state, app::process_error_path(), app::process_kept_errors());
    app::process_error_path().set_event_sink(&reports_);
    Member& a1 = world_.a1_;
    Member& a2 = world_.a2_;
    world_.open_room(a1, kGarden, "Garden");
    fs::create_directories(world_.folder() / "x");
    x_ = std::make_unique<Member>(
        new_agent(world_.server(), world_.folder() / "x", "x", a1, kAgent, "desk-a1b2c3"));
    // Adding a device to a room uses up one of its key packages, so A2 and X publish theirs before
    // A1 adds them.
    publish_key_packages(a2, 2);
    publish_key_packages(*x_, 2);
    world_.add(a1, kGarden, {&a2, x_.get()});
    core::agent::AgentRecord record;
    record.id = std::string(kAgent);
    record.name = "X";
    record.created = now_of(a1);
    // X's record travels as one of A's synced settings. A2 needs it to call the agent "X" in its
    // notices and in its list.
    put_synced_setting(a1, std::string(core::agent::kAgentRecordPrefix) + std::string(kAgent),
                       core::agent::agent_record_to_json(record));
    // Joining and the record reach A2 separately, so both are awaited; a test that began earlier
    // could find A2 outside Garden or without the agent's name.
    world_.pass_until(
        {&a1, &a2},
        [&] {
          auto read = core::agent::read_agent_record(a2.store(), kAgent);
          return world_.joined(a2, kGarden) && read && *read;
        },
        "A2 in Garden with X's record");
    fs::create_directories(world_.folder() / "a3");
    a3_ =
        std::make_unique<Member>(new_device(world_.server(), world_.folder() / "a3", "a3", a1, "a3-c4d5e6"));
    hand_over(a1, a1_, a1_proxy_);
    hand_over(a2, a2_, a2_proxy_);
  }
  // The error path and the hooks belong to the process, not to the fixture. They are cleared
  // first, so nothing reports into reports_ once this fixture is gone.
  void TearDown() override {
    app::process_error_path().set_event_sink(nullptr);
    app::hook::set_report_error({});
    app::hook::set_readable_error_text({});
    // Each client goes back to its member, whose store folder it uses.
    give_back(world_.a1_, a1_);
    give_back(world_.a2_, a2_);
  }

  // Points the member at its proxy first and only then moves the client into the shell's state.
  // The two flags are set by hand because the shell did not connect or publish the device itself.
  // Afterwards the member's client is moved from, and the device is reached through the shell
  // until give_back.
  void hand_over(Member& m, ShellHarness& shell, std::unique_ptr<RewriteProxy>& proxy) {
    proxy = std::make_unique<RewriteProxy>(world_.relay().port());
    world_.speak_through(m, proxy->address());
    app::CoreLock lock = app::lock_app_state(*shell.state->core());
    lock->device.emplace(std::move(*m.client));
    lock->server = world_.server();
    lock->connection_up = true;
    lock->device_published = true;
  }
  // Does nothing to the member when the shell holds no client, as when SetUp stopped before
  // hand_over.
  static void give_back(Member& m, ShellHarness& shell) {
    app::CoreLock lock = app::lock_app_state(*shell.state->core());
    if (lock->device) *m.client = std::move(*lock->device);
    lock->device.reset();
  }

  // A draft of X in Garden, as X's computer writes it.
  Draft draft_of(std::string id, std::string text, std::vector<core::agent::DraftFile> files = {}) {
    Draft d;
    d.id = std::move(id);
    d.agent = std::string(kAgent);
    d.room = std::string(kGarden);
    d.text = std::move(text);
    d.files = std::move(files);
    d.why = "review";
    // The growing counter keeps two drafts made in the same millisecond apart: the first gets now
    // + 1, the second now + 2. The newest-first order of the list is then fixed.
    d.at = now_of(*a3_) + static_cast<std::int64_t>(++drafts_put_);
    return d;
  }
  // Seals the draft as A's person data and puts it on the relay; its version.
  std::uint64_t put_draft(const Draft& d) {
    // Fails by throwing, as a fatal gtest assertion cannot be used in a function that returns a
    // value. Sealing, the request itself and an error answered by the relay are told apart by
    // their texts.
    auto sealed = core::store::seal_person_data(a3_->store(), core::answering::draft_value(d));
    if (!sealed) throw std::runtime_error("sealing a draft: " + sealed.error().message());
    json::Value body;
    body.set("draft", d.id);
    body.set("body", base64_encode(*sealed));
    auto answer = a3_->client->request("putDraft", std::move(body));
    if (!answer) throw std::runtime_error("putDraft: " + answer.error().to_string());
    auto payload = std::move(*answer).ok_payload();
    if (!payload) throw std::runtime_error("putDraft: " + payload.error().to_string());
    return *core::net::answer_whole_number(*payload, "version");
  }

  static app::CoreState& state_of(ShellHarness& shell) { return shell.state->core()->state; }
  // Needs a client in the shell, so it works only between hand_over and give_back.
  static core::store::Store& store_of(ShellHarness& shell) {
    return *core::net::store_of(*state_of(shell).device, "the test").value();
  }
  static void drafts_pass(ShellHarness& shell) { app::answering::keep_answer_drafts(*shell.handle); }
  static void sync(ShellHarness& shell) {
    app::CoreLock lock = app::lock_app_state(*shell.state->core());
    if (auto report = core::net::sync_pass(*lock->device); !report)
      throw std::runtime_error("sync: " + report.error().to_string());
  }
  static bool listed(ShellHarness& shell, std::string_view id) {
    return app::lock_app_state(*shell.state->core())->open_drafts.contains(std::string(id));
  }
  // Two layers can fail: no result within 120 seconds gives "no answer", while a command that did
  // answer with an error gives its text.
  static std::string call(ShellHarness& shell, std::string_view name, const json::Value& args) {
    auto result = shell.call(name, args, 120s);
    return result ? text_of_result(*result) : "no answer";
  }
  // The defaults send the draft as the agent wrote it: the text counts only with edited set, and
  // confirmed is the user's yes to a warning.
  static std::string send(ShellHarness& shell, std::string_view id, std::string_view text = "",
                          bool edited = false, bool confirmed = false) {
    return call(shell, "send_draft",
                object_of({{"id", id}, {"text", text}, {"edited", edited}, {"confirmed", confirmed}}));
  }
  // Takes the core lock for the count. The one test that already holds the lock queries the
  // connection directly instead.
  static std::int64_t rows(ShellHarness& shell, std::string_view sql, core::store::Params params = {}) {
    app::CoreLock lock = app::lock_app_state(*shell.state->core());
    return core::store::testing::count(store_of(shell).connection(), sql, params);
  }
  // X's answers in Garden as the shell's store holds them.
  static std::int64_t answers_of_x(ShellHarness& shell) {
    // Counts every agent's messages in the room, which comes to X's because X is the only agent
    // the fixture adds.
    return rows(shell, "SELECT count(*) FROM messages WHERE room = ?1 AND author_kind = 'agent'",
                {std::string(kGarden)});
  }
  // Event payloads are JSON, so a reported text comes back with its quotation marks, and expected
  // values must include them.
  std::vector<std::string> reported(std::string_view part) {
    std::vector<std::string> out;
    for (const std::string& text : reports_.payloads("error")) {
      if (text.find(part) != std::string::npos) out.push_back(text);
    }
    return out;
  }

  // Members are destroyed in reverse order: the shells go first, then the proxies, and world_
  // last, since it holds the relay, the folders and the clients given back.
  ThreeDevices world_;
  std::unique_ptr<Member> x_;
  std::unique_ptr<Member> a3_;
  std::unique_ptr<RewriteProxy> a1_proxy_, a2_proxy_;
  platform::testing::RecordingEventSink reports_;
  std::size_t drafts_put_ = 0;
  ShellHarness a1_, a2_;
};

// The first pass is the baseline: what it finds was there before the run, so it fills the list and
// tells the window, but shows no notice. Later passes notify by draft id, not by version.
TEST_F(DraftsLive, OnlyDraftsNewAfterTheFirstPassNotify) {
  put_draft(draft_of("d-one", "first"));
  drafts_pass(a2_);
  EXPECT_TRUE(listed(a2_, "d-one"));
  EXPECT_TRUE(state_of(a2_).drafts_kept);
  EXPECT_TRUE(a2_.notifier.shown().empty()) << "the first pass of a run notifies nothing";
  EXPECT_EQ(a2_.events.payloads("changed").size(), 1u);

  put_draft(draft_of("d-two", "second"));
  drafts_pass(a2_);
  ASSERT_EQ(a2_.notifier.shown().size(), 1u);
  EXPECT_EQ(a2_.notifier.shown()[0].body, "X's draft is ready in Garden");

  // Putting the same id again replaces the draft under a new version. The pass must take over the
  // text and the version without a second notice.
  const std::uint64_t version = put_draft(draft_of("d-two", "second, again"));
  drafts_pass(a2_);
  EXPECT_EQ(a2_.notifier.shown().size(), 1u) << "a new version of a known draft";
  EXPECT_EQ(state_of(a2_).open_drafts.at("d-two").text, "second, again");
  EXPECT_EQ(state_of(a2_).drafts_version, version);
  // The count is taken before an idle pass and compared after it, so a pass that announced
  // "changed" without a change would show.
  const std::size_t told = a2_.events.payloads("changed").size();
  drafts_pass(a2_);
  EXPECT_EQ(a2_.events.payloads("changed").size(), told) << "a pass that changes nothing stays quiet";

  // The list, newest first.
  const std::string list = call(a2_, "drafts", object_of({}));
  // d-two was put last and has the later time, so it must stand earlier in the JSON text.
  EXPECT_LT(list.find("\"id\":\"d-two\""), list.find("\"id\":\"d-one\"")) << list;
  EXPECT_NE(list.find("\"agentName\":\"X\",\"room\":\"garden\",\"roomName\":\"Garden\""), std::string::npos)
      << list;
  EXPECT_NE(list.find("\"agentInRoom\":true"), std::string::npos) << list;
}

// Follows one draft from A2's send to A1's list, then the checks an edited text goes through
// before it may leave.
TEST_F(DraftsLive, ASentDraftIsPostedReviewedWithItsFilesAndLeavesBothLists) {
  put_draft(draft_of("d-files", "the answer", {{"notes.md", "# notes"}, {"plan.txt", "step one"}}));
  drafts_pass(a1_);
  drafts_pass(a2_);
  ASSERT_TRUE(listed(a1_, "d-files"));
  ASSERT_TRUE(listed(a2_, "d-files"));

  EXPECT_EQ(send(a2_, "d-files"), R"({"outcome":"sent","warnings":[]})");
  EXPECT_FALSE(listed(a2_, "d-files"));
  // One fileStart for each of the draft's two files.
  EXPECT_EQ(a2_proxy_->requests_of("fileStart").size(), 2u);
  // The link from draft to post is how a test learns the id the post went out under.
  const auto post = core::store::own_post_of_draft(store_of(a2_), "d-files").value();
  ASSERT_TRUE(post);
  EXPECT_EQ(rows(a2_,
                 "SELECT count(*) FROM messages WHERE id = ?1 AND author_kind = 'agent' AND text = "
                 "'the answer' AND review = 'reviewed'",
                 {*post}),
            1);
  // plan.txt is recorded as text/markdown as well, which is why the count is 2 and not 1.
  EXPECT_EQ(rows(a2_, "SELECT count(*) FROM message_files WHERE message_id = ?1 AND mime = 'text/markdown'",
                 {*post}),
            2);
  // Kept words exist only to finish a send that was cut short, so a finished send must leave none.
  EXPECT_EQ(rows(a2_, "SELECT count(*) FROM kept_drafts"), 0);

  // A1 did not send anything. It drops the draft and learns how it ended from what the relay tells
  // its next pass.
  drafts_pass(a1_);
  EXPECT_FALSE(listed(a1_, "d-files"));
  app::answering::AnswerRequestStatus status;
  status.draft = "d-files";
  EXPECT_EQ(app::answering::draft_outcome_words(
                status, "X", app::answering::draft_finish(store_of(a1_), "d-files").value())
                .words,
            "X's draft was sent");

  // An edit with an e-mail address asks first and sends nothing.
  put_draft(draft_of("d-edit", "plain"));
  drafts_pass(a2_);
  // Compared further down, to show that neither the question nor the refusal let a post out.
  const std::size_t sends = a2_proxy_->requests_of("send").size();
  EXPECT_EQ(send(a2_, "d-edit", "write to anna.berg@bergmail.de", true, false),
            R"({"outcome":"confirm","warnings":["an email address"]})");
  EXPECT_TRUE(listed(a2_, "d-edit"));
  // Too long is refused before anything is kept or sent, confirmed or not.
  EXPECT_EQ(send(a2_, "d-edit", std::string(100'001, 'a'), true, true),
            "error: the answer could not be sent: the answer is too long: at most 100000 characters");
  EXPECT_EQ(rows(a2_, "SELECT count(*) FROM kept_drafts"), 0);
  // The single deletion is that of d-files: asking and refusing both happen before the relay is
  // told anything about d-edit.
  EXPECT_EQ(a2_proxy_->requests_of("deleteDraft").size(), 1u);
  EXPECT_EQ(a2_proxy_->requests_of("send").size(), sends);
  EXPECT_EQ(send(a2_, "d-edit", "write to anna.berg@bergmail.de", true, true),
            R"({"outcome":"sent","warnings":[]})");
  const auto edited = core::store::own_post_of_draft(store_of(a2_), "d-edit").value();
  ASSERT_TRUE(edited);
  EXPECT_EQ(rows(a2_,
                 "SELECT count(*) FROM messages WHERE id = ?1 AND text = 'write to anna.berg@bergmail.de' "
                 "AND review = 'edited'",
                 {*edited}),
            1);
}

// Both computers list the draft and send it without waiting for each other. The relay settles who
// was first, and the other must hear "handled" and post nothing.
TEST_F(DraftsLive, TwoComputersSendingAtOnceMakeOnePost) {
  put_draft(draft_of("d-race", "only once"));
  drafts_pass(a1_);
  drafts_pass(a2_);
  const auto start = [](ShellHarness& shell) {
    // Shared with the callback, because the command may answer after start has returned.
    auto promise = std::make_shared<std::promise<std::string>>();
    auto answer = promise->get_future();
    app::dispatch(*shell.handle, "send_draft",
                  object_of({{"id", "d-race"}, {"text", ""}, {"edited", false}, {"confirmed", false}}),
                  [promise](app::CommandResult result) { promise->set_value(text_of_result(result)); });
    return answer;
  };
  auto one = start(a1_);
  auto two = start(a2_);
  ASSERT_EQ(one.wait_for(120s), std::future_status::ready);
  ASSERT_EQ(two.wait_for(120s), std::future_status::ready);
  std::vector<std::string> outcomes{one.get(), two.get()};
  // Either computer may win, so the outcomes are sorted; "handled" comes before "sent".
  std::ranges::sort(outcomes);
  EXPECT_EQ(outcomes, (std::vector<std::string>{R"({"outcome":"handled","warnings":[]})",
                                                R"({"outcome":"sent","warnings":[]})"}));
  // Each store must hold what the other computer posted before the count means anything: a second
  // post made by either one would give 2.
  sync(a1_);
  sync(a2_);
  EXPECT_EQ(answers_of_x(a1_), 1);
  EXPECT_EQ(answers_of_x(a2_), 1);
  // The loser must not keep words either, or a later pass of its own would post them.
  EXPECT_EQ(rows(a1_, "SELECT count(*) FROM kept_drafts") + rows(a2_, "SELECT count(*) FROM kept_drafts"), 0);
}

// Two ways a post can fail after the draft is gone from the relay: a cut upload, which the next
// pass finishes alone, and a refused post, which goes back to the user.
TEST_F(DraftsLive, KeptWordsArePostedLaterUnderTheSamePostId) {
  put_draft(draft_of("d-cut", "survives", {{"notes.md", "# kept"}}));
  drafts_pass(a2_);
  // The first upload after the relay was told is cut off.
  bool cut = false;
  // Only the first PUT to /files/ gets the 503; returning nothing lets later uploads through to
  // the relay, so the next pass can succeed.
  a2_proxy_->set_http_stand_in([&](const std::string& line) -> std::optional<RewriteProxy::HttpAnswer> {
    if (cut || line.rfind("PUT /files/", 0) != 0) return std::nullopt;
    cut = true;
    return RewriteProxy::HttpAnswer{503, "resting"};
  });
  // Only the beginning is compared, as the rest is the upload's own error text.
  const std::string failed = send(a2_, "d-cut");
  EXPECT_EQ(failed.rfind("error: the answer could not be sent: the reviewed answer could not be posted: ", 0),
            0u)
      << failed;
  // The post id is already fixed and stored with the kept words before anything is posted. That is
  // what lets a later try reuse it instead of making a second post.
  const auto post = core::store::own_post_of_draft(store_of(a2_), "d-cut").value();
  ASSERT_TRUE(post);
  EXPECT_EQ(rows(a2_, "SELECT count(*) FROM kept_drafts WHERE post = ?1", {*post}), 1);
  EXPECT_EQ(answers_of_x(a2_), 0);

  drafts_pass(a2_);
  EXPECT_TRUE(cut);
  EXPECT_EQ(rows(a2_, "SELECT count(*) FROM messages WHERE id = ?1 AND author_kind = 'agent'", {*post}), 1);
  EXPECT_EQ(rows(a2_, "SELECT count(*) FROM kept_drafts"), 0);
  EXPECT_FALSE(listed(a2_, "d-cut"));
  EXPECT_EQ(a2_proxy_->requests_of("deleteDraft").size(), 1u) << "the relay is told once";

  // A post the room refuses comes back for review on every pass.
  put_draft(draft_of("d-refused", "not here"));
  drafts_pass(a2_);
  // The relay refuses the post itself: it gets no bytes.
  a2_proxy_->set_request_rule([](const json::Value& request) -> std::optional<std::string> {
    if (request_op(request) != "send") return std::nullopt;
    json::Value emptied = request;
    emptied.set("bytes", "");
    return json::write(emptied);
  });
  const std::string refused = send(a2_, "d-refused");
  EXPECT_EQ(refused,
            "error: the answer could not be sent: the reviewed answer could not be posted: the server "
            "refused: malformed");
  // The rule is gone before the passes run, so the post could now succeed. It must still wait in
  // the list for the user instead of going out by itself.
  a2_proxy_->set_request_rule(nullptr);
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    {
      // As after a restart: nothing listed, the relay read from the start.
      app::CoreLock lock = app::lock_app_state(*a2_.state->core());
      // The relay no longer offers this draft, so after the reset it can be listed again only from
      // what A2's own store kept.
      lock->open_drafts.clear();
      lock->drafts_version = 0;
    }
    drafts_pass(a2_);
    EXPECT_TRUE(listed(a2_, "d-refused"));
  }
  // Sent again, the failed post goes out under its own id.
  const auto again = core::store::own_post_of_draft(store_of(a2_), "d-refused").value();
  ASSERT_TRUE(again);
  EXPECT_EQ(send(a2_, "d-refused"), R"({"outcome":"sent","warnings":[]})");
  // A1 gets the message by syncing, so finding exactly one under the id shows that the second try
  // reached the room and did not double.
  sync(a1_);
  EXPECT_EQ(rows(a1_, "SELECT count(*) FROM messages WHERE id = ?1", {*again}), 1);
}

// After a lost answer A2 cannot know whether its deletion counted, so it must not post yet. Three
// ways lead out of this: the next pass, sending again and discarding. Each must end in exactly one
// post.
TEST_F(DraftsLive, ADraftWhoseDeletionAnswerIsLostIsPostedOnce) {
  // The relay applies the first deleteDraft of each draft; its answer is lost.
  std::set<std::string> lost;
  a2_proxy_->set_rule(
      [&](const json::Value& request, const json::Value& answer) -> std::optional<std::string> {
        if (request_op(request) != "deleteDraft") return std::nullopt;
        const json::Value* draft = request.find("draft");
        // insert succeeds only the first time an id is seen, so each draft loses one answer, and a
        // repeated deleteDraft gets the relay's real one.
        if (!draft || !draft->if_string() || !lost.insert(*draft->if_string()).second) return std::nullopt;
        json::Value out;
        out.set("t", "re");
        out.set("id", *answer.find("id"));
        out.set("err", "the answer went astray");
        return json::write(out);
      });
  // Counts by text and not by id, so a second post under another id would be noticed too.
  const auto posts_of = [&](ShellHarness& shell, std::string_view text) {
    return rows(shell,
                "SELECT count(*) FROM messages WHERE room = ?1 AND author_kind = 'agent' AND text = ?2",
                {std::string(kGarden), std::string(text)});
  };
  const std::string lost_answer =
      "error: the answer could not be sent: the server refused: the answer went astray";

  // Finished by the next drafts pass.
  put_draft(draft_of("d-pass", "found by the pass"));
  drafts_pass(a2_);
  EXPECT_EQ(send(a2_, "d-pass"), lost_answer);
  EXPECT_EQ(posts_of(a2_, "found by the pass"), 0);
  // The pass reads that the draft was deleted in favour of the post id A2 had kept, so the kept
  // words may now go out.
  drafts_pass(a2_);
  EXPECT_FALSE(listed(a2_, "d-pass"));
  EXPECT_EQ(rows(a2_, "SELECT count(*) FROM kept_drafts"), 0);

  // Finished by sending again: the same post id, the tombstone read.
  put_draft(draft_of("d-again", "found by the retry"));
  drafts_pass(a2_);
  EXPECT_EQ(send(a2_, "d-again"), lost_answer);
  // Read before the retry and compared after it: a retry that drew a new id could not recognise
  // its own earlier deletion.
  const auto kept = core::store::kept_post_of_draft(store_of(a2_), "d-again").value();
  ASSERT_TRUE(kept);
  EXPECT_EQ(send(a2_, "d-again"), R"({"outcome":"sent","warnings":[]})");
  EXPECT_EQ(core::store::own_post_of_draft(store_of(a2_), "d-again").value(), kept);
  EXPECT_FALSE(listed(a2_, "d-again"));
  drafts_pass(a2_);
  // One request for d-pass and two for d-again. The passes finish from what they read and ask for
  // no deletion themselves.
  EXPECT_EQ(a2_proxy_->requests_of("deleteDraft").size(), 3u);

  // Discarded after the lost answer: the relay's record names the kept post,
  // so the send stood and the kept words go out once.
  put_draft(draft_of("d-toss", "found by the discard"));
  drafts_pass(a1_);
  drafts_pass(a2_);
  // The words kept are the edited ones, so these, and not the draft's own text, must appear when
  // the discard finishes the send.
  EXPECT_EQ(send(a2_, "d-toss", "edited before the discard", true, false), lost_answer);
  // The outcome is "sent" and not null, so the user learns that the discard came too late.
  EXPECT_EQ(call(a2_, "discard_draft", object_of({{"id", "d-toss"}})), R"({"outcome":"sent","warnings":[]})");
  EXPECT_FALSE(listed(a2_, "d-toss"));
  EXPECT_EQ(rows(a2_, "SELECT count(*) FROM kept_drafts"), 0);
  EXPECT_EQ(call(a2_, "discard_draft", object_of({{"id", "d-toss"}})), "null") << "posted once";
  drafts_pass(a1_);
  EXPECT_FALSE(listed(a1_, "d-toss"));

  sync(a1_);
  sync(a2_);
  for (ShellHarness* shell : {&a1_, &a2_}) {
    EXPECT_EQ(posts_of(*shell, "found by the pass"), 1);
    EXPECT_EQ(posts_of(*shell, "found by the retry"), 1);
    EXPECT_EQ(posts_of(*shell, "edited before the discard"), 1);
    // A1 sent nothing, yet its store must also know that d-toss ended with a post and was not
    // discarded.
    EXPECT_EQ(app::answering::draft_finish(store_of(*shell), "d-toss").value(),
              app::answering::DraftFinish::with_post);
  }
}

// Discarding on two computers, ids refused locally, and three kinds of odd relay answers, each of
// which must leave the list and the read version in a sound state.
TEST_F(DraftsLive, DiscardsAndBadTombstones) {
  put_draft(draft_of("d-toss", "unwanted"));
  drafts_pass(a1_);
  drafts_pass(a2_);
  EXPECT_EQ(call(a2_, "discard_draft", object_of({{"id", "d-toss"}})), "null");
  // An own link without a post is how the store records that this computer discarded the draft.
  EXPECT_EQ(rows(a2_, "SELECT count(*) FROM draft_links WHERE draft = 'd-toss' AND own = 1 AND post IS NULL"),
            1);
  EXPECT_FALSE(listed(a2_, "d-toss"));
  // A1 still lists it: the relay answers deleted false, and A1 makes no
  // link of its own (its client may have noted A2's tombstone meanwhile).
  EXPECT_EQ(call(a1_, "discard_draft", object_of({{"id", "d-toss"}})), "null");
  EXPECT_EQ(rows(a1_, "SELECT count(*) FROM draft_links WHERE draft = 'd-toss' AND own = 1"), 0);
  EXPECT_FALSE(listed(a1_, "d-toss"));

  // The refusals before anything is sent.
  const std::size_t asked = a2_proxy_->requests_of("deleteDraft").size();
  const std::string refusal = "error: the draft could not be discarded: refused: the draft id is not valid: ";
  const struct {
    const char* name;
    std::string id;
    std::string reason;
  } bad[] = {
      {"empty", "", "must be 1 to 64 characters"},
      {"a slash", "d/one",
       "may only hold letters, digits, '.', '-' and '_', and must start with a letter or digit"},
      {"65 characters", std::string(65, 'd'), "must be 1 to 64 characters"},
  };
  for (const auto& row : bad) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(call(a2_, "discard_draft", object_of({{"id", row.id}})), refusal + row.reason);
  }
  EXPECT_EQ(a2_proxy_->requests_of("deleteDraft").size(), asked);

  // An answer without deleted changes nothing here.
  put_draft(draft_of("d-unsure", "kept listed"));
  drafts_pass(a2_);
  a2_proxy_->set_rule(
      [](const json::Value& request, const json::Value& answer) -> std::optional<std::string> {
        if (request_op(request) != "deleteDraft") return std::nullopt;
        // The relay has really deleted the draft; only its answer is emptied. Without "deleted",
        // A2 cannot tell whether it was the one to end the draft, so it keeps it listed and makes
        // no link.
        return answer_with_ok(answer, json::Object{});
      });
  EXPECT_EQ(
      call(a2_, "discard_draft", object_of({{"id", "d-unsure"}})),
      "error: the draft could not be discarded: the server sent something unexpected: a deleteDraft answer "
      "has no deleted");
  a2_proxy_->set_rule(nullptr);
  EXPECT_TRUE(listed(a2_, "d-unsure"));
  EXPECT_EQ(rows(a2_, "SELECT count(*) FROM draft_links WHERE draft = 'd-unsure' AND own = 1"), 0);

  // A tombstone both posted and discarded is reported once and skipped; the
  // rest of the page applies and the version moves on.
  put_draft(draft_of("d-kept", "still here"));
  a2_proxy_->set_rule(
      [](const json::Value& request, const json::Value& answer) -> std::optional<std::string> {
        if (request_op(request) != "drafts") return std::nullopt;
        json::Value ok = *answer.find("ok");
        // page refers into ok, so its elements are copied into drafts before ok.set replaces the
        // array.
        const json::Array& page = *ok.find("drafts")->if_array();
        if (page.empty()) return std::nullopt;
        json::Value bad_tombstone;
        bad_tombstone.set("draft", "d-bad");
        // Uses the version of the page's last element, so the added tombstone does not push the
        // version past what the relay sent.
        bad_tombstone.set("version", *page.back().find("version"));
        bad_tombstone.set("gone", true);
        bad_tombstone.set("posted", "0123456789abcdef0123456789abcdef");
        bad_tombstone.set("discarded", true);
        json::Array drafts{bad_tombstone};
        // The bad tombstone stands first, so d-kept being listed shows that the pass went on after
        // skipping it.
        for (const json::Value& element : page) drafts.push_back(element);
        ok.set("drafts", json::Value(std::move(drafts)));
        return answer_with_ok(answer, std::move(ok));
      });
  drafts_pass(a2_);
  const std::uint64_t version = state_of(a2_).drafts_version;
  // This pass asks from the new version and gets an empty page, which the rule leaves alone. Had
  // the version stayed behind, the same page and its bad tombstone would have come again.
  drafts_pass(a2_);
  EXPECT_EQ(reported("d-bad"),
            std::vector<std::string>{
                "\"draft d-bad is unreadable: a drafts tombstone is both posted and discarded\""});
  EXPECT_TRUE(listed(a2_, "d-kept"));
  EXPECT_EQ(state_of(a2_).drafts_version, version);

  // A page that says more without moving on applies nothing.
  put_draft(draft_of("d-never", "not read"));
  a2_proxy_->set_rule(
      [](const json::Value& request, const json::Value& answer) -> std::optional<std::string> {
        if (request_op(request) != "drafts") return std::nullopt;
        json::Value ok;
        ok.set("drafts", json::Value(json::Array{}));
        // An empty page that promises more would have a client asking for the same page forever,
        // so the pass must stop and report it.
        ok.set("more", true);
        return answer_with_ok(answer, std::move(ok));
      });
  drafts_pass(a2_);
  EXPECT_EQ(
      reported("did not move on"),
      std::vector<std::string>{"\"the drafts could not be read: the server sent something unexpected: a "
                               "drafts page said more but did not move on\""});
  // The version must stay where it was, so that d-never can still be read once the relay answers
  // properly.
  EXPECT_EQ(state_of(a2_).drafts_version, version);
  EXPECT_FALSE(listed(a2_, "d-never"));
  a2_proxy_->set_rule(nullptr);
}

// A rename does not work across file systems, so files prepared under TMPDIR cannot simply be
// moved into the profile. The test checks that they arrive there and that nothing is left behind.
TEST_F(DraftsLive, UploadsWithATemporaryFolderOnAnotherFileSystemLeaveItEmpty) {
  const fs::path shm = "/dev/shm";
  struct stat profile_fs{};
  struct stat shm_fs{};
  ASSERT_EQ(::stat(shm.c_str(), &shm_fs), 0) << "/dev/shm is missing";
  ASSERT_EQ(::stat(a2_.state->profile().c_str(), &profile_fs), 0);
  // On one shared file system a plain rename would work and the test would show nothing.
  if (profile_fs.st_dev == shm_fs.st_dev) GTEST_SKIP() << "/dev/shm is the profile's own file system here";
  // The process id keeps test runs going on at the same time out of each other's folder, which the
  // emptiness check relies on.
  const fs::path tmp = shm / fmt::format("nolvane-drafts-{}", ::getpid());
  fs::create_directories(tmp);
  app::testing::ScopedEnv env("TMPDIR", tmp.c_str());

  put_draft(draft_of("d-shm", "with files", {{"a.md", "alpha"}, {"b.md", "beta"}}));
  drafts_pass(a2_);
  EXPECT_EQ(send(a2_, "d-shm"), R"({"outcome":"sent","warnings":[]})");
  EXPECT_TRUE(fs::is_empty(tmp));
  const auto post = core::store::own_post_of_draft(store_of(a2_), "d-shm").value();
  ASSERT_TRUE(post);
  app::CoreLock lock = app::lock_app_state(*a2_.state->core());
  std::size_t kept = 0;
  // Goes through the stored references to the files on disk: a row alone is not enough, as the
  // kept copy must be a regular file. Returning true continues with the next row.
  ASSERT_TRUE(store_of(a2_).connection().for_each_row(
      "SELECT file_ref FROM message_files WHERE message_id = ?1", {*post},
      [&](const sqlite::Row& row) -> expected<bool, sqlite::Error> {
        auto path = core::files::kept_file_path(store_of(a2_), kGarden, *row.text(0));
        if (path && fs::is_regular_file(*path)) ++kept;
        return true;
      }));
  EXPECT_EQ(kept, 2u);
  fs::remove_all(tmp);
}

}  // namespace
}  // namespace nolvane::e2e

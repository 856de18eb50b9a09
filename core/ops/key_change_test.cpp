// Accepting an account-key change against a scripted relay, over a real
// store whose rooms hold the person's devices: what each directory answer
// and each room state makes of the rooms, the notes and the finished mark,
// and which requests go out.
#include "core/ops/key_change.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "base/encoding.h"
#include "core/net/fixtures/scripted_client.h"
#include "core/ops/directory.h"
#include "core/ops/test_support.h"
#include "core/outbox/outbox.h"
#include "core/rooms/seal.h"
#include "core/rooms/test_rooms.h"
#include "core/store/identity.h"
#include "core/store/key_changes.h"
#include "core/store/people.h"
#include "core/store/rooms.h"
#include "core/store/sync_position.h"
#include "core/store/test_support.h"
#include "crypto/ed25519.h"

namespace nolvane::core::net {

// Readable failures; found by gtest through the types' namespace.
void PrintTo(const RoomOutcome& o, std::ostream* out) {
  *out << o.room << " added " << ::testing::PrintToString(o.added) << " removed "
       << ::testing::PrintToString(o.removed) << " notes " << ::testing::PrintToString(o.notes);
}
void PrintTo(const DirectoryNote& n, std::ostream* out) { *out << n.subject << ": " << n.text; }

namespace {

using rooms::testing::key_package_of;
using rooms::testing::make_room;
using rooms::testing::open_store;
using rooms::testing::person_id;
using rooms::testing::TempDir;
using scripted::ScriptedClient;
using store::testing::count;
using store::testing::exec;
using testing::kE;
using testing::kNow;
using testing::kP;
using testing::kQ;
using testing::must;
using testing::new_key;
using testing::old_key;

// D1 and D2 start out as room members and D3 is in no room, so D3 can be added but not removed.
const std::string kDevice1 = kP + "/d1";
const std::string kDevice2 = kP + "/d2";
const std::string kDevice3 = kP + "/d3";

// A key that is neither pinned nor waiting in the store. The fixed seed and the static make every
// call return the same pair.
const crypto::Ed25519KeyPair& third_key() {
  static const crypto::Ed25519KeyPair key = crypto::ed25519_from_seed(Bytes(32, 0x03));
  return key;
}

// P's devices with real stores, so their key packages are real.
struct Devices {
  explicit Devices(const TempDir& dir)
      : d1(open_store(dir, "d1", kDevice1)),
        d2(open_store(dir, "d2", kDevice2)),
        d3(open_store(dir, "d3", kDevice3)) {}
  // Directory entries have to list the key the store itself holds, because take_packages hands the
  // listed key to check_key_package together with the package bytes.
  static Bytes key_of(store::Store& s) { return (*store::own_identity(s))->signature_key; }
  store::Store d1, d2, d3;
};

// {"identity", "signatureKey", "vouch"} vouched by `by`.
json::Value listed(const std::string& identity, const Bytes& sig, const crypto::Ed25519KeyPair& by) {
  // For plain devices: the vouch is made over the signature key alone. An agent's vouch also
  // covers its identity, so the agent test builds its entry itself.
  json::Value device;
  device.set("identity", identity);
  device.set("signatureKey", hex_encode(sig));
  device.set("vouch", hex_encode(*sign_device_vouch(by, sig)));
  return device;
}

std::string person_entry(json::Array devices, const crypto::Ed25519KeyPair& account = new_key(),
                         std::string_view person = kP, std::string_view nickname = "pat.042") {
  // The defaults pass each check accept_account_key_change makes on the entry as a whole: the
  // person asked for, the stored nickname and the accepted account key. A row that overrides one
  // of them therefore fails at exactly that check.
  json::Value ok;
  ok.set("person", person);
  ok.set("nickname", nickname);
  ok.set("accountKey", hex_encode(account.public_key));
  ok.set("devices", json::Value(std::move(devices)));
  return R"("ok":)" + json::write(ok);
}

// Puts `who` into the room as if this device's change adding them had been placed and read.
void add_to_room(store::Store& e, std::string_view room, const std::vector<store::Store*>& who,
                 const std::string& id) {
  // The packages come from the members' own stores, so the room ends up with real members that
  // devices_of can read back.
  std::vector<Bytes> packages;
  for (store::Store* s : who) packages.push_back(key_package_of(*s));
  must(outbox::enqueue_change(e, room, id, packages, {}, kNow), "add");
  // The change has to be recorded as placed before it is applied, as it would be after a relay's
  // answer.
  must(outbox::record_post_answer(e, room, id, outbox::outcome::Accepted{1}), "placed");
  must(rooms::apply_own_key_change(e, room), "merge");
  // A change row left in the outbox would count as pending, and the room would then report
  // kKeyChangeAlreadyWaiting in every test.
  exec(e.connection(), "DELETE FROM outbox WHERE local_id = ?1", {id});
}

// E (Q's desk) with rooms r0 (E alone), r1 (E, D1, D2) and r2 (E, D1),
// P's first key pinned and a change to the new key waiting.
store::Store e_store(const TempDir& dir, Devices& p) {
  // The order in which the rooms are made is the order of the outcomes, so r1 comes before r2 in
  // the expected lists. r0 holds none of the person's devices and gives no outcome unless it is
  // held back.
  store::Store e = open_store(dir, "e", kE);
  for (const char* room : {"r0", "r1", "r2"}) make_room(e, room, store::RoomRoles{.owner = kQ});
  // Both devices go in with one change, since the outbox takes one change per room at a time.
  add_to_room(e, "r1", {&p.d1, &p.d2}, "add-r1");
  add_to_room(e, "r2", {&p.d1}, "add-r2");
  // The nickname must equal person_entry's default, or each row would end at the nickname check.
  must(store::remember_person(e, kP, old_key().public_key, std::string("pat.042")), "pin");
  // Acceptance needs a waiting change to exactly this key; without one the store refuses and no
  // request goes out.
  must(store::record_key_change(e, kP, old_key().public_key, new_key().public_key, kNow), "change");
  return e;
}

// With `error` set, notes and rooms are not compared, because a failure drops the outcome. The
// store and request checks apply either way.
struct KeyChangeExpected {
  std::optional<std::string> error;  // else an outcome with these parts
  std::vector<DirectoryNote> notes;
  std::vector<RoomOutcome> rooms;
  // Whether the change ends up marked as taken back. While it is not, a later sync pass calls the
  // operation again.
  bool finished = false;
  std::size_t takes = 0;             // takeKeyPackage requests
  std::size_t sends = 0;             // send requests
  // Empty leaves the reads unchecked, while 0 demands that none went out.
  std::optional<std::size_t> reads;  // read requests, when the row counts them
};

// The member order matters: `p` is built from `dir`, and destruction runs backwards, so the client
// and the stores are gone before the directory object.
struct KeyChangeRun {
  TempDir dir;
  Devices p{dir};
  // Filled in late, because the client takes over E's store and a row first has to prepare that
  // store.
  std::unique_ptr<ScriptedClient> client;
};

// Accepts new_key() for kP and compares the outcome, the store and the request counts. A failed
// ASSERT leaves this helper but not the calling loop, so the next rows still run.
void check(KeyChangeRun& run, const KeyChangeExpected& want) {
  RelayClient& client = run.client->client();
  auto got = accept_account_key_change(client, kP, new_key().public_key);
  if (want.error) {
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().to_string(), *want.error);
  } else {
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(got->person, kP);
    EXPECT_EQ(got->notes, want.notes);
    EXPECT_EQ(got->rooms, want.rooms);
  }
  // The store was moved into the client, so it has to be reached through the client from here on.
  store::Store& e = run.client->store();
  // The acceptance stays whatever came after it.
  EXPECT_EQ(*store::person_account_key(e, kP), std::optional<Bytes>(new_key().public_key));
  // The store holds a single key change, so 1 means that this change was accepted, in the error
  // rows too.
  EXPECT_EQ(count(e.connection(), "SELECT count(*) FROM key_changes WHERE accepted_at IS NOT NULL"), 1);
  // taken_back_at is the finished mark. It stays unset after an error and whenever a room is left
  // to a later run.
  EXPECT_EQ(count(e.connection(), "SELECT count(*) FROM key_changes WHERE taken_back_at IS NOT NULL"),
            want.finished ? 1 : 0);
  EXPECT_EQ(run.client->requests_of("takeKeyPackage").size(), want.takes);
  EXPECT_EQ(run.client->requests_of("send").size(), want.sends);
  if (want.reads) {
    EXPECT_EQ(run.client->requests_of("read").size(), *want.reads);
  }
}

// The err text is what reaches the notes and errors: refused("no key packages") comes back as "the
// server refused: no key packages".
std::string refused(std::string_view err) { return R"("err":")" + std::string(err) + R"(","refused":"no")"; }
// The form of a room where nothing was committed: added and removed are filled in after a commit
// went through, so a refused one looks like this too.
RoomOutcome notes_only(const char* room, std::vector<std::string> notes) { return {room, {}, {}, notes}; }

// D1 is listed and already in both rooms, so there is nothing to add. That is why no
// takeKeyPackage handler is set and each row expects 0 takes.
TEST(AcceptAccountKeyChange, AChangeAlreadyInTheOutboxHoldsOnlyItsRoom) {
  // The directory drops D2: r1 is to remove it, r2 is up to date.
  struct Row {
    const char* name;
    std::function<void(store::Store&)> before;  // on E's store
    KeyChangeExpected expected;
  };
  // r2 holds D1 alone, which stays listed: nothing to remove, nothing to add. Its outcome must be
  // the same whatever state r1 is in.
  const RoomOutcome r2_done = notes_only("r2", {std::string(kKeyChangeUpToDate)});
  const RoomOutcome r1_waits = notes_only("r1", {std::string(kKeyChangeAlreadyWaiting)});
  // Queues the very removal the refresh would make. The room still has to wait, since any change
  // row in the outbox keeps a second one from being queued.
  auto queue_change = [](store::Store& e) {
    must(outbox::enqueue_change(e, "r1", "k-old", {}, {kDevice2}, kNow), "q");
  };
  // In the first row the send is accepted, but the read returns no entries, so the change stays
  // pending and finished stays false. A row still waiting to be sent is not past sending, so no
  // read goes out for it.
  const Row rows[] = {
      // Placed but not read back yet, so the change is not done either.
      {"nothing waits: D2's removal is committed",
       [](store::Store&) {},
       {.rooms = {{"r1", {}, {kDevice2}, {}}, r2_done}, .finished = false, .sends = 1}},
      {"a change waiting for its answer", queue_change, {.rooms = {r1_waits, r2_done}, .reads = 0}},
      // The room is read once, in case the placed change is there by now.
      {"a change placed and not read",
       [&](store::Store& e) {
         queue_change(e);
         // A placed change is pending but no longer among the rows waiting to be sent, which makes
         // the pass read the room once. The read brings no entries, so the change is still there
         // afterwards and the room gets the waiting note.
         must(outbox::record_post_answer(e, "r1", "k-old", outbox::outcome::Accepted{4}), "placed");
       },
       {.rooms = {r1_waits, r2_done}, .reads = 1}},
      {"a change marked failed",
       [&](store::Store& e) {
         queue_change(e);
         // Marks the failure directly in the table. A failed change still counts as pending, so it
         // blocks the room just as a waiting one does.
         exec(e.connection(),
              "UPDATE outbox SET failed_reason = 'no', failed_at = 1 WHERE local_id = 'k-old'");
       },
       {.rooms = {r1_waits, r2_done}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    KeyChangeRun run;
    store::Store e = e_store(run.dir, run.p);
    row.before(e);
    // Only D1 is listed, so D2 becomes the device to remove from r1.
    const std::string answer =
        person_entry(json::Array{listed(kDevice1, Devices::key_of(run.p.d1), new_key())});
    // Takes over E's store, so everything a row prepares must be done before this. The handlers
    // copy the answer because they are kept inside the client.
    run.client = std::make_unique<ScriptedClient>(
        std::move(e),
        std::map<std::string, ScriptedClient::Handler>{
            {"personDevices", [answer](const json::Value&) { return answer; }},
            {"send", [](const json::Value&) { return std::string(R"("ok":{"seq":4})"); }},
            {"read", [](const json::Value&) { return std::string(R"("ok":{"entries":[],"more":false})"); }}},
        kNow);
    check(run, row.expected);
  }
}

// The relay refuses every send here, so no row can commit a change. The two finished rows are
// those in which no room needed one: the third key, and the entry with a failing vouch.
TEST(AcceptAccountKeyChange, TheDirectoryEntryDecidesWhatEachRoomGets) {
  struct Row {
    const char* name;
    // The personDevices answer and the takeKeyPackage answer, from P's stores.
    std::function<std::string(Devices&)> directory;
    // The same answer goes to each request, whatever identity was asked for. This is how a package
    // of D1 can arrive for D3.
    std::function<std::string(Devices&)> package;
    std::function<void(store::Store&)> before;
    KeyChangeExpected expected;
  };
  // Three takes in all: r1 holds D1 and D2 and asks for D3, while r2 holds D1 and asks for D2 and
  // D3.
  const auto all_three = [](Devices& p) {
    return person_entry(json::Array{listed(kDevice1, Devices::key_of(p.d1), new_key()),
                                    listed(kDevice2, Devices::key_of(p.d2), new_key()),
                                    listed(kDevice3, Devices::key_of(p.d3), new_key())});
  };
  // D1 and D2 are no longer listed, so every old device is to go and each room asks for D3 once,
  // two takes in all.
  const auto only_d3 = [](Devices& p) {
    return person_entry(json::Array{listed(kDevice3, Devices::key_of(p.d3), new_key())});
  };
  const auto no_package = [](Devices&) { return refused("no key packages"); };
  const auto none = [](store::Store&) {};
  const std::string d3_refused = kDevice3 + ": the server refused: no key packages";
  // r2 holds only D1, so a listed D2 is added there too.
  const std::vector<std::string> r2_refused = {kDevice2 + ": the server refused: no key packages",
                                               d3_refused};
  const std::string none_added(kKeyChangeNoneAdded);
  const std::string done(kKeyChangeUpToDate);
  // kKeyChangeNoneAdded appears when old devices were to be removed and no package was usable.
  // With all three devices listed nothing is to be removed, so the refused packages are the only
  // notes.
  const Row rows[] = {
      {"a third key: one note, finished, no room touched",
       [](Devices& p) {
         // The account key is compared before any device is looked at, so the listed device leaves
         // no note. The change is marked finished because the key the user compared is no longer
         // the person's.
         return person_entry(json::Array{listed(kDevice1, Devices::key_of(p.d1), third_key())}, third_key());
       },
       no_package,
       none,
       {.notes = {{kP, std::string(kYetAnotherKey)}}, .finished = true}},
      // Not "has no account": the person is known here.
      {"a refused look-up names the person id",
       [](Devices&) { return refused("no such person"); },
       no_package,
       none,
       {.error = "the server refused: the directory does not hold " + kP + ": no such person"}},
      {"an unreadable entry",
       [](Devices&) { return std::string(R"("ok":{"person":")") + kP + "\"}"; },
       no_package,
       none,
       {.error = "the server sent something unexpected: the directory answer for " + kP +
                 " is missing its devices"}},
      {"another person's entry",
       [](Devices&) { return person_entry(json::Array{}, new_key(), kQ); },
       no_package,
       none,
       {.error =
            "the server sent something unexpected: the server answered a different person than asked for"}},
      {"a renamed person",
       [](Devices&) { return person_entry(json::Array{}, new_key(), kP, "pat.043"); },
       no_package,
       none,
       {.error =
            "the server refused: the server named pat.042 differently than before (pat.043); not trusted"}},
      // D2 stays listed though its vouch fails: neither removed nor added again.
      {"a failing vouch and a stranger's device are notes only",
       [](Devices& p) {
         // The stranger's vouch is made with the right key, but the person check comes first and
         // skips the device. D2 is listed, so r1 keeps it, but it is not vouched, so r2 does not
         // gain it. Notes on the directory entry do not keep the change from being finished.
         return person_entry(json::Array{listed(kQ + "/x", Devices::key_of(p.d3), new_key()),
                                         listed(kDevice1, Devices::key_of(p.d1), new_key()),
                                         listed(kDevice2, Devices::key_of(p.d2), old_key())});
       },
       no_package,
       none,
       {.notes = {{kQ + "/x", std::string(kDeviceOfAnotherPerson)},
                  {kDevice2, std::string(kVouchFailsAcceptedKey)}},
        .rooms = {notes_only("r1", {done}), notes_only("r2", {done})},
        .finished = true}},
      {"no device listed: every old device stays",
       [](Devices&) { return person_entry(json::Array{}); },
       no_package,
       none,
       {.rooms = {notes_only("r1", {none_added}), notes_only("r2", {none_added})}}},
      {"no package for the new device: nothing to remove, nothing done",
       all_three,
       no_package,
       none,
       {.rooms = {notes_only("r1", {d3_refused}), notes_only("r2", r2_refused)}, .takes = 3}},
      {"a package of another identity, and the old devices would all go",
       only_d3,
       [](Devices& p) { return R"("ok":{"bytes":")" + base64_encode(key_package_of(p.d1)) + "\"}"; },
       none,
       {.rooms = {notes_only("r1", {kDevice3 + ": the key package is for " + kDevice1 + ", not " + kDevice3,
                                    none_added}),
                  notes_only("r2", {kDevice3 + ": the key package is for " + kDevice1 + ", not " + kDevice3,
                                    none_added})},
        .takes = 2}},
      {"a room to rejoin is held before its members are read",
       all_three,
       no_package,
       [](store::Store& e) { must(store::set_must_rejoin(e, "r0"), "rejoin"); },
       {.rooms = {notes_only("r0", {std::string(kKeyChangeRejoinFirst)}), notes_only("r1", {d3_refused}),
                  notes_only("r2", r2_refused)},
        .takes = 3}},
      {"the room refuses the one commit",
       only_d3,
       [](Devices& p) { return R"("ok":{"bytes":")" + base64_encode(key_package_of(p.d3)) + "\"}"; },
       none,
       {.rooms = {notes_only("r1", {"the room refused the key change: no"}),
                  notes_only("r2", {"the room refused the key change: no"})},
        .takes = 2,
        .sends = 2}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    KeyChangeRun run;
    store::Store e = e_store(run.dir, run.p);
    // Has to run before the store is moved into the client.
    row.before(e);
    // Made once per row, so every room that asks gets the same answer and the same package bytes.
    const std::string directory = row.directory(run.p);
    const std::string package = row.package(run.p);
    run.client = std::make_unique<ScriptedClient>(
        std::move(e),
        std::map<std::string, ScriptedClient::Handler>{
            {"personDevices", [directory](const json::Value&) { return directory; }},
            {"takeKeyPackage", [package](const json::Value&) { return package; }},
            {"send", [](const json::Value&) { return refused("no"); }},
            {"read", [](const json::Value&) { return std::string(R"("ok":{"entries":[],"more":false})"); }}},
        kNow);
    // A key seen before the acceptance is replaced by the entry's.
    run.client->client().vouched_keys[kDevice3] = {Bytes(32, 0x77), false};
    check(run, row.expected);
    const auto& vouched = run.client->client().vouched_keys;
    // A device skipped by the person check must not enter vouched_keys, even though its vouch
    // would check out.
    EXPECT_FALSE(vouched.contains(kQ + "/x"));
    // The rows with takes are those whose entry lists D3 with a good vouch. In the others the
    // entry set above is left as it was.
    if (row.expected.takes > 0) {
      EXPECT_EQ(vouched.at(kDevice3).key, Devices::key_of(run.p.d3));
      EXPECT_TRUE(vouched.at(kDevice3).accepted);
    }
  }
}

// An agent's identity splits to the same person as a device's, so unlisted agents are removed and
// vouched ones added by the same rules.
TEST(AcceptAccountKeyChange, TheAgentsOfThePersonCountAsItsDevices) {
  KeyChangeRun run;
  const std::string old_agent = kP + "/agent.0123456789ab.d1";
  const std::string new_agent = kP + "/agent.ba9876543210.d3";
  store::Store a1 = open_store(run.dir, "a1", old_agent);
  store::Store a2 = open_store(run.dir, "a2", new_agent);
  store::Store e = e_store(run.dir, run.p);
  make_room(e, "r3", store::RoomRoles{.owner = kQ});
  // r3 holds one device that stays listed and one agent that does not, so the same commit has to
  // remove and add.
  add_to_room(e, "r3", {&run.p.d1, &a1}, "add-r3");
  const Bytes a2_key = Devices::key_of(a2);
  json::Value agent;
  agent.set("identity", new_agent);
  agent.set("signatureKey", hex_encode(a2_key));
  // The vouch covers the agent's identity along with its key, so it would not check out for
  // another agent name.
  agent.set("vouch", hex_encode(*sign_agent_vouch(new_key(), new_agent, a2_key)));
  const std::string directory =
      person_entry(json::Array{listed(kDevice1, Devices::key_of(run.p.d1), new_key()), agent});
  const std::string package = R"("ok":{"bytes":")" + base64_encode(key_package_of(a2)) + "\"}";
  run.client = std::make_unique<ScriptedClient>(
      std::move(e),
      std::map<std::string, ScriptedClient::Handler>{
          {"personDevices", [directory](const json::Value&) { return directory; }},
          {"takeKeyPackage", [package](const json::Value&) { return package; }},
          {"send",
           [](const json::Value& request) {
             // Only r3's commit is accepted. The pass must carry on after the refusals in r1 and
             // r2, since r3 comes last.
             return *request.find("room")->if_string() == "r3" ? std::string(R"("ok":{"seq":4})")
                                                               : refused("no");
           }},
          {"read", [](const json::Value&) { return std::string(R"("ok":{"entries":[],"more":false})"); }}},
      kNow);
  // r1 drops D2 and gains the new agent; r2 gains it; in r3 it replaces the old agent.
  auto got = accept_account_key_change(run.client->client(), kP, new_key().public_key);
  // Refused commits are notes on their rooms, so the call as a whole still succeeds.
  ASSERT_TRUE(got) << got.error().to_string();
  const std::string refusal = "the room refused the key change: no";
  // r3 reports its change as soon as it is placed, although the read returned no entries. In r1
  // and r2 the planned changes do not appear, just the refusal.
  EXPECT_EQ(got->rooms, (std::vector<RoomOutcome>{notes_only("r1", {refusal}),
                                                  notes_only("r2", {refusal}),
                                                  {"r3", {new_agent}, {old_agent}, {}}}));
  std::vector<std::string> asked;
  for (const json::Value& request : run.client->requests_of("takeKeyPackage"))
    asked.push_back(*request.find("identity")->if_string());
  // D1 is already in all three rooms, so the new agent is the one identity missing from each and
  // is asked for once per room.
  EXPECT_EQ(asked, std::vector<std::string>(3, new_agent));
  // One send per room: in r3 the removal and the add travel in a single commit.
  EXPECT_EQ(run.client->requests_of("send").size(), 3u);
}

// The store compares the accepted key with the waiting one before anything else happens, so the
// refusal leaves neither a pin nor a request behind.
TEST(AcceptAccountKeyChange, AcceptingAnotherKeyThanTheWaitingOneChangesNothing) {
  KeyChangeRun run;
  store::Store e = e_store(run.dir, run.p);
  // No handlers are needed, because the call must end before its first request.
  run.client =
      std::make_unique<ScriptedClient>(std::move(e), std::map<std::string, ScriptedClient::Handler>{}, kNow);
  auto got = accept_account_key_change(run.client->client(), kP, third_key().public_key);
  ASSERT_FALSE(got);
  // "refused:" without "the server" marks a refusal by the local store. The text names the person
  // by the stored nickname.
  EXPECT_EQ(got.error().to_string(), "refused: pat.042's key changed again; compare the new code");
  EXPECT_TRUE(run.client->requests().empty());
  // The old key is still pinned, so the user can compare again and accept the key that is really
  // waiting.
  EXPECT_EQ(*store::person_account_key(run.client->store(), kP), std::optional<Bytes>(old_key().public_key));
}

}  // namespace
}  // namespace nolvane::core::net

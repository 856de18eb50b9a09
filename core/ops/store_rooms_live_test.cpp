// Room creation, key packages, private chats and agent vouches made by real
// stores and taken by a real nolvane-relay.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "core/net/client.h"
#include "core/net/fixtures/live_relay.h"
#include "core/ops/directory.h"
#include "core/rooms/create_room.h"
#include "core/rooms/groups.h"
#include "core/rooms/seal.h"
#include "core/rooms/test_rooms.h"
#include "core/rooms/welcome_join.h"
#include "core/store/account_key.h"
#include "core/store/db.h"
#include "core/store/identity.h"
#include "core/store/key_packages.h"
#include "core/store/private_chats.h"
#include "core/store/roles.h"
#include "core/store/rooms.h"
#include "mls/group_store.h"
#include "mls/key_packages.h"
#include "mls/welcome.h"

namespace nolvane::core::net {
namespace {

using live::Person;

// The client's view of a store it does not own.
class BorrowedStore final : public ClientStore {
 public:
  // Keeps only a reference, so the store must stay at its address for as long as the client that
  // owns this object lives.
  explicit BorrowedStore(store::Store& store) : store_(store) {}
  expected<std::optional<std::string>, store::StoreError> own_identity() override {
    return store::own_identity_text(store_);
  }
  // The nonce is signed by the store, so the client never handles the signing key. A store without
  // an identity gives an empty name here, while a store error in either step ends the call.
  expected<std::pair<std::string, Bytes>, store::StoreError> sign_connect_challenge(
      BytesView nonce) override {
    NV_TRY(auto identity, store::own_identity_text(store_));
    NV_TRY(Bytes sig, store::sign_connect_challenge(store_, nonce));
    return std::pair{identity.value_or(""), std::move(sig)};
  }
  // Drafts are answered with success and nothing is written, because the tests here send their
  // requests directly and keep no drafts.
  expected<void, store::StoreError> claim_draft(std::string_view, bool, std::int64_t) override { return {}; }
  expected<void, store::StoreError> link_draft_to_post(std::string_view, std::string_view, bool,
                                                       std::int64_t) override {
    return {};
  }

 private:
  store::Store& store_;
};

// One device: its store (holding the person's account key) published on
// the relay, and its client.
struct Side {
  Person person;
  // The person's id, a slash and the device name, as make_side joins them.
  std::string identity;
  // Declared before `client` so that it is destroyed after it: the client's BorrowedStore refers
  // to this store.
  std::optional<store::Store> store;
  std::optional<RelayClient> client;
  // Valid only once make_side has filled `store`.
  store::Store& s() { return *store; }
};

// Starts a relay process of its own for each test and connects two people to it, Ann as A and Bob
// as B, with one device each. The helpers then carry requests between the two stores by hand, so
// each test sees both what the relay takes and what each store keeps.
class StoreRoomsLive : public ::testing::Test {
 protected:
  void SetUp() override {
    // The environment variable wins over the path built in at compile time, and an empty variable
    // counts as unset.
    const char* binary = std::getenv("NOLVANE_RELAY_BIN");
    if (binary == nullptr || *binary == '\0') binary = NOLVANE_RELAY_BINARY;
    ASSERT_EQ(access(binary, X_OK), 0) << binary << " is not an executable nolvane-relay";
    relay_ = std::make_unique<live::RelayProcess>(binary);
    ASSERT_FALSE(relay_->address().empty()) << "the relay did not print its address";
    server_ = relay_->address();
    make_side(a_, "ann@example.org", "ann.042", "laptop-a1b2c3");
    make_side(b_, "bob@example.org", "bob.042", "desk-d4e5f6");
  }

  // The order matters. Signing up yields the person id, account key and session; the store needs
  // the first two to open and to vouch for its own signature key; the relay gets that key and
  // vouch before the client connects and signs its challenge with the store. An ASSERT here leaves
  // only this helper, but GoogleTest does not run the test body after a fatal failure in SetUp.
  void make_side(Side& side, const std::string& email, const std::string& nickname,
                 const std::string& device) {
    side.person = live::sign_up(server_, email, nickname);
    side.identity = side.person.person + "/" + device;
    side.store.emplace(rooms::testing::open_store(dir_, device, side.identity,
                                                  store::write_account_key(side.person.account).reveal()));
    // POST /devices with the store's own signature key and vouch.
    auto own = store::own_identity(side.s());
    // Two checks in one: the read worked, and the store does have an identity.
    ASSERT_TRUE(own && *own);
    auto vouch = store::vouch_for_device(side.s(), (*own)->signature_key);
    ASSERT_TRUE(vouch) << vouch.error().message();
    json::Value body;
    body.set("identity", side.identity);
    body.set("signatureKey", hex_encode((*own)->signature_key));
    body.set("vouch", hex_encode(*vouch));
    auto http = HttpClient::make();
    ASSERT_TRUE(http);
    auto answer = http->post(server_ + "/devices", json::write(body),
                             {{"nolvane-protocol", "1"},
                              {"authorization", "Bearer " + side.person.session},
                              {"content-type", "application/json"}});
    ASSERT_TRUE(answer && answer->status == 200) << (answer ? answer->body : answer.error().to_string());
    // The client borrows the store inside `side`, so `side.store` must not be filled again or
    // moved while the client lives.
    auto client = RelayClient::create(std::make_unique<BorrowedStore>(side.s()), server_);
    ASSERT_TRUE(client) << client.error().to_string();
    side.client.emplace(std::move(*client));
    ASSERT_TRUE(side.client->connect()) << side.identity << " could not connect";
  }

  // Sends one request and returns the payload of its "ok" answer. A failed request and a refusal
  // by the relay are reported apart, each with the operation's name. ASSERT macros cannot be used
  // in a function that returns a value, so a failure is recorded as non-fatal and an empty value
  // comes back; callers that need a field check for it themselves.
  static json::Value ok_of(Side& side, std::string_view op, json::Value body) {
    auto answer = side.client->request(op, std::move(body));
    if (!answer) {
      ADD_FAILURE() << op << ": " << answer.error().to_string();
      return {};
    }
    auto ok = answer->ok_payload();
    if (!ok) {
      ADD_FAILURE() << op << ": " << ok.error().to_string();
      return {};
    }
    return *ok;
  }

  // Signs with the side's own store and throws on failure, since it has no other way to stop the
  // caller; GoogleTest reports the exception as a failed test.
  static json::Value signed_record(Side& side, const records::RoleRecord& record) {
    auto signed_record = store::sign_role_record(side.s(), record);
    if (!signed_record) throw std::runtime_error(signed_record.error().message());
    json::Value out;
    out.set("record", signed_record->record);
    out.set("sig", signed_record->sig);
    return out;
  }

  // A opens `room` with its opening record and adds B.
  void open_and_add_b(const std::string& room) {
    // The group info returned here is what the relay receives in "open", next to the signed
    // opening record.
    auto info = rooms::create_room(a_.s(), room, "Kitchen");
    ASSERT_TRUE(info) << info.error().message();
    records::RoleRecord opening{room,
                                0,
                                "",
                                records::RoleRecord::Ordinary{a_.person.person, {}, {}},
                                a_.person.person,
                                rooms::testing::now_ms()};
    json::Value open;
    open.set("room", room);
    open.set("groupInfo", base64_encode(*info));
    open.set("record", signed_record(a_, opening));
    ok_of(a_, "open", std::move(open));
    add_b(room);
  }

  // B's single-use key package goes through the relay to A, who adds B to
  // `room`; B joins from the relay's Welcome with the package's private keys.
  void add_b(const std::string& room) {
    // Making the package also stores its private keys at B; only the public message travels
    // through the relay.
    auto package = store::make_key_package(b_.s());
    ASSERT_TRUE(package) << package.error().message();
    json::Value publish;
    publish.set("bytes", base64_encode(*package));
    ok_of(b_, "publishKeyPackage", std::move(publish));
    json::Value take;
    take.set("identity", b_.identity);
    const json::Value taken = ok_of(a_, "takeKeyPackage", std::move(take));
    ASSERT_TRUE(taken.find("bytes") && taken.find("bytes")->if_string()) << json::write(taken);
    const Bytes handed = *base64_decode(*taken.find("bytes")->if_string());
    EXPECT_EQ(handed, *package);

    // The sealed change is committed to A's store before the relay sees the commit, so the store
    // already holds the change when the relay places it.
    auto tx = store::Transaction::begin(a_.s().connection());
    ASSERT_TRUE(tx);
    auto change = rooms::seal_room_change(a_.s(), room, {handed}, {});
    ASSERT_TRUE(change && change->welcome) << (change ? "no Welcome" : change.error().message());
    ASSERT_TRUE(tx->commit());
    json::Value send;
    send.set("room", room);
    send.set("bytes", base64_encode(change->commit));
    const json::Value placed = ok_of(a_, "send", std::move(send));
    ASSERT_TRUE(placed.find("seq") && placed.find("seq")->if_unsigned()) << json::write(placed);
    // The relay's number for the commit ties the remaining steps together: the Welcome names it, B
    // fetches the commit by it, and the join counts from it.
    const std::uint64_t seq = *placed.find("seq")->if_unsigned();
    // A moves to the new keys only now that the relay has placed the commit.
    ASSERT_TRUE(rooms::apply_own_key_change(a_.s(), room));
    json::Value welcome;
    welcome.set("to", b_.identity);
    welcome.set("room", room);
    welcome.set("seq", seq);
    welcome.set("bytes", base64_encode(*change->welcome));
    ok_of(a_, "welcome", std::move(welcome));

    // B takes the adding commit from the relay; the Welcome notice came first.
    json::Value key_change;
    key_change.set("room", room);
    key_change.set("seq", seq);
    const json::Value commit = ok_of(b_, "keyChange", std::move(key_change));
    ASSERT_TRUE(commit.find("bytes") && commit.find("bytes")->if_string()) << json::write(commit);
    std::optional<event::Welcome> notice;
    // The last Welcome among the events is kept. A test that calls add_b twice, for "kitchen" and
    // then "pc", relies on the room check below to tell the two apart.
    for (const RelayEvent& e : b_.client->events()) {
      if (const auto* w = std::get_if<event::Welcome>(&e)) notice = *w;
    }
    ASSERT_TRUE(notice) << "no welcome notice reached B";
    EXPECT_EQ(notice->room, room);
    // B is given the number after the adding commit, so a commit placed at 3 gives 4. The callback
    // accepts everyone it is asked about, so this join does not test the checking of members.
    auto joined =
        rooms::join_room_from_welcome(b_.s(), room, room, notice->bytes, static_cast<std::int64_t>(seq) + 1,
                                      *base64_decode(*commit.find("bytes")->if_string()),
                                      [](std::string_view, BytesView, bool) { return true; });
    ASSERT_TRUE(joined) << joined.error().message();
    // Single use: the join took the private keys the package stored.
    auto left = mls::load_key_package(b_.s().mls().storage(),
                                      mls::make_key_package_ref(*mls::read_key_package_message(*package)));
    // A failed read and an absent package are different results: the read must succeed and find
    // nothing.
    ASSERT_TRUE(left);
    EXPECT_FALSE(left->has_value());
    // The person ids come from signing up, so which identity sorts first is not known beforehand;
    // min and max put the expected list in order.
    const std::vector<std::string> both = {std::min(a_.identity, b_.identity),
                                           std::max(a_.identity, b_.identity)};
    EXPECT_EQ(*store::room_members(b_.s(), room), both);
    EXPECT_EQ(*store::room_members(a_.s(), room), both);
  }

  // Members are destroyed in reverse order, so the clients and stores go first, then the relay
  // process, and the directory holding the stores goes last.
  store::testing::TempDir dir_;
  std::unique_ptr<live::RelayProcess> relay_;
  std::string server_;
  Side a_;
  Side b_;
};

// The helper holds all the checks, from opening the room to both stores listing the same two
// members.
TEST_F(StoreRoomsLive, OpenTakesTheCreatedRoomAndBJoinsThroughItsKeyPackage) { open_and_add_b("kitchen"); }

// A private chat made with create_private_chat opens on the relay through a
// shared room; once B joined it, it is A's private chat with B and with
// nobody else.
TEST_F(StoreRoomsLive, OpenPrivateTakesTheGroupInfoOfAPrivateChat) {
  open_and_add_b("kitchen");
  // A failed ASSERT inside a helper returns only from that helper, so the test has to stop itself.
  // Failures recorded by ok_of are not fatal and do not stop it here.
  if (HasFatalFailure()) return;
  const std::string& ann = a_.person.person;
  const std::string& bob = b_.person.person;
  ASSERT_TRUE(rooms::create_private_chat(a_.s(), "pc", ann, bob));
  // Unlike for an ordinary room, the group info is read back from the store in a call of its own.
  auto info = rooms::room_group_info(a_.s(), "pc");
  ASSERT_TRUE(info) << info.error().message();
  // The pair is written smaller id first, so the record does not depend on which of the two opens
  // the chat.
  records::RoleRecord opening{"pc", 0,
                              "",   records::RoleRecord::Private{{std::min(ann, bob), std::max(ann, bob)}},
                              ann,  rooms::testing::now_ms()};
  json::Value open;
  open.set("room", "pc");
  open.set("groupInfo", base64_encode(*info));
  open.set("with", bob);
  // "kitchen" is the room both already belong to, which is why it had to be set up first.
  open.set("via", "kitchen");
  open.set("record", signed_record(a_, opening));
  ok_of(a_, "openPrivate", std::move(open));
  ASSERT_TRUE(store::clear_private_start(a_.s(), "pc"));

  // Before B is in the group, the roles alone do not make it found.
  EXPECT_EQ(*store::find_private_chat(a_.s(), bob), std::nullopt);
  // The same key package path as for an ordinary room; a new package is made, since the first was
  // used up by the join to "kitchen".
  add_b("pc");
  if (HasFatalFailure()) return;
  EXPECT_EQ(*store::find_private_chat(a_.s(), bob), std::optional<std::string>("pc"));
  EXPECT_EQ(*store::find_private_chat(a_.s(), ann), std::nullopt);
  EXPECT_EQ(*store::find_private_chat(a_.s(), "cccccccccccccccccccccccccccccccc"), std::nullopt);
}

// An agent vouched for by the store's account key is taken by
// "publishDevice", and the vouch "lookup" gives back checks out.
TEST_F(StoreRoomsLive, PublishDeviceTakesAnAgentTheStoreVouchedFor) {
  // The agent's identity sits under Ann's person id and ends with the name of her device.
  const std::string agent = a_.person.person + "/agent.0123456789ab.laptop-a1b2c3";
  // A fresh key pair made outside the store, which is handed only the public half to vouch for.
  const crypto::Ed25519KeyPair agent_key =
      crypto::ed25519_from_seed(crypto::random_bytes_or_throw(32, "random"));
  auto vouch = store::vouch_for_agent(a_.s(), agent, agent_key.public_key);
  ASSERT_TRUE(vouch) << vouch.error().message();
  json::Value publish;
  publish.set("identity", agent);
  publish.set("signatureKey", hex_encode(agent_key.public_key));
  publish.set("vouch", hex_encode(*vouch));
  ok_of(a_, "publishDevice", std::move(publish));

  json::Value lookup;
  // Bob asks, not Ann, so the vouch is shown to reach another person; the two share no room in
  // this test.
  lookup.set("identity", agent);
  const json::Value found = ok_of(b_, "lookup", std::move(lookup));
  ASSERT_TRUE(found.find("vouch") && found.find("accountKey") && found.find("signatureKey"))
      << json::write(found);
  const Bytes account = *hex_decode(*found.find("accountKey")->if_string());
  const Bytes key = *hex_decode(*found.find("signatureKey")->if_string());
  const Bytes got = *hex_decode(*found.find("vouch")->if_string());
  // Compared with the key from Ann's sign-up, because a vouch that merely fits the account key in
  // the same answer would not show that the key is hers.
  EXPECT_EQ(account, a_.person.account.public_key);
  EXPECT_TRUE(check_vouch(agent, account, key, got));
  // The same signature cannot pass for a device of the same key.
  EXPECT_FALSE(check_vouch(a_.identity, account, key, got));
}

}  // namespace
}  // namespace nolvane::core::net

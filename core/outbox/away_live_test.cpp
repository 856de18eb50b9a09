// A device that stayed away longer than a real nolvane-relay keeps entries:
// its read gets the away answer, and settling it records the gap, fails
// its own message the room took meanwhile and marks the room to be rejoined.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "base/encoding.h"
#include "core/net/client.h"
#include "core/net/fixtures/live_relay.h"
#include "core/outbox/apply_entries.h"
#include "core/outbox/gaps.h"
#include "core/rooms/groups.h"
#include "core/rooms/seal.h"
#include "core/rooms/test_rooms.h"
#include "core/rooms/welcome_join.h"
#include "core/store/identity.h"
#include "core/store/roles.h"
#include "core/store/sync_position.h"

namespace nolvane::core::outbox {
namespace {

using namespace std::chrono_literals;
using net::live::Person;
using rooms::testing::count_rows;

constexpr std::string_view kRoom = "r1";

// The relay client's view of a store: its identity and connect signature.
class StoreClientStore final : public net::ClientStore {
 public:
  // Keeps a reference, so the store must outlive the client that owns this object. The test
  // declares its stores before its clients, and locals are destroyed in reverse order.
  explicit StoreClientStore(store::Store& store) : store_(store) {}
  expected<std::optional<std::string>, store::StoreError> own_identity() override {
    return store::own_identity_text(store_);
  }
  // Pairs the store's identity with its signature over the nonce. A store without an identity gets
  // an explicit error before anything is signed.
  expected<std::pair<std::string, Bytes>, store::StoreError> sign_connect_challenge(
      BytesView nonce) override {
    NV_TRY(auto identity, store::own_identity_text(store_));
    if (!identity) return unexpected(store::StoreError::invalid("this store has no identity yet"));
    NV_TRY(Bytes sig, store::sign_connect_challenge(store_, nonce));
    return std::pair{std::move(*identity), std::move(sig)};
  }
  // Draft bookkeeping plays no part in this test, so this and the next method report success and
  // record nothing.
  expected<void, store::StoreError> claim_draft(std::string_view, bool, std::int64_t) override { return {}; }
  expected<void, store::StoreError> link_draft_to_post(std::string_view, std::string_view, bool,
                                                       std::int64_t) override {
    return {};
  }

 private:
  store::Store& store_;
};

// Turns a store error into an exception. ASSERT macros can't be used in helpers and lambdas that
// return a value, while a thrown exception ends the test and gtest reports its message.
template <typename T>
T must(expected<T, store::StoreError> value) {
  if (!value) throw std::runtime_error(value.error().message());
  return std::move(*value);
}
void must(const expected<void, store::StoreError>& done) {
  if (!done) throw std::runtime_error(done.error().message());
}

// Starts a relay process for the test and holds the steps its devices share: publishing a
// signature key, connecting, and sending requests. Helpers that must return a usable value throw
// on failure, while the others record a gtest failure.
class AwayLive : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* binary = std::getenv("NOLVANE_RELAY_BIN");
    // An empty variable counts as unset, so both cases fall back to the path compiled in.
    if (binary == nullptr || *binary == '\0') binary = NOLVANE_RELAY_BINARY;
    // A fatal failure in SetUp keeps the test body from running, so a missing binary shows up here
    // and not as a connection error later.
    ASSERT_EQ(access(binary, X_OK), 0) << binary << " is not an executable nolvane-relay";
    // Entries leave the relay a millisecond after they were placed.
    relay_ =
        std::make_unique<net::live::RelayProcess>(binary, std::vector<std::string>{"--entry-keep-ms", "1"});
    ASSERT_FALSE(relay_->address().empty()) << "the relay did not print its address";
    server_ = relay_->address();
  }

  // Publishes the store's own signature key, vouched for by the person.
  void publish(store::Store& s, const Person& person) {
    // The signature key comes from the device's store, but the vouch over it is made with the
    // person's account seed. The request itself runs under that person's session.
    const rooms::OwnSigner own = must(rooms::own_signer(s));
    const Bytes vouch = crypto::ed25519_sign(person.account.seed,
                                             net::live::joined("nolvane device vouch v1:", own.signature_key))
                            .value();
    json::Value body;
    body.set("identity", own.identity);
    body.set("signatureKey", hex_encode(own.signature_key));
    body.set("vouch", hex_encode(vouch));
    auto http = net::HttpClient::make();
    ASSERT_TRUE(http);
    auto answer = http->post(server_ + "/devices", json::write(body),
                             {{"nolvane-protocol", "1"},
                              {"authorization", "Bearer " + person.session},
                              {"content-type", "application/json"}});
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 200) << answer->body;
  }

  // Returns a client that is already connected, or throws. The client reaches `s` through
  // StoreClientStore's reference, so `s` must stay alive as long as the client does.
  net::RelayClient client_of(store::Store& s) {
    auto client = net::RelayClient::create(std::make_unique<StoreClientStore>(s), server_);
    if (!client) throw std::runtime_error(client.error().to_string());
    if (auto connected = client->connect(); !connected)
      throw std::runtime_error(connected.error().to_string());
    return std::move(*client);
  }

  // Separates two failures: no answer at all, and an answer whose payload is an error. Both are
  // recorded without stopping the test and yield an empty value, so a caller that needs a field
  // must check for it, as send does.
  static json::Value ok_of(net::RelayClient& client, std::string_view op, json::Value body) {
    auto answer = client.request(op, std::move(body));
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

  // Sends sealed bytes to the room and gives their place.
  static std::uint64_t send(net::RelayClient& client, const Bytes& bytes) {
    json::Value body;
    body.set("room", kRoom);
    body.set("bytes", base64_encode(bytes));
    const json::Value placed = ok_of(client, "send", std::move(body));
    const json::Value* seq = placed.find("seq");
    // An empty value from a failed request also ends here, so a place is never made up.
    if (seq == nullptr || !seq->if_unsigned()) throw std::runtime_error("no place: " + json::write(placed));
    return *seq->if_unsigned();
  }

  // Declared before the relay, so the directory is removed after the relay object is destroyed.
  rooms::testing::TempDir dir_;
  std::unique_ptr<net::live::RelayProcess> relay_;
  std::string server_;
};

// Places in the room: 0 opening record, 1 A adds C, 2 C's reaction, 3 A adds its phone, 4 A's
// post. C has read up to place 1, so the range it misses is 2 up to but not including 5.
TEST_F(AwayLive, AwayAnswerLeavesAGapAFailedReactionAndTheRoomToRejoin) {
  const Person ann = net::live::sign_up(server_, "ann@example.org", "ann.042");
  const Person cid = net::live::sign_up(server_, "cid@example.org", "cid.007");
  store::Store a = rooms::testing::open_store(dir_, "a", ann.person + "/desk");
  store::Store c = rooms::testing::open_store(dir_, "c", cid.person + "/desk");
  // The phone never connects. Its store supplies the key package for A's second change.
  store::Store a_phone = rooms::testing::open_store(dir_, "a-phone", ann.person + "/phone");
  publish(a, ann);
  publish(c, cid);
  net::RelayClient a_client = client_of(a);
  net::RelayClient c_client = client_of(c);

  // A opens the room (its role record at place 0) and adds C at place 1.
  Bytes info;
  {
    // Group, room row, read position and roles are committed together, so A never holds a room
    // with some of them missing. The position starts at 1 because A writes the record at place 0
    // itself.
    auto tx = must(store::Transaction::begin(a.connection()));
    info = must(rooms::create_room_group(a, kRoom));
    must(a.connection().execute("INSERT INTO rooms (id, name) VALUES (?1, ?1)", {kRoom}));
    must(a.connection().execute("INSERT INTO room_sync (room, next_seq) VALUES (?1, 1)", {kRoom}));
    must(store::put_room_roles(a, kRoom, store::RoomRoles{.owner = ann.person}, 0, std::nullopt));
    must(tx.commit());
  }
  json::Value open;
  open.set("room", kRoom);
  open.set("groupInfo", base64_encode(info));
  open.set("record", net::live::opening_record(std::string(kRoom), ann, rooms::testing::now_ms()));
  ok_of(a_client, "open", std::move(open));

  // Sealing leaves A's group in its old epoch with the change pending. It moves on when merge()
  // runs, after the relay has given the commit its place.
  auto seal_change = [&](const Bytes& package) {
    auto tx = must(store::Transaction::begin(a.connection()));
    rooms::SealedChange sealed = must(rooms::seal_room_change(a, kRoom, {package}, {}));
    must(tx.commit());
    return sealed;
  };
  auto merge = [&] {
    auto tx = must(store::Transaction::begin(a.connection()));
    must(rooms::apply_own_key_change(a, kRoom));
    must(tx.commit());
  };
  const rooms::SealedChange adds_c = seal_change(rooms::testing::key_package_of(c));
  ASSERT_EQ(send(a_client, adds_c.commit), 1u);
  merge();
  json::Value welcome;
  welcome.set("to", cid.person + "/desk");
  welcome.set("room", kRoom);
  // Place of the commit that adds C, as just checked on send.
  welcome.set("seq", 1);
  welcome.set("bytes", base64_encode(*adds_c.welcome));
  ok_of(a_client, "welcome", std::move(welcome));
  // C joins from the welcome instead of reading the commit at place 1, so its first place to read
  // is 2. The callback accepts whatever it is asked about.
  must(rooms::join_room_from_welcome(c, kRoom, kRoom, *adds_c.welcome, 2, adds_c.commit,
                                     [](std::string_view, BytesView, bool) { return true; }));

  // C reacts; the relay takes it at place 2, and C goes away before reading it back.
  const records::MessageContent reaction{records::MessageContent::React{"x1", "p0", "+1"}};
  const std::string reaction_text = *reaction.to_json();
  Bytes reaction_bytes;
  {
    auto tx = must(store::Transaction::begin(c.connection()));
    reaction_bytes = must(rooms::seal_room_message(c, kRoom, net::live::text_bytes(reaction_text)));
    must(tx.commit());
  }
  const std::uint64_t reacted = send(c_client, reaction_bytes);
  // Written by hand as the state after a send whose entry was not read back: accepted_seq is 2 and
  // there is no failed_reason. Settling has to find this row by its place within the skipped
  // range.
  must(c.connection().execute(
      "INSERT INTO outbox (local_id, room, kind, bytes, created_at, accepted_seq, content) "
      "VALUES ('x1', ?1, 'message', ?2, 1, ?3, ?4)",
      {kRoom, reaction_bytes, static_cast<std::int64_t>(reacted), net::live::text_bytes(reaction_text)}));

  // Meanwhile A changes the group and posts.
  ASSERT_EQ(send(a_client, seal_change(rooms::testing::key_package_of(a_phone)).commit), 3u);
  // Must come before the post is sealed, so that the post belongs to epoch 2, which C has not
  // reached.
  merge();
  Bytes post;
  {
    auto tx = must(store::Transaction::begin(a.connection()));
    post = must(rooms::seal_message_checked(
        a, kRoom, records::MessageContent{records::MessageContent::Post{"p1", "hello", {}, {}, {}, {}}},
        rooms::testing::now_ms()));
    must(tx.commit());
  }
  ASSERT_EQ(send(a_client, post), 4u);
  // Far longer than the one millisecond an entry is kept, so places 2 to 4 are all gone when C
  // reads.
  std::this_thread::sleep_for(20ms);

  json::Value read;
  read.set("room", kRoom);
  read.set("from", must(store::next_seq(c, kRoom)));
  const json::Value answer = ok_of(c_client, "read", std::move(read));
  const json::Value* away = answer.find("away");
  // Fatal, because the lines below dereference the fields of this object without checks.
  ASSERT_TRUE(away) << json::write(answer);
  const std::uint64_t missed_from = *away->find("missedFrom")->if_unsigned();
  const std::uint64_t kept_from = *away->find("keptFrom")->if_unsigned();
  // The epoch travels as a JSON string, so it is parsed here, unlike the two places, which are
  // numbers.
  const std::uint64_t kept_epoch = std::stoull(*away->find("keptFromEpoch")->if_string());
  const std::optional<Bytes> kept_group = hex_decode(*away->find("keptFromGroup")->if_string());
  EXPECT_EQ(missed_from, 2u);
  // One past the last place, 4: nothing in the room is still kept, so reading could resume only
  // with the next entry.
  EXPECT_EQ(kept_from, 5u);
  // The group starts in epoch 0, adding C makes it 1 and adding the phone makes it 2. C is still
  // in epoch 1.
  EXPECT_EQ(kept_epoch, 2u);  // A's second change, which C never read

  auto again = settle_skipped_range(c, kRoom, missed_from, kept_from, kept_epoch, kept_group,
                                    rooms::testing::now_ms());
  ASSERT_TRUE(again) << again.error().message();
  // The reaction is not handed back to the caller. Its outcome is the failed_reason on its outbox
  // row, checked below.
  EXPECT_TRUE(again->empty());
  // The end of a gap is exclusive: {2, 5} covers places 2, 3 and 4.
  EXPECT_EQ(store::room_gaps(c, kRoom), (std::vector<store::Gap>{{2, 5}}));
  EXPECT_EQ(count_rows(c, "SELECT COUNT(*) FROM outbox WHERE local_id = 'x1' AND failed_reason = ?1",
                       {kTakenWhileAway}),
            1);
  // The position moves past the gap although none of its entries were read, so the same range is
  // not asked for again.
  EXPECT_EQ(store::next_seq(c, kRoom), 5u);
  EXPECT_EQ(store::must_rejoin(c, kRoom), true);
  // Even an empty page is refused, so the refusal comes from the rejoin mark and not from an entry
  // that fails to open.
  auto refused = apply_room_entries(c, kRoom, {}, [](std::string_view, BytesView, bool) { return true; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "store: this device must be added to room r1 again before it reads on (it was away too long)");
}

}  // namespace
}  // namespace nolvane::core::outbox

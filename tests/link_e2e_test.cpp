// Linking a new computer against a real nolvane-relay: person A's device A1
// is the computer in use (behind a rewriting proxy, reading a manual clock),
// in two rooms with B1; the test plays the new computer itself, with a fresh
// store, A's sign-in session, a pairing socket and the link functions of
// the new computer's side.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/encoding.h"
#include "core/files/sealed.h"
#include "core/link/channel.h"
#include "core/link/conversation.h"
#include "core/net/fixtures/pair_client.h"
#include "core/net/store_adapter.h"
#include "core/net/transfers.h"
#include "core/ops/approve_device.h"
#include "core/ops/devices.h"
#include "core/ops/directory.h"
#include "core/ops/hello_wait.h"
#include "core/ops/pairing.h"
#include "core/rooms/groups.h"
#include "core/snapshot/sealed_history.h"
#include "core/store/identity.h"
#include "core/store/people.h"
#include "tests/rewrite_proxy.h"
#include "tests/three_devices.h"

namespace nolvane::e2e {
namespace {

namespace fs = std::filesystem;
namespace net = core::net;
namespace link = core::link;
namespace store = core::store;
using net::testing::PairSocket;
using ::testing::HasSubstr;

// Plays the linking protocol from both ends on the test's own thread: E, the computer in use,
// waits in short turns, while N, the new computer, sends and receives by hand over its pairing
// socket. The fixture's helpers follow the protocol's order, from open_code and join through
// exchange, hello and adopt to the ready wait, and candidate and ready run the early stages for
// tests that start later. OpenPairing carries E's state between steps and NewComputer carries N's.
// E's requests pass through the proxy, where a test can change answers or count requests. Helpers
// returning a value throw when a step breaks, because gtest's ASSERT macros work only in functions
// returning void.
constexpr std::string_view kLinkRoom1 = "link-one";
constexpr std::string_view kLinkRoom2 = "link-two";
// The wait passed to one turn of E. The loops below allow 20 turns, so they ask for 20 x 500 ms =
// 10 seconds of waiting before they give up.
constexpr auto kLinkTurn = std::chrono::milliseconds(500);

// The new computer as the test plays it: its own store and identity, its
// end of the pairing, and once it has the account, a client of its own.
struct NewComputer {
  // The "{person}/{device}" name that the hello carries and the directory lists.
  std::string identity;
  // Comes from set_identity in join. The hello, the directory entry and the vouch must agree on
  // this key.
  Bytes signature_key;
  std::optional<Store> store;  // until its client takes it
  PairSocket socket;
  // Set by join and used up by exchange, which replaces it with the channel.
  std::optional<link::LinkHandshake> handshake;
  // Empty until exchange has run. n_send and n_receive dereference it unchecked, so neither may be
  // called earlier.
  std::optional<link::LinkChannel> channel;
  Member member;  // connected as itself once the account is adopted
};

// Gives each test a relay with two populated rooms, then moves A1 behind the proxy and onto the
// manual clock. That switch comes last in SetUp, so the rooms are built over A1's earlier
// connection and the proxy starts without those requests.
class LinkLive : public ::testing::Test {
 public:
  void SetUp() override {
    td_ = std::make_unique<ThreeDevices>();
    // Sealed histories are made in the temporary folder: this test's own.
    temp_ = td_->folder() / "tmp";
    fs::create_directories(temp_);
    // Copied into a string because the pointer from getenv may stop being valid once setenv
    // changes the same variable.
    if (const char* old = std::getenv("TMPDIR")) old_temp_ = old;
    ::setenv("TMPDIR", temp_.c_str(), 1);

    Member& a1 = td_->a1_;
    Member& b1 = td_->b1_;
    // Adding B1 to a room uses up one key package, so two rooms need two.
    publish_key_packages(b1, 2);
    for (const std::string_view room : {kLinkRoom1, kLinkRoom2}) {
      td_->open_room(a1, room, room);
      td_->add(a1, room, {&b1});
    }
    // B1 has to be in both rooms before the posts below, since it writes into the first one
    // itself.
    td_->pass_until(
        {&b1}, [&] { return td_->joined(b1, kLinkRoom1) && td_->joined(b1, kLinkRoom2); },
        "B1 in both rooms");
    td_->post(a1, kLinkRoom1, "one from a");
    td_->post(b1, kLinkRoom1, "one from b");
    td_->post(a1, kLinkRoom2, "two from a");
    // Two lines are A1's own post and B1's. Waiting for both means that the history handed over
    // later holds a message from another person too.
    td_->pass_until({&a1}, [&] { return td_->room_view(a1, kLinkRoom1).size() >= 2; }, "A1 reads B1");

    // Starts at A1's present time, so the switch of clocks is no jump for A1. From here on E's
    // time moves when a test advances it.
    clock_ = std::make_unique<ManualClock>(now_of(a1));
    proxy_ = std::make_unique<RewriteProxy>(td_->relay().port());
    net::ClientOptions options;
    // A plain pointer: the fixture keeps ownership, so the clock has to outlive the client.
    options.clock = clock_.get();
    td_->speak_through(a1, proxy_->address(), options);
  }

  // TMPDIR belongs to the whole process, so it is put back for later tests, and removed if it was
  // not set before.
  void TearDown() override {
    if (old_temp_) {
      ::setenv("TMPDIR", old_temp_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

  // E is A1, the computer in use. These two accessors keep the tests in the protocol's terms.
  Member& e() { return td_->a1_; }
  RelayClient& e_client() { return *td_->a1_.client; }

  net::OpenPairing open_code(std::string_view code) {
    auto opened = net::pair_open(e_client(), "code", link::LinkPassword::code(code));
    if (!opened) throw std::runtime_error("pairOpen: " + opened.error().to_string());
    return std::move(*opened);
  }

  // A fresh store with the identity "{A}/{device}", joined to the newest
  // pairing, its exchange message sent with `code`.
  std::unique_ptr<NewComputer> join(std::string_view device, std::string_view code) {
    auto n = std::make_unique<NewComputer>();
    n->identity = e().person_id() + "/" + std::string(device);
    const fs::path folder = td_->folder() / device;
    fs::create_directories(folder);
    auto opened = Store::open(folder / "n.db", Bytes(32, 0x24), false);
    if (!opened) throw std::runtime_error(opened.error().message());
    auto key = store::set_identity(*opened, n->identity);
    if (!key) throw std::runtime_error(key.error().message());
    n->signature_key = std::move(*key);
    n->store = std::move(*opened);
    // N signs in with the same person and session as E. The session gets it as far as the pairing;
    // the account key arrives later, in adopt.
    if (!n->socket.open(td_->relay().port(), e().person_id(), e().person.session)) {
      throw std::runtime_error("the pairing socket was refused: " + n->socket.refused_body());
    }
    // A wrong code goes unnoticed here. Both sides can complete the exchange with different codes,
    // and the mismatch shows when E tries to open the first sealed message.
    auto started = link::start_link_handshake(link::LinkSide::N, link::LinkPassword::code(code), "code");
    if (!started) throw std::runtime_error(started.error().to_string());
    // Sent before the handshake is moved into `n`, since `started` must not be used after the
    // move.
    n->socket.send(started->first_message());
    n->handshake = std::move(*started);
    return n;
  }

  // E's turns until its half of the exchange is done, then N's finish.
  void exchange(net::OpenPairing& pairing, NewComputer& n) {
    for (int turn = 0; turn < 20 && !pairing.channel; ++turn) {
      // The same call serves the exchange and the hello. N has not sent a hello yet, so here it
      // can move no further than setting pairing.channel, which ends the loop.
      auto outcome = net::await_new_device_hello(e_client(), pairing, kLinkTurn);
      if (!outcome) throw std::runtime_error("hello wait: " + outcome.error().to_string());
    }
    if (!pairing.channel) throw std::runtime_error("no exchange");
    auto theirs = n.socket.receive();
    if (!theirs) throw std::runtime_error("no exchange message from E");
    auto channel = link::finish_link_handshake(std::move(*n.handshake), *theirs);
    // finish_link_handshake took the contents, but a moved-from optional still counts as set, so
    // it is cleared by hand.
    n.handshake.reset();
    if (!channel) throw std::runtime_error(channel.error().to_string());
    n.channel = std::move(*channel);
  }

  // E's turns until one is decisive.
  expected<std::optional<net::NewDeviceCandidate>, net::NetError> hello_outcome(net::OpenPairing& pairing) {
    for (int turn = 0; turn < 20; ++turn) {
      auto outcome = net::await_new_device_hello(e_client(), pairing, kLinkTurn);
      if (!outcome || *outcome) return outcome;
    }
    throw std::runtime_error("no hello came");
  }

  void n_send(NewComputer& n, const json::Value& message) {
    n.socket.send(link::seal_link_message(*n.channel, message));
  }
  json::Value hello_of(const NewComputer& n, std::string_view name = "Ann's laptop") {
    return link::hello_message(n.identity, n.signature_key, name);
  }
  // Returns nullopt when no message came, whether the wait ran out or the socket was closed; tests
  // that care which one look at the socket. A message that arrives but cannot be opened throws, so
  // it is never mistaken for silence.
  std::optional<json::Value> n_receive(NewComputer& n,
                                       std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    auto sealed = n.socket.receive(wait);
    if (!sealed) return std::nullopt;
    auto opened = link::open_link_message(*n.channel, *sealed);
    if (!opened) throw std::runtime_error(opened.error().to_string());
    return std::move(*opened);
  }

  // Up to the accepted hello.
  std::pair<net::OpenPairing, std::unique_ptr<NewComputer>> candidate(std::string_view device) {
    // The pairing must be open before join, whose socket attaches to the newest one.
    net::OpenPairing pairing = open_code("424242");
    auto n = join(device, "424242");
    exchange(pairing, *n);
    n_send(*n, hello_of(*n));
    auto outcome = hello_outcome(pairing);
    if (!outcome || !*outcome) throw std::runtime_error("the hello was not accepted");
    // Both are moved explicitly because a braced return would copy them, and a unique_ptr cannot
    // be copied.
    return {std::move(pairing), std::move(n)};
  }

  // N takes approving and the account, adopts the key and connects as
  // itself with its key packages published.
  link::LinkedAccount adopt(NewComputer& n, int key_packages = 7) {
    std::optional<link::LinkedAccount> account;
    // read_account_wait gives an empty optional for the approving message, so the loop reads on;
    // the account ends it. A refusal from E is an error and throws.
    while (!account) {
      auto message = n_receive(n);
      if (!message) throw std::runtime_error("no account came");
      auto read = link::read_account_wait(*message);
      if (!read) throw std::runtime_error(read.error().to_string());
      account = std::move(*read);
    }
    if (!store::adopt_account_key(*n.store, account->key_pair.view())) throw std::runtime_error("adopt");
    n.member.identity = n.identity;
    n.member.person.person = e().person.person;
    n.member.person.session = e().person.session;
    n.member.person.account = e().person.account.copy();
    auto client = RelayClient::create(net::client_store_of(std::move(*n.store)), td_->server());
    // The store now belongs to the client. Clearing the optional keeps later code from taking the
    // emptied value for a usable store.
    n.store.reset();
    if (!client) throw std::runtime_error(client.error().to_string());
    n.member.client = std::make_unique<RelayClient>(std::move(*client));
    if (auto connected = n.member.client->connect(); !connected) {
      throw std::runtime_error("N connects: " + connected.error().to_string());
    }
    publish_key_packages(n.member, key_packages);
    return std::move(*account);
  }

  // Like hello_outcome, it returns E's error for the test to compare. False from await_ready means
  // that ready has not come yet, and twenty such turns throw.
  expected<void, net::NetError> ready_wait(net::OpenPairing& pairing) {
    for (int turn = 0; turn < 20; ++turn) {
      auto ready = net::await_ready(e_client(), pairing, kLinkTurn);
      if (!ready) return unexpected(ready.error());
      if (*ready) return {};
    }
    throw std::runtime_error("no ready came");
  }

  // Up to E's ready wait ending with N's ready.
  std::pair<net::OpenPairing, std::unique_ptr<NewComputer>> ready(std::string_view device) {
    auto [pairing, n] = candidate(device);
    if (auto begun = net::begin_approval(e_client(), pairing); !begun) {
      throw std::runtime_error("approval: " + begun.error().to_string());
    }
    // The returned account is dropped, as these tests need only its effects on N's store and
    // client.
    adopt(*n);
    n_send(*n, link::ready_message());
    if (auto waited = ready_wait(pairing); !waited) throw std::runtime_error(waited.error().to_string());
    return {std::move(pairing), std::move(n)};
  }

  // The history of N's done message, which must name `rooms` rooms.
  json::Value done_history(NewComputer& n, std::uint64_t rooms) {
    auto done = n_receive(n);
    if (!done) throw std::runtime_error("no done came");
    // Checked on the raw message, so a missing field, a value that is no unsigned number and a
    // different count all fail here.
    if (done->find("rooms") == nullptr || done->find("rooms")->if_unsigned() != rooms) {
      throw std::runtime_error("done names other rooms: " + json::write(*done));
    }
    auto history = link::read_done(*done);
    if (!history || !*history) throw std::runtime_error("done has no history: " + json::write(*done));
    return **history;
  }

  // The directory's entry for the identity, read by E.
  std::optional<net::LookupEntry> listed(std::string_view identity) {
    json::Value body;
    body.set("identity", identity);
    auto answer = e_client().request("lookup", std::move(body));
    if (!answer) throw std::runtime_error(answer.error().to_string());
    if (answer->err) return std::nullopt;
    return net::parse_directory_device(answer->ok);
  }

  // The new computer fetches and opens the linked history.
  void fetch_history(NewComputer& n, const json::Value& history) {
    auto linked = link::read_linked_history(history);
    ASSERT_TRUE(linked) << linked.error().to_string();
    auto blob = net::get_blob(*n.member.client, linked->id);
    ASSERT_TRUE(blob) << blob.error().to_string();
    // The message gives the history's size before sealing, while the download and the opening both
    // work with the longer sealed form, so its length is worked out once for both.
    const std::uint64_t sealed = core::files::sealed_length(linked->size);
    // Lies outside temp_, so N's download cannot be counted among the files that E should have
    // removed.
    const fs::path path = td_->folder() / "history.sealed";
    ASSERT_TRUE(net::http_download(*n.member.client, blob->address, blob->token, path, sealed));
    auto opened =
        core::snapshot::open_history_file(n.member.store(), path, linked->key.view(), linked->sha256, sealed);
    ASSERT_TRUE(opened) << opened.error().to_string();
  }

  // Reads E's own store, so it tells whom E believes to be in the room, not whether N has received
  // its welcome.
  bool member_of(std::string_view room, std::string_view identity) {
    auto members = core::rooms::room_member_identities(e().store(), room);
    if (!members) throw std::runtime_error(members.error().message());
    return std::ranges::find(*members, identity) != members->end();
  }

  // Lists by name prefix in the folder TMPDIR points to, which leaves out other temporary files.
  // Empty means that E's sealed history was cleaned up.
  std::vector<std::string> sealed_temp_files() {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(temp_)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("nolvane-sealed-")) found.push_back(name);
    }
    return found;
  }

  // A refusal in R2's place of the relay's answer to the second key package
  // taken for `identity`.
  void refuse_second_key_package(std::string identity) {
    // Shared because a std::function may be copied: the copies must count together. The call is
    // also const, so the count has to be changed through a pointer.
    auto taken = std::make_shared<std::atomic<int>>(0);
    proxy_->set_rule([identity, taken](const json::Value& request,
                                       const json::Value& answer) -> std::optional<std::string> {
      const json::Value* op = request.find("t");
      const json::Value* who = request.find("identity");
      // The null checks come first, since requests of other kinds need not have an identity, and
      // `||` stops before the dereference.
      if (op == nullptr || *op->if_string() != "takeKeyPackage" || who == nullptr ||
          *who->if_string() != identity) {
        return std::nullopt;
      }
      // The first taking makes the count 1 and passes, the second makes it 2 and is refused, and
      // from 3 on they pass again. With one taking per room, the first room succeeds and the
      // second fails.
      if (++*taken != 2) return std::nullopt;
      json::Value refused;
      refused.set("t", "re");
      // The id of the real answer is kept so that E's client can match the refusal to its request.
      refused.set("id", *answer.find("id"));
      refused.set("err", "no key package left");
      return json::write(refused);
    });
  }

  // Declared before td_, since members are destroyed in reverse order and the client inside td_
  // still points to this clock.
  std::unique_ptr<ManualClock> clock_;
  std::unique_ptr<RewriteProxy> proxy_;
  std::unique_ptr<ThreeDevices> td_;  // before the proxy and clock it uses go
  fs::path temp_;
  std::optional<std::string> old_temp_;
};

TEST_F(LinkLive, RightCodeThenApprovalHandsOverAccountRoomsAndHistory) {
  // The leading zero counts: the code is handled as text, and as a number it would come out one
  // digit short.
  net::OpenPairing pairing = open_code("042424");
  auto n = join("laptop-0a0b0c", "042424");
  // A post while the hello is awaited: its notice must wait in the queue.
  td_->post(td_->b1_, kLinkRoom1, "during the hello wait");
  exchange(pairing, *n);
  // The spaces around the name must reach the candidate unchanged, as the check below compares
  // them too.
  n_send(*n, hello_of(*n, " Ann's laptop "));
  auto outcome = hello_outcome(pairing);
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  ASSERT_TRUE(*outcome);
  EXPECT_EQ((*outcome)->identity, n->identity);
  EXPECT_EQ((*outcome)->name, " Ann's laptop ");
  EXPECT_EQ((*outcome)->signature_key, n->signature_key);

  // The candidate again, at once: a pair event queued for the pairing stays.
  e_client().events().push_back(net::event::Pair{net::PairJoined{}, pairing.pairing, pairing.attempt});
  // With a wait of zero nothing new can be waited for, so the answer has to be the candidate
  // already remembered in the pairing.
  auto again = net::await_new_device_hello(e_client(), pairing, std::chrono::milliseconds(0));
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(**again, **outcome);
  // Proves that the call above left the event alone, and also takes it out of the queue. Left
  // there, it would make the ready wait below fail with "the new device joined the pairing twice".
  EXPECT_TRUE(net::take_queued_event(e_client().events(), pairing.pairing, pairing.attempt));

  ASSERT_TRUE(net::begin_approval(e_client(), pairing));
  // The device is listed as soon as the approval begins, before N has adopted the account or said
  // ready.
  auto entry = listed(n->identity);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->signature_key, n->signature_key);
  EXPECT_TRUE(
      net::check_vouch(n->identity, e().person.account.public_key, entry->signature_key, entry->vouch));
  const link::LinkedAccount account = adopt(*n);
  EXPECT_EQ(account.key_pair, *store::account_key_pair(e().store()));
  EXPECT_EQ(account.rooms, 2u);

  td_->post(td_->b1_, kLinkRoom1, "during the ready wait");
  n_send(*n, link::ready_message());
  ASSERT_TRUE(ready_wait(pairing));
  auto finished = net::finish_approval(e_client(), pairing);
  ASSERT_TRUE(finished) << finished.error().to_string();
  EXPECT_TRUE(member_of(kLinkRoom1, n->identity));
  EXPECT_TRUE(member_of(kLinkRoom2, n->identity));
  for (const std::string_view room : {kLinkRoom1, kLinkRoom2}) {
    EXPECT_NO_THROW(wait_for_welcome(n->member, room)) << room;
  }

  const json::Value history = done_history(*n, 2);
  // E's views are taken before its pass at the end of the test, because that pass brings in the
  // two posts made during the waits.
  const std::vector<std::string> r1 = td_->room_view(e(), kLinkRoom1);
  const std::vector<std::string> r2 = td_->room_view(e(), kLinkRoom2);
  fetch_history(*n, history);
  EXPECT_EQ(td_->room_view(n->member, kLinkRoom1), r1);
  EXPECT_EQ(td_->room_view(n->member, kLinkRoom2), r2);
  EXPECT_TRUE(sealed_temp_files().empty());

  // The relay holds no pairing any more.
  json::Value send;
  send.set("pairing", pairing.pairing);
  send.set("attempt", pairing.attempt);
  send.set("bytes", "AA==");
  auto gone = e_client().request("pairSend", std::move(send));
  // The request itself succeeds; the relay's refusal travels inside the answer, in err.
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->err, "no such pairing");

  // Both posts made while E waited are read by its next pass.
  EXPECT_FALSE(queued<net::event::New>(e_client().events()).empty());
  td_->pass(e());
  const std::vector<std::string> read = td_->room_view(e(), kLinkRoom1);
  for (const char* text : {"during the hello wait", "during the ready wait"}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(std::ranges::any_of(
        read, [&](const std::string& line) { return line.find(text) != std::string::npos; }));
  }
}

TEST_F(LinkLive, WrongCodeEndsThePairingForBothSides) {
  net::OpenPairing pairing = open_code("111111");
  auto n = join("laptop-0d0e0f", "222222");
  // Succeeds despite the different codes, so the failure is expected from the hello below and not
  // from here.
  exchange(pairing, *n);
  n_send(*n, hello_of(*n));
  auto outcome = hello_outcome(pairing);
  ASSERT_FALSE(outcome);
  ASSERT_NE(outcome.error().link_error(), nullptr);
  EXPECT_EQ(outcome.error().link_error()->kind(), net::LinkError::Kind::WrongCodeOrTampered);
  // No sealed refusal comes, unlike for a hello that opens but fails a check: the two sides share
  // no key, so N learns the reason from the socket's close.
  EXPECT_FALSE(n->socket.receive());
  EXPECT_TRUE(n->socket.closed());
  EXPECT_EQ(n->socket.close_reason(), "the code was wrong");
  // exchange left the channel set, so empty here means that the failed hello discarded it.
  EXPECT_FALSE(pairing.channel);
  EXPECT_FALSE(listed(n->identity));
}

TEST_F(LinkLive, HelloThatFailsACheckGetsASealedRefusal) {
  const std::string person = e().person_id();
  const std::string other_person = td_->b1_.person_id();
  struct Row {
    const char* name;
    std::function<json::Value(const NewComputer&)> hello;
    std::string reason;
  };
  // Each row breaks one thing in an otherwise acceptable hello, so the reason can come from just
  // one check.
  const Row rows[] = {
      {"not a hello",
       [](const NewComputer& n) {
         json::Value v = link::hello_message(n.identity, n.signature_key, "x");
         v.set("t", "hullo");
         return v;
       },
       "the new device did not send a hello"},
      {"no identity",
       [](const NewComputer& n) {
         json::Value v;
         v.set("t", "hello");
         v.set("signatureKey", hex_encode(n.signature_key));
         v.set("name", "x");
         return v;
       },
       "the new device's hello has no identity"},
      {"a 62-character key",
       [](const NewComputer& n) {
         json::Value v = link::hello_message(n.identity, n.signature_key, "x");
         // A 32-byte key is 64 hex characters; dropping the first two leaves 62, which are still
         // valid hex, so the length alone is at fault.
         v.set("signatureKey", hex_encode(n.signature_key).substr(2));
         return v;
       },
       "the new device's signatureKey is not 64 hex characters"},
      {"a tab in the name",
       [](const NewComputer& n) { return link::hello_message(n.identity, n.signature_key, "Ann's\tlaptop"); },
       "the new device's name is missing, longer than 64 characters, or has control characters"},
      {"no slash", [&](const NewComputer& n) { return link::hello_message(person, n.signature_key, "x"); },
       "the new device's identity is not a person/device name"},
      {"another person",
       [&](const NewComputer& n) { return link::hello_message(other_person + "/x", n.signature_key, "x"); },
       "the new device named an identity of another person's account"},
  };
  int device = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    net::OpenPairing pairing = open_code("303030");
    // A new name for each row, laptop-r0 to laptop-r5, gives each its own folder and store. The
    // pairing is new as well, since a refusal closes the one before.
    auto n = join("laptop-r" + std::to_string(device++), "303030");
    exchange(pairing, *n);
    n_send(*n, row.hello(*n));
    auto outcome = hello_outcome(pairing);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), net::NetError::refused(row.reason));
    auto refusal = n_receive(*n);
    ASSERT_TRUE(refusal);
    // N sees the same reason as E, with a prefix saying who refused.
    EXPECT_EQ(link::read_account_wait(*refusal).error(),
              net::NetError::refused("the device in use refused: " + row.reason));
    EXPECT_FALSE(n->socket.receive());
    EXPECT_TRUE(n->socket.closed());
  }
}

TEST_F(LinkLive, DirectoryDecidesOverAListedIdentity) {
  const std::string person = e().person_id();
  const crypto::Ed25519KeyPair other_account = crypto::ed25519_from_seed(Bytes(32, 7));
  struct Row {
    const char* name;
    bool publish_same_key;
    bool publish_other_key;
    bool rewrite_account_key;
    std::string refusal;  // empty: accepted
  };
  const Row rows[] = {
      {"listed with the same key and a good vouch", true, false, false, ""},
      {"listed with another signature key", false, true, false, "a device of that name is already linked"},
      {"listed under another account key", true, false, true, person + "'s account key changed; not trusted"},
  };
  int device = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    net::OpenPairing pairing = open_code("515151");
    auto n = join("laptop-d" + std::to_string(device++), "515151");
    if (row.publish_same_key || row.publish_other_key) {
      const Bytes key = row.publish_same_key ? n->signature_key : Bytes(32, 0x11);
      // The other key gets a proper vouch of its own, so the second row is refused for the
      // differing key and not for a bad vouch.
      ASSERT_TRUE(
          net::publish_device(e_client(), n->identity, key, *store::vouch_for_device(e().store(), key)));
    }
    if (row.rewrite_account_key) {
      const std::string other = hex_encode(other_account.public_key);
      // Set after the device was published and before the hello, so that the lookup E makes to
      // judge the hello meets the changed answer. The relay's directory itself keeps the right
      // key.
      proxy_->set_rule(
          [other](const json::Value& request, const json::Value& answer) -> std::optional<std::string> {
            const json::Value* op = request.find("t");
            if (op == nullptr || *op->if_string() != "lookup" || answer.find("ok") == nullptr)
              return std::nullopt;
            // The answer is const, so a copy is changed. Only accountKey inside ok is replaced;
            // the signature key and vouch stay as listed.
            json::Value changed = answer;
            for (json::Member& m : *changed.if_object()) {
              if (m.key == "ok") m.value.set("accountKey", other);
            }
            return json::write(changed);
          });
    }
    // Counted as a difference because the rows share E's store, and a change recorded by one row
    // must not count for another.
    const std::int64_t changes_before = count(e(), "SELECT COUNT(*) FROM key_changes");
    exchange(pairing, *n);
    n_send(*n, hello_of(*n));
    auto outcome = hello_outcome(pairing);
    // Cleared as soon as the outcome is known, before a `continue` or a failed ASSERT can skip it.
    proxy_->set_rule(nullptr);
    if (row.refusal.empty()) {
      ASSERT_TRUE(outcome) << outcome.error().to_string();
      ASSERT_TRUE(*outcome);
      EXPECT_EQ((*outcome)->identity, n->identity);
      continue;
    }
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), net::NetError::refused(row.refusal));
    auto refusal = n_receive(*n);
    ASSERT_TRUE(refusal);
    EXPECT_EQ(link::read_account_wait(*refusal).error(),
              net::NetError::refused("the device in use refused: " + row.refusal));
    // The replaced account key must leave one record behind. A differing signature key is merely a
    // name already in use and records nothing.
    EXPECT_EQ(count(e(), "SELECT COUNT(*) FROM key_changes") - changes_before,
              row.rewrite_account_key ? 1 : 0);
  }
}

TEST_F(LinkLive, ReadyWaitFailures) {
  struct Row {
    const char* name;
    std::function<void(LinkLive&, net::OpenPairing&, NewComputer&)> meanwhile;
    net::NetError error;
  };
  const Row rows[] = {
      {"five minutes pass",
       [](LinkLive& t, net::OpenPairing&, NewComputer&) { t.clock_->advance(std::chrono::seconds(300)); },
       net::NetError::timeout("the other device did not finish linking within 5 minutes")},
      {"hello instead of ready",
       [](LinkLive& t, net::OpenPairing&, NewComputer& n) {
         // Built by hand with the single field t, because the expected error quotes the whole
         // message.
         json::Value hello;
         hello.set("t", "hello");
         t.n_send(n, hello);
       },
       net::NetError::unexpected(R"(the new device sent {"t":"hello"} instead of ready)")},
      {"joined again",
       [](LinkLive& t, net::OpenPairing& pairing, NewComputer&) {
         // A made-up event with this pairing's own id and attempt, put straight into E's queue, so
         // no second socket is needed.
         t.e_client().events().push_back(
             net::event::Pair{net::PairJoined{}, pairing.pairing, pairing.attempt});
       },
       net::NetError::unexpected("the new device joined the pairing twice")},
      {"the new computer leaves", [](LinkLive&, net::OpenPairing&, NewComputer& n) { n.socket.leave(); },
       net::NetError::refused("the pairing ended: the new device left")},
  };
  int device = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto [pairing, n] = candidate("laptop-w" + std::to_string(device++));
    ASSERT_TRUE(net::begin_approval(e_client(), pairing));
    adopt(*n);
    // The proxy's list grows over the rows, so the comparison is with the length at this point.
    const std::size_t ends_before = proxy_->requests_of("pairEnd").size();
    td_->post(td_->b1_, kLinkRoom1, std::string("while waiting: ") + row.name);
    row.meanwhile(*this, pairing, *n);
    auto waited = ready_wait(pairing);
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error(), row.error);
    // The device stays published, no room was touched, and the pairing was
    // not ended from here.
    EXPECT_TRUE(listed(n->identity));
    EXPECT_FALSE(member_of(kLinkRoom1, n->identity));
    EXPECT_FALSE(member_of(kLinkRoom2, n->identity));
    EXPECT_EQ(proxy_->requests_of("pairEnd").size(), ends_before);
    // The post made meanwhile waits for the next pass.
    EXPECT_FALSE(queued<net::event::New>(e_client().events()).empty());
    // Reads the post and so clears its notice from the queue; otherwise the next row's check could
    // pass on a notice left by this one.
    td_->pass(e());
  }
}

TEST_F(LinkLive, ARoomThatRefusesStillGetsDoneWithTheOtherRoom) {
  auto [pairing, n] = ready("laptop-0f0f0f");
  // Set after ready, when the rooms are still untouched, so the counting starts with the first
  // room's key package.
  refuse_second_key_package(n->identity);
  auto finished = net::finish_approval(e_client(), pairing);
  proxy_->set_rule(nullptr);
  // The call reports an error although part of its work stands: the first room was joined, and the
  // done message checked below was still sent.
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error().kind(), net::NetError::Kind::Refused);
  EXPECT_THAT(finished.error().text(),
              HasSubstr("the new device was not added to every room: " + std::string(kLinkRoom2) + ": "));
  EXPECT_THAT(finished.error().text(), HasSubstr("no key package left"));
  EXPECT_TRUE(member_of(kLinkRoom1, n->identity));
  EXPECT_FALSE(member_of(kLinkRoom2, n->identity));
  // The new computer is welcomed into R1 only.
  EXPECT_NO_THROW(wait_for_welcome(n->member, kLinkRoom1));
  // The first room's welcome was waited for above, so by now E has finished its work and one for
  // the second room would be a mistake.
  for (const auto& welcome : queued<net::event::Welcome>(n->member.client->events())) {
    EXPECT_NE(welcome.room, kLinkRoom2);
  }

  // The count is of rooms that were really joined, 1 and not the 2 that the account message named.
  const json::Value history = done_history(*n, 1);
  const std::vector<std::string> r1 = td_->room_view(e(), kLinkRoom1);
  fetch_history(*n, history);
  EXPECT_EQ(td_->room_view(n->member, kLinkRoom1), r1);
  // The history leaves out the room that refused, so N gets no messages from a room it is not in.
  EXPECT_TRUE(td_->room_view(n->member, kLinkRoom2).empty());
  EXPECT_FALSE(n->socket.receive());
  EXPECT_TRUE(n->socket.closed());
}

TEST_F(LinkLive, AFailedUploadSendsNoDoneAndLeavesNoFile) {
  auto [pairing, n] = ready("laptop-1a1a1a");
  // Only the upload gets the made-up answer; nullopt lets other HTTP requests go on to the relay.
  proxy_->set_http_stand_in([](const std::string& line) -> std::optional<RewriteProxy::HttpAnswer> {
    if (!line.starts_with("PUT /blobs/")) return std::nullopt;
    return RewriteProxy::HttpAnswer{500, R"({"error":"the disk is full"})"};
  });
  auto finished = net::finish_approval(e_client(), pairing);
  proxy_->set_http_stand_in({});
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error().kind(), net::NetError::Kind::Refused);
  // ready has already read the account, so a done message would be the next thing to arrive. The
  // wait is shorter than the default because silence is the expected result.
  EXPECT_FALSE(n_receive(*n, std::chrono::milliseconds(1500)));
  EXPECT_TRUE(sealed_temp_files().empty());
  EXPECT_TRUE(member_of(kLinkRoom1, n->identity));  // nothing of the approval is undone
}

}  // namespace
}  // namespace nolvane::e2e

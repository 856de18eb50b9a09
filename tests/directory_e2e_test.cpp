// The directory and the key-package stock against a real nolvane-relay:
// publishing a device by HTTP and others over the connection, listing a
// person's devices, keeping five single-use packages and a day-old
// last-resort one (retired eight days after its replacement, by the time the
// client passes), rooms joined through one last-resort package, and a first
// look-up that pins a person. Clients read a ManualClock started at the real
// time; the stores keep the real clock, as the relay judges package
// lifetimes by its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "base/clock.h"
#include "base/encoding.h"
#include "core/net/store_adapter.h"
#include "core/ops/devices.h"
#include "core/ops/identity_lookup.h"
#include "core/ops/key_package_ops.h"
#include "core/outbox/outbox.h"
#include "core/store/account_key.h"
#include "core/store/helpers.h"
#include "core/store/identity.h"
#include "core/store/people.h"
#include "core/store/rooms.h"
#include "core/store/test_support.h"
#include "crypto/random.h"
#include "mls/codec.h"
#include "mls/group_store.h"
#include "tests/relay_driver.h"
#include "tests/three_devices.h"

namespace nolvane::e2e {
namespace {

using namespace core;
using namespace std::chrono_literals;

constexpr std::int64_t kDay = 86'400'000;
constexpr std::int64_t kEightDays = 691'200'000;

class DirectoryLive : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(start_relay(relay_, server_));
    clock_.set_ms(*read_clock_ms());
    p_ = net::live::sign_up(server_, "pat@example.org", "pat.042");
    q_ = net::live::sign_up(server_, "quinn@example.org", "quinn.042");
    d1_ = member(p_, "d1");
    ASSERT_TRUE(net::publish_device_http(*d1_.client, p_.session));
    ASSERT_TRUE(d1_.client->connect());
    e1_ = member(q_, "e1");
    ASSERT_TRUE(net::publish_device_http(*e1_.client, q_.session));
    ASSERT_TRUE(e1_.client->connect());
  }

  // A store holding the person's account key and "{person}/{device}",
  // behind a client that reads clock_; not published, not connected.
  Member member(const net::live::Person& person, std::string_view device) {
    return member_with_store(server_, dir_.path() / (std::string(device) + ".db"), person, device,
                             net::ClientOptions{.clock = &clock_});
  }

  Bytes signature_key(Member& m) { return (*store::own_identity(m.store()))->signature_key; }

  // Another device of P, published by D1 over its connection and connected.
  Member published_by_d1(std::string_view device) {
    Member m = member(p_, device);
    const Bytes key = signature_key(m);
    auto vouch = store::vouch_for_device(d1_.store(), key);
    EXPECT_TRUE(vouch);
    auto published = net::publish_device(*d1_.client, m.identity, key, *vouch);
    EXPECT_TRUE(published) << published.error().to_string();
    EXPECT_TRUE(m.client->connect());
    return m;
  }

  json::Value stock(Member& m) {
    json::Value body;
    body.set("identity", m.identity);
    return ok_of(*m.client, "keyPackages", std::move(body));
  }

  // Requests the member's client sent since `before`.
  std::uint64_t sent_since(Member& m, std::uint64_t before) { return m.client->next_id() - before; }

  store::testing::TempDir dir_;
  std::unique_ptr<net::live::RelayProcess> relay_;
  std::string server_;
  ManualClock clock_;  // outlives the clients that read it
  net::live::Person p_, q_;
  Member d1_, e1_;
};

TEST_F(DirectoryLive, DevicesArePublishedByHttpAndOverTheConnectionAndListedSorted) {
  Member d2 = published_by_d1("d2");
  const std::string agent = p_.person + "/agent.0123456789ab.d1";
  const Bytes agent_key = crypto::ed25519_from_seed(crypto::random_bytes_or_throw(32, "random")).public_key;
  auto agent_vouch = store::vouch_for_agent(d1_.store(), agent, agent_key);
  ASSERT_TRUE(agent_vouch);
  ASSERT_TRUE(net::publish_agent_device(*d1_.client, agent, agent_key, *agent_vouch));

  // A vouch made for another key.
  auto other_vouch = store::vouch_for_device(d1_.store(), Bytes(32, 0x01));
  ASSERT_TRUE(other_vouch);
  auto refused = net::publish_device(*d1_.client, p_.person + "/d3", Bytes(32, 0x02), *other_vouch);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "the server refused: the vouch does not check out");

  // Q's session does not publish P's identity.
  Member stray = member(p_, "d9");
  auto forbidden = net::publish_device_http(*stray.client, q_.session);
  ASSERT_FALSE(forbidden);
  EXPECT_EQ(forbidden.error().to_string(),
            "the server refused: the server answered 403 Forbidden: that identity belongs to another person");

  const std::vector<std::string> expected = {agent, d1_.identity, d2.identity};
  for (const std::string& name : {p_.person, std::string("pat.042")}) {
    SCOPED_TRACE(name);
    auto listed = net::look_up_person_devices(*e1_.client, name);
    ASSERT_TRUE(listed) << listed.error().to_string();
    EXPECT_EQ(*listed, expected);
  }
  auto nobody = net::look_up_person_devices(*e1_.client, "nobody.000");
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error().to_string(), "the server refused: nobody.000 has no account on nolvane");
}

TEST_F(DirectoryLive, TheStockIsToppedUpAndReplacedLastResortPackagesRetireAfterEightDays) {
  ASSERT_TRUE(net::publish_key_packages(*d1_.client, 5));
  EXPECT_EQ(json::write(stock(d1_), json::KeyOrder::sorted), R"({"lastResort":true,"singleUse":5})");

  // Two taken: the top-up sends keyPackages and exactly two single-use packages.
  take_key_package(e1_, d1_.identity);
  take_key_package(e1_, d1_.identity);
  net::SyncReport report;
  std::uint64_t before = d1_.client->next_id();
  net::top_up_key_packages(*d1_.client, report);
  EXPECT_EQ(report.key_package_failure, std::nullopt);
  EXPECT_EQ(sent_since(d1_, before), 3u);
  EXPECT_EQ(count(d1_, "SELECT count(*) FROM last_resort_packages"), 1);
  EXPECT_EQ(json::write(stock(d1_), json::KeyOrder::sorted), R"({"lastResort":true,"singleUse":5})");

  // A day later: exactly one last-resort package; the old one is stamped and kept.
  clock_.advance(std::chrono::milliseconds(kDay));
  const std::int64_t replaced = *read_clock_ms(clock_);
  before = d1_.client->next_id();
  net::top_up_key_packages(*d1_.client, report);
  EXPECT_EQ(report.key_package_failure, std::nullopt);
  EXPECT_EQ(sent_since(d1_, before), 2u);
  EXPECT_EQ(count(d1_, "SELECT count(*) FROM last_resort_packages"), 2);
  ASSERT_EQ(count(d1_, "SELECT count(*) FROM last_resort_packages WHERE replaced_at = ?1", {replaced}), 1);
  auto hash_ref = d1_.store().connection().query_one<Bytes>(
      "SELECT hash_ref FROM last_resort_packages WHERE replaced_at = ?1", {replaced},
      [](const store::Row& r) { return r.bytes(0); });
  ASSERT_TRUE(hash_ref);
  const Bytes ref = *mls::decode<Bytes>(*hash_ref, "KeyPackageRef");
  auto private_parts_kept = [&] {
    auto bundle = mls::load_key_package(d1_.store().mls().storage(), ref);
    if (!bundle) throw std::runtime_error(bundle.error().text);
    return bundle->has_value();
  };
  EXPECT_TRUE(private_parts_kept());

  // Eight days after the replacement it is still kept; the first
  // publication after that deletes it with its private parts.
  clock_.advance(std::chrono::milliseconds(kEightDays));
  net::top_up_key_packages(*d1_.client, report);
  EXPECT_EQ(report.key_package_failure, std::nullopt);
  EXPECT_EQ(count(d1_, "SELECT count(*) FROM last_resort_packages WHERE replaced_at = ?1", {replaced}), 1);
  EXPECT_TRUE(private_parts_kept());
  clock_.advance(1ms);
  ASSERT_TRUE(net::publish_key_packages(*d1_.client, 0));
  EXPECT_EQ(count(d1_, "SELECT count(*) FROM last_resort_packages WHERE replaced_at = ?1", {replaced}), 0);
  EXPECT_FALSE(private_parts_kept());
}

TEST_F(DirectoryLive, TwoRoomsAddADeviceThroughItsOneLastResortPackage) {
  Member d2 = published_by_d1("d2");
  ASSERT_TRUE(net::publish_key_packages(*d2.client, 0));
  EXPECT_EQ(json::write(stock(d2), json::KeyOrder::sorted), R"({"lastResort":true,"singleUse":0})");
  store::RoomRoles roles;
  roles.owner = q_.person;
  roles.suspicious_off = true;
  std::optional<Bytes> first_package;
  for (const std::string room : {"north", "south"}) {
    SCOPED_TRACE(room);
    open_room(e1_, room, roles);
    const Bytes package = take_key_package(e1_, d2.identity);
    // The relay keeps handing out the same one.
    EXPECT_EQ(package, first_package.value_or(package));
    first_package = package;
    const std::int64_t now = *store::now_ms(e1_.store());
    ASSERT_TRUE(outbox::enqueue_change(e1_.store(), room, "add-d2-" + room, {package}, {}, now));
    ASSERT_EQ(flush_outbox(e1_, room).taken.size(), 1u);
    read_room(e1_, room);
    ASSERT_EQ(send_welcomes(e1_), 1);
    join_from_welcome(d2, wait_for_welcome(d2, room), roles, e1_);
    auto members = store::room_members(d2.store(), room);
    ASSERT_TRUE(members);
    std::vector<std::string> both = {d2.identity, e1_.identity};
    std::sort(both.begin(), both.end());
    EXPECT_EQ(*members, both);
  }
}

TEST_F(DirectoryLive, AFirstLookUpPinsThePersonsKeyAndNicknameAndConfirmsBothDevices) {
  Member d2 = published_by_d1("d2");
  auto confirmed = net::look_up_identity(
      *e1_.client, {{d1_.identity, signature_key(d1_)}, {d2.identity, signature_key(d2)}});
  ASSERT_TRUE(confirmed) << confirmed.error().to_string();
  EXPECT_EQ(*confirmed, 2u);
  auto pinned = store::person_account_key(e1_.store(), p_.person);
  ASSERT_TRUE(pinned);
  EXPECT_EQ(*pinned, p_.account.public_key);
  auto nickname = store::person_nickname(e1_.store(), p_.person);
  ASSERT_TRUE(nickname);
  EXPECT_EQ(*nickname, "pat.042");
  ASSERT_EQ(e1_.client->vouched_keys.size(), 2u);
  for (Member* m : {&d1_, &d2}) {
    const auto& vouched = e1_.client->vouched_keys.at(m->identity);
    EXPECT_EQ(vouched.key, signature_key(*m));
    EXPECT_TRUE(vouched.accepted);
  }
}

}  // namespace
}  // namespace nolvane::e2e

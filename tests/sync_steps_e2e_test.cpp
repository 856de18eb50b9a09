// Steps of the sync pass against a real nolvane-relay: person A with devices
// A1 and A2, person B with B1. A Welcome joined with a directory look-up,
// settings pages read on a second device, an answer to an ask made ready
// with a token whose download matches, and a send whose answer was lost
// settled by one read before the next flush, never posted twice.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/encoding.h"
#include "core/files/paths.h"
#include "core/files/sealed.h"
#include "core/net/fixtures/tcp_proxy.h"
#include "core/net/transfers.h"
#include "core/ops/own_answers.h"
#include "core/ops/posting.h"
#include "core/ops/settings_pages.h"
#include "core/ops/welcome_joins.h"
#include "core/outbox/outbox.h"
#include "core/snapshot/sealed_history.h"
#include "core/store/helpers.h"
#include "core/store/identity.h"
#include "core/store/outbox.h"
#include "core/store/rooms.h"
#include "core/store/settings.h"
#include "core/store/sync_position.h"
#include "core/store/test_support.h"
#include "core/sync/flush.h"
#include "tests/relay_driver.h"
#include "tests/three_devices.h"

namespace nolvane::e2e {
namespace {

using namespace core;
namespace fs = std::filesystem;

class SyncStepsLive : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(start_relay(relay_, server_));
    for (const char* folder : {"a1", "a2", "b1"}) fs::create_directories(dir_.path() / folder);
    a1_ = new_person_device(server_, dir_.path() / "a1", "a1", "ann@example.org", "ann.042", "desk-a1b2c3");
    a2_ = new_device(server_, dir_.path() / "a2", "a2", a1_, "laptop-d4e5f6");
    b1_ = new_person_device(server_, dir_.path() / "b1", "b1", "bob@example.org", "bob.042", "phone-a7b8c9");
    roles_.owner = a1_.person_id();
    open_room(a1_, kRoom, roles_);
  }

  // A1 adds the member's device with a key change and hands the relay its Welcome.
  net::event::Welcome add_to_room(Member& member) {
    publish_key_packages(member, 1);
    const Bytes package = take_key_package(a1_, member.identity);
    const std::string change = "add-" + member.identity;
    if (!outbox::enqueue_change(a1_.store(), kRoom, change, {package}, {}, now_of(a1_))) {
      throw std::runtime_error("enqueue the change");
    }
    flush_outbox(a1_, kRoom);
    read_room(a1_, kRoom);
    if (send_welcomes(a1_) != 1) throw std::runtime_error("the Welcome was not sent");
    return wait_for_welcome(member, kRoom);
  }

  store::testing::TempDir dir_;
  std::unique_ptr<net::live::RelayProcess> relay_;
  std::string server_;
  Member a1_, a2_, b1_;
  store::RoomRoles roles_;
};

TEST_F(SyncStepsLive, AWelcomeJoinsWithALookUpAndTheRoomIsReadAtOnce) {
  const net::event::Welcome welcome = add_to_room(b1_);
  // B1 has never seen A1: the join needs the directory.
  ASSERT_FALSE(b1_.client->vouched_keys.contains(a1_.identity));
  net::SyncReport report;
  const net::WelcomesTaken taken = net::join_welcomes(*b1_.client, {welcome}, report);
  EXPECT_TRUE(report.welcome_failures.empty()) << report.welcome_failures[0].second;
  EXPECT_TRUE(taken.joined);
  EXPECT_EQ(taken.visited, std::set<std::string>{std::string(kRoom)});
  EXPECT_TRUE(b1_.client->vouched_keys.contains(a1_.identity));
  auto members = store::room_members(b1_.store(), kRoom);
  ASSERT_TRUE(members) << members.error().message();
  EXPECT_EQ(members->size(), 2u);
  // Read and confirmed up to the relay's end at once.
  EXPECT_EQ(*store::next_seq(b1_.store(), kRoom), 2u);

  // The relay hands the Welcome again until it hears of it; a held group only acknowledges it.
  net::SyncReport again;
  auto second = net::take_welcome(*b1_.client, welcome, again);
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_FALSE(*second);
  EXPECT_TRUE(again.bad_welcomes.empty());
}

TEST_F(SyncStepsLive, SettingsPagesWrittenOnOneDeviceAreReadOnTheOther) {
  EXPECT_FALSE(a2_.client->settings_checked);
  const std::int64_t first = put_synced_setting(a1_, "profile.name", json::Value("Ann"));
  ASSERT_TRUE(net::read_settings_pages(*a2_.client));
  EXPECT_TRUE(a2_.client->settings_checked);
  EXPECT_EQ(*store::setting(a2_.store(), "profile.name"), std::optional(json::Value("Ann")));
  EXPECT_EQ(*store::settings_sync_after(a2_.store()), first);

  const std::int64_t second = put_synced_setting(a1_, "profile.name", json::Value("Ann B."));
  ASSERT_GT(second, first);
  ASSERT_TRUE(net::read_settings_pages(*a2_.client));
  EXPECT_EQ(*store::setting(a2_.store(), "profile.name"), std::optional(json::Value("Ann B.")));
  EXPECT_EQ(*store::settings_sync_after(a2_.store()), second);
}

TEST_F(SyncStepsLive, AnAnsweredAskIsQueuedWithATokenWhoseDownloadMatches) {
  net::SyncReport joined;
  const net::WelcomesTaken taken = net::join_welcomes(*a2_.client, {add_to_room(a2_)}, joined);
  ASSERT_TRUE(taken.joined) << joined.welcome_failures[0].second;

  // A2 asks its other devices for the room's first two places.
  json::Value ask;
  ask.set("kind", "history");
  ask.set("room", kRoom);
  ask.set("from", 0);
  ask.set("to", 2);
  const std::string ask_id = *ok_of(*a2_.client, "ask", std::move(ask)).find("id")->if_string();
  a2_.client->asked_gaps.insert({std::string(kRoom), 0, 2});

  // A1 answers with the room's sealed history, as its transfer step will.
  auto sealed = snapshot::seal_file_to_temp(a1_.store(), false, std::vector<std::string>{std::string(kRoom)});
  ASSERT_TRUE(sealed) << sealed.error().to_string();
  auto upload = net::start_blob_upload(*a1_.client, "transfer", sealed->sha256, sealed->sealed_size);
  ASSERT_TRUE(upload) << upload.error().to_string();
  ASSERT_TRUE(
      net::http_upload(*a1_.client, upload->address, upload->token, sealed->path, sealed->sealed_size));
  json::Value record;
  record.set("key", hex_encode(sealed->key.view()));
  record.set("sha256", hex_encode(sealed->sha256));
  record.set("size", sealed->size);
  record.set("from", 0);
  record.set("to", 2);
  json::Value answer;
  answer.set("ask", ask_id);
  answer.set("blob", upload->id);
  answer.set("key", base64_encode(*store::seal_person_data(a1_.store(), record)));
  ok_of(*a1_.client, "answer", std::move(answer));
  files::remove_file_if_present(sealed->path);

  // The answered notice reaches A2's queue.
  const auto answered_waits = [&] {
    for (const net::RelayEvent& e : a2_.client->events()) {
      if (std::holds_alternative<net::event::Answered>(e)) return true;
    }
    return false;
  };
  for (int i = 0; i < 500 && !answered_waits(); ++i) {
    a2_.client->drain_incoming();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(answered_waits());

  net::SyncReport report;
  net::take_answers(*a2_.client, report);
  EXPECT_TRUE(report.ask_errors.empty()) << report.ask_errors[0];
  ASSERT_EQ(a2_.client->received_answers.size(), 1u);
  const net::ReceivedAnswer& ready = a2_.client->received_answers[0];
  EXPECT_FALSE(ready.files);
  EXPECT_EQ(ready.room, kRoom);
  EXPECT_EQ(ready.plain_size, sealed->size);
  EXPECT_EQ(a2_.client->received_answer_temp_files, std::vector<fs::path>{ready.path});
  EXPECT_TRUE(a2_.client->asked_gaps.contains({std::string(kRoom), 0, 2}));

  // The files exchange's download: the size and the SHA-256 the key record names.
  const std::uint64_t size = files::sealed_length(ready.plain_size);
  ASSERT_TRUE(net::http_download(*a2_.client, ready.address, ready.token, ready.path, size));
  EXPECT_EQ(fs::file_size(ready.path), size);
  EXPECT_EQ(size, sealed->sealed_size);
  EXPECT_EQ(*files::hash_file(ready.path), ready.sha256);
  snapshot::HistoryAnswer history{
      std::string(kRoom), ready.path, ready.key.copy(), ready.sha256, size, {0, 2}, {0, 2}};
  auto read = snapshot::parse_history_answer(a2_.store(), history);
  EXPECT_TRUE(read) << read.error().to_string();
  files::remove_file_if_present(ready.path);
}

// The mark lives in the outbox row: a new client over the same store (a
// restart) reads before it sends again.
TEST_F(SyncStepsLive, ASendWhoseAnswerWasLostIsReadForByTheNextClientAndPostedOnce) {
  const std::string address = relay_->address();
  const auto port = static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
  net::live::TcpProxy proxy(port);
  proxy.match({"/connect"});
  // A1 goes through the proxy, with a short wait for answers.
  std::unique_ptr<net::ClientStore> held = std::move(*a1_.client).into_store();
  net::ClientOptions options;
  options.limits.answer = std::chrono::milliseconds(2'000);
  auto client = RelayClient::create(std::move(held), proxy.address(), options);
  ASSERT_TRUE(client) << client.error().to_string();
  a1_.client = std::make_unique<RelayClient>(std::move(*client));
  ASSERT_TRUE(a1_.client->connect());

  // The relay places the post; its answer never arrives in time.
  proxy.hold_to_client(true);
  auto id = net::prepare_post(*a1_.client, kRoom, "hello once", {});
  ASSERT_TRUE(id) << id.error().to_string();
  EXPECT_EQ(*store::sent_unanswered(a1_.store(), kRoom), std::vector<std::string>{*id});
  EXPECT_EQ(*store::message_delivery(a1_.store(), *id), std::optional(store::Delivery::Waiting));

  // The process ends; the next one speaks to the relay directly.
  held = std::move(*a1_.client).into_store();
  a1_.client.reset();
  proxy.hold_to_client(false);
  client = RelayClient::create(std::move(held), address);
  ASSERT_TRUE(client) << client.error().to_string();
  a1_.client = std::make_unique<RelayClient>(std::move(*client));
  ASSERT_TRUE(a1_.client->connect());

  auto flushed = net::flush_and_confirm_room(*a1_.client, kRoom);
  ASSERT_TRUE(flushed) << flushed.error().to_string();
  EXPECT_TRUE(store::sent_unanswered(a1_.store(), kRoom)->empty());
  EXPECT_EQ(*store::message_delivery(a1_.store(), *id), std::optional(store::Delivery::Sent));
  EXPECT_EQ(flushed->own_entries, 1u);
  // The room holds its opening and the post once.
  const Page page = read_page(a1_, kRoom, 0);
  EXPECT_EQ(page.entries.size(), 2u);
  EXPECT_EQ(*store::next_seq(a1_.store(), kRoom), 2u);
}

}  // namespace
}  // namespace nolvane::e2e

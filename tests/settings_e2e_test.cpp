// Synced settings against a real nolvane-relay: two devices of one person,
// each with its own store holding the account key. One writes and sends a
// setting; the other reads the relay's pages after its settings place and
// applies them as the sync pass will.
#include <gtest/gtest.h>
#include <unistd.h>

#include "core/ops/settings_ops.h"
#include "core/store/db.h"
#include "core/store/settings.h"
#include "core/store/test_support.h"
#include "tests/relay_driver.h"
#include "tests/three_devices.h"

namespace nolvane::e2e {
namespace {

using namespace core;
using store::SettingOutcome;

struct Applied {
  std::string name;
  std::int64_t version = 0;
  SettingOutcome outcome{};
  bool operator==(const Applied&) const = default;
};

void PrintTo(const Applied& a, std::ostream* os) {
  constexpr const char* kOutcomes[] = {"Written", "Unchanged", "Older"};
  *os << a.name << " at " << a.version << ": " << kOutcomes[static_cast<int>(a.outcome)];
}

// Applies every setting listed after the store's settings place, page by
// page; a refusal or a failure ends the test.
std::vector<Applied> apply_listed(Member& m, const SettingsPage& page) {
  std::vector<Applied> out;
  for (const ListedSetting& s : page.settings) {
    auto got = store::apply_synced_settings(m.store(), s.name, s.body, s.version);
    if (!got) throw std::runtime_error(s.name + ": " + got.error().message());
    out.push_back({s.name, s.version, *got});
  }
  return out;
}

std::int64_t place_of(Member& m) { return store::settings_sync_after(m.store()).value(); }

std::vector<Applied> sync_settings(Member& m) {
  std::vector<Applied> out;
  for (;;) {
    const std::int64_t after = place_of(m);
    SettingsPage page = read_settings(m, after);
    for (auto& a : apply_listed(m, page)) out.push_back(std::move(a));
    if (!page.more) return out;
    // A page that says more must move the place on, or this loops forever.
    if (place_of(m) <= after) throw std::runtime_error("a settings page said more but did not move on");
  }
}

std::int64_t counter_of(Member& m, std::string_view name) {
  return store::testing::count(m.store().connection(), "SELECT counter FROM settings WHERE name = ?1",
                               {name});
}

class SettingsLive : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(start_relay(relay_, server_));
    desk_ = new_person_device(server_, dir_.path(), "desk", "ann@example.org", "ann.042", "desk-a1b2c3");
    laptop_ = new_device(server_, dir_.path(), "laptop", desk_, "laptop-d4e5f6");
  }

  store::testing::TempDir dir_;
  std::unique_ptr<net::live::RelayProcess> relay_;
  std::string server_;
  Member desk_;
  Member laptop_;
};

TEST_F(SettingsLive, ANameWrittenOnOneDeviceIsReadOnTheOther) {
  ASSERT_EQ(place_of(laptop_), 0);
  const std::int64_t version = put_synced_setting(desk_, "profile.name", json::Value("Ann Example"));
  EXPECT_EQ(place_of(desk_), version);
  EXPECT_EQ(store::profile_name(desk_.store()).value(), std::optional<std::string>("Ann Example"));
  // The relay tells the person's other device that settings moved.
  EXPECT_EQ(wait_for_settings_notice(laptop_), version);

  const SettingsPage page = read_settings(laptop_, place_of(laptop_));
  EXPECT_FALSE(page.more);
  EXPECT_EQ(apply_listed(laptop_, page),
            (std::vector<Applied>{{"profile.name", version, SettingOutcome::Written}}));
  EXPECT_EQ(store::profile_name(laptop_.store()).value(), std::optional<std::string>("Ann Example"));
  EXPECT_EQ(place_of(laptop_), version);
  EXPECT_EQ(counter_of(laptop_, "profile.name"), 1);

  // The same page a second time, as after a crash before the place moved.
  EXPECT_EQ(apply_listed(laptop_, page),
            (std::vector<Applied>{{"profile.name", version, SettingOutcome::Unchanged}}));
  EXPECT_EQ(store::profile_name(laptop_.store()).value(), std::optional<std::string>("Ann Example"));
  EXPECT_TRUE(read_settings(laptop_, place_of(laptop_)).settings.empty());

  // A later write wins on the other device by its higher counter.
  const std::int64_t next = put_synced_setting(desk_, "profile.name", json::Value("Ann E."));
  EXPECT_GT(next, version);
  EXPECT_EQ(sync_settings(laptop_), (std::vector<Applied>{{"profile.name", next, SettingOutcome::Written}}));
  EXPECT_EQ(store::profile_name(laptop_.store()).value(), std::optional<std::string>("Ann E."));
  EXPECT_EQ(counter_of(laptop_, "profile.name"), 2);
}

// Neither device has read the other's write, so both stored counter 1. The
// relay keeps the body it took last; reading it, the first device takes
// that value over its own, and the second finds nothing newer.
TEST_F(SettingsLive, BothDevicesWritingAtTheSameCounterEndWithTheValueTheRelayTookLast) {
  const std::int64_t first = put_synced_setting(desk_, "profile.name", json::Value("Ann"));
  const std::int64_t last = put_synced_setting(laptop_, "profile.name", json::Value("Annie"));
  ASSERT_GT(last, first);
  ASSERT_EQ(counter_of(desk_, "profile.name"), 1);
  ASSERT_EQ(counter_of(laptop_, "profile.name"), 1);

  // The relay keeps one body per name: only the last is listed.
  const SettingsPage all = read_settings(desk_, 0);
  ASSERT_EQ(all.settings.size(), 1u);
  EXPECT_EQ(all.settings[0].version, last);

  EXPECT_EQ(sync_settings(desk_), (std::vector<Applied>{{"profile.name", last, SettingOutcome::Written}}));
  EXPECT_TRUE(sync_settings(laptop_).empty());
  for (Member* m : {&desk_, &laptop_}) {
    SCOPED_TRACE(m->identity);
    EXPECT_EQ(store::profile_name(m->store()).value(), std::optional<std::string>("Annie"));
    EXPECT_EQ(place_of(*m), last);
    EXPECT_EQ(counter_of(*m, "profile.name"), 1);
  }
}

// The relay numbers the person's writes in one row: A2 writes between A1's
// settings place and A1's own write, whose version then lies two past the
// place. Moving the place there would skip A2's setting on A1 for good.
TEST(SettingsBetweenDevices, AWriteOfAnotherDeviceBeforeOnesOwnIsStillRead) {
  ThreeDevices t;
  Member& a1 = t.a1_;
  Member& a2 = t.a2_;
  t.passes({&a1, &a2});
  const std::int64_t start = place_of(a1);
  json::Value rooms = json::Object{};
  rooms.set(std::string(kRoom), "Ann in the kitchen");
  ASSERT_TRUE(net::put_setting(*a2.client, "profile.rooms", rooms));
  ASSERT_TRUE(net::put_setting(*a1.client, "profile.name", json::Value("Ann")));
  // A1's own write is not the place's next version: the place stays.
  EXPECT_EQ(place_of(a1), start);

  auto holds_both = [](Member& m) {
    return store::profile_name(m.store()).value() == std::optional<std::string>("Ann") &&
           store::room_profile_name(m.store(), kRoom).value() ==
               std::optional<std::string>("Ann in the kitchen");
  };
  t.pass_until({&a1, &a2}, [&] { return holds_both(a1) && holds_both(a2); }, "both settings on both devices");
  EXPECT_EQ(place_of(a1), place_of(a2));
  EXPECT_EQ(counter_of(a1, "profile.name"), 1);
}

}  // namespace
}  // namespace nolvane::e2e

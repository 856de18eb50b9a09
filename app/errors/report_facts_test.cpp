/*
 * Tests the processor words and the gathering of report facts. Most tests fill a FaultFactsState
 * by hand, so no CoreState is needed, and pass it through the fixture's gather. Some also point it
 * at the fixture's store, to see rooms counted, names hidden and stored errors picked up.
 */
#include "app/errors/report_facts.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <string>

#include "app/errors/test_store.h"
#include "core/store/store.h"

namespace nolvane::app {
namespace {

constexpr std::int64_t kNow = 1'700'000'000'000;

TEST(ProcessorWord, Table) {
  struct Row {
    const char* machine;
    const char* word;
  };
  // "armv7l" is caught by its prefix, and "riscv64" stands for machines without a word of their
  // own, which pass through unchanged.
  const Row rows[] = {{"x86_64", "x86_64"},
                      {"aarch64", "aarch64"},
                      {"i686", "x86"},
                      {"armv7l", "arm"},
                      {"riscv64", "riscv64"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.machine);
    EXPECT_EQ(processor_word(row.machine), row.word);
  }
}

TEST(ProcessorWord, ThisMachine) {
  utsname names{};
  ASSERT_EQ(::uname(&names), 0);
  // The expected words below are fixed, so the test only makes sense on this one kind of machine.
  if (std::string_view(names.machine) != "x86_64") GTEST_SKIP() << "not an x86_64 machine";
  EXPECT_EQ(this_processor(), "x86_64");
  KeptErrors kept;
  // An empty state has no store, so this also shows that a report can be written without one.
  const std::string report = write_fault_report(fault_report_facts({}, kept, "/data/nolvane", std::nullopt));
  EXPECT_NE(report.find("\nSystem: linux x86_64\n"), std::string::npos) << report;
}

class FaultFactsTest : public testing::ErrorsStoreTest {
 protected:
  // Supplies the fixture's own buffer, folder and clock, so that a test sets only the state and,
  // if it matters, the note.
  FaultReportFacts gather(const FaultFactsState& state, const std::optional<std::string>& note = {}) {
    return fault_report_facts(state, kept_, app_folder_, note, clock_);
  }
  KeptErrors kept_;
  std::filesystem::path app_folder_ = "/data/nolvane";
};

TEST_F(FaultFactsTest, ConnectionCountsAndFixedFacts) {
  add_room("r1", "Room One");
  add_room("r2", "");
  make_private("r2", "a", "b");
  add_room("r3", "Third");  // no roles stored: not private
  // 32 lower-case hex digits with no slash after them, the form that scrubbing turns into "(id
  // hidden)".
  const std::string id = "0123456789abcdef0123456789abcdef";
  struct Row {
    const char* name;
    FaultFactsState state;
    std::string connection;
    std::uint64_t rooms;
    std::uint64_t private_chats;
  };
  FaultFactsState connected;
  connected.connection_up = true;
  connected.device_client_present = true;
  connected.store = &*store_;
  // Set although the connection is up, to show that the reason is then left out.
  connected.store_closed_reason = "ignored";
  FaultFactsState closed;
  // Needs two steps: the identifier is scrubbed, then the folder replaced, which leaves
  // "/store.db" readable. No store is set, so both counts are 0.
  closed.store_closed_reason = "the store " + id + " at /data/nolvane/store.db could not be opened";
  FaultFactsState connecting;
  connecting.device_client_present = true;
  connecting.store = &*store_;
  FaultFactsState nothing;
  // Copied from `connecting`, so the client is still present and the removal must win over the
  // "connecting" label.
  FaultFactsState removed = connecting;
  removed.device_removed = true;
  // The store has three rooms, of which only "r2" is private, hence 3 and 1 wherever it is set.
  const Row rows[] = {
      {"connected whatever else is kept", connected, "connected", 3, 1},
      {"store closed", closed,
       "offline: the store (id hidden) at the app's folder/store.db could not be opened", 0, 0},
      {"open store, not connected", connecting, "connecting: connection lost, reconnecting", 3, 1},
      {"no client, no reason", nothing, "offline", 0, 0},
      {"refused as removed", removed, "removed from the account: the relay refuses this computer", 3, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const FaultReportFacts facts = gather(row.state);
    EXPECT_EQ(facts.connection, row.connection);
    EXPECT_EQ(facts.rooms, row.rooms);
    EXPECT_EQ(facts.private_chats, row.private_chats);
    EXPECT_EQ(facts.system_name, "linux");
    EXPECT_EQ(facts.protocol, 1u);
    EXPECT_FALSE(facts.system_detail);
  }
}

TEST_F(FaultFactsTest, RoomNamesInTheReasonAreRedactedWithTheStore) {
  add_room("r1", "Secret Project");
  FaultFactsState state;
  state.device_client_present = true;
  state.store = &*store_;
  // The reason is exactly the room's name, which only the pass that reads the store can recognise.
  state.store_closed_reason = "Secret Project";
  EXPECT_EQ(gather(state).connection, "connecting: a room");
}

TEST_F(FaultFactsTest, AgentsCountOnceAndDevicesMayBeUnknown) {
  FaultFactsState state;
  // Five keys, but three different agents.
  state.agent_keys = {"a1", "a2", "a1", "a3", "a2"};
  const FaultReportFacts facts = gather(state, "my note");
  EXPECT_EQ(facts.agents, 3u);
  // The device count was not set, and the written report must say "unknown" instead of a number.
  EXPECT_FALSE(facts.own_device_count);
  EXPECT_EQ(facts.note, "my note");
  EXPECT_NE(write_fault_report(facts).find("my devices: unknown,"), std::string::npos);
}

TEST_F(FaultFactsTest, KeptErrorsComeFromTheStoreAndTheBuffer) {
  // The errors below are stamped 1 and 2 ms before this time, so they lie just behind the moment
  // of the report.
  clock_.set_ms(kNow);
  kept_.install_report_hook(nullptr, app_folder_);
  kept_.keep_error("buffered", kNow - 1);
  // Asserted, because the comparison below means nothing if the error was not stored.
  ASSERT_TRUE(store_kept_error(*store_, kNow - 2, "stored"));
  FaultFactsState state;
  state.store = &*store_;
  // One error comes from the buffer and one from the store; the merged list is expected with the
  // later one first.
  EXPECT_EQ(gather(state).kept_errors,
            (std::vector<KeptError>{{kNow - 1, "buffered"}, {kNow - 2, "stored"}}));
}

}  // namespace
}  // namespace nolvane::app

/*
 * Follows an error text through the path with a list, clock and sink made for each test, and
 * compares what is returned, kept and emitted.
 */
#include "app/errors/error_path.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "platform/testing/recording.h"

namespace nolvane::app {
namespace {

// 32 hexadecimal digits, a form that scrubbing replaces with "(id hidden)".
const std::string kId = "0123456789abcdef0123456789abcdef";

TEST(ErrorPath, UiErrorScrubsKeepsAndReturns) {
  KeptErrors kept;
  // The folder given here is what the kept copy replaces with "the app's folder".
  kept.install_report_hook(nullptr, "/data/nv");
  ManualClock clock(5'000);
  ErrorPath path(kept, clock);
  EXPECT_EQ(path.ui_error("room " + kId + " at /data/nv/x"), "room (id hidden) at /data/nv/x");
  // The kept copy is redacted; the returned text is not.
  EXPECT_EQ(kept.buffered(), (std::vector<KeptError>{{5'000, "room (id hidden) at the app's folder/x"}}));
}

TEST(ErrorPath, ClockBefore1970KeepsTimeZero) {
  KeptErrors kept;
  kept.install_report_hook(nullptr, {});
  ManualClock clock(-10);
  ErrorPath path(kept, clock);
  EXPECT_EQ(path.ui_error("x"), "x");
  // The clock reads 10 ms before 1970, and the entry gets 0 instead of a negative time.
  EXPECT_EQ(kept.buffered(), (std::vector<KeptError>{{0, "x"}}));
}

TEST(ErrorPath, BeforeTheHookTheTextIsStillScrubbedAndReturned) {
  KeptErrors kept;
  ManualClock clock(1);
  ErrorPath path(kept, clock);
  EXPECT_EQ(path.ui_error(kId), "(id hidden)");
  // Until the hook is installed the list keeps nothing, but the caller must still get scrubbed
  // text.
  EXPECT_TRUE(kept.buffered().empty());
}

TEST(ErrorPath, ReportErrorEmitsOnlyOnceASinkIsInstalled) {
  KeptErrors kept;
  kept.install_report_hook(nullptr, {});
  ManualClock clock(1);
  ErrorPath path(kept, clock);
  // False means only that no sink took it; the error is kept and counts below.
  EXPECT_FALSE(path.report_error("before " + kId));
  platform::testing::RecordingEventSink sink;
  path.set_event_sink(&sink);
  EXPECT_TRUE(path.report_error("after " + kId));
  // The payload is a JSON string, so its quotes belong to it.
  EXPECT_EQ(sink.payloads("error"), (std::vector<std::string>{"\"after (id hidden)\""}));
  // Cleared before the window goes: kept, not emitted.
  path.set_event_sink(nullptr);
  EXPECT_FALSE(path.report_error("cleared"));
  EXPECT_EQ(sink.payloads("error").size(), 1u);
  // All three reports were kept, though one was emitted.
  EXPECT_EQ(kept.buffered().size(), 3u);
}

TEST(ErrorPath, ASinkThatThrowsDoesNotFailThePath) {
  struct Throwing final : platform::EventSink {
    void emit(std::string_view, std::string_view) override { throw std::runtime_error("window gone"); }
  };
  KeptErrors kept;
  ManualClock clock(1);
  ErrorPath path(kept, clock);
  Throwing sink;
  path.set_event_sink(&sink);
  // The exception must end inside the path and show only as false.
  EXPECT_FALSE(path.report_error("x"));
}

}  // namespace
}  // namespace nolvane::app

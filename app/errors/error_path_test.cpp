#include "app/errors/error_path.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace nolvane::app {
namespace {

const std::string kId = "0123456789abcdef0123456789abcdef";

class RecordingSink final : public EventSink {
 public:
  bool emit_error(std::string_view text) override {
    texts.emplace_back(text);
    return true;
  }
  std::vector<std::string> texts;
};

TEST(ErrorPath, UiErrorScrubsKeepsAndReturns) {
  KeptErrors kept;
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
  EXPECT_EQ(kept.buffered(), (std::vector<KeptError>{{0, "x"}}));
}

TEST(ErrorPath, BeforeTheHookTheTextIsStillScrubbedAndReturned) {
  KeptErrors kept;
  ManualClock clock(1);
  ErrorPath path(kept, clock);
  EXPECT_EQ(path.ui_error(kId), "(id hidden)");
  EXPECT_TRUE(kept.buffered().empty());
}

TEST(ErrorPath, ReportErrorEmitsOnlyOnceASinkIsInstalled) {
  KeptErrors kept;
  kept.install_report_hook(nullptr, {});
  ManualClock clock(1);
  ErrorPath path(kept, clock);
  EXPECT_FALSE(path.report_error("before " + kId));
  auto sink = std::make_shared<RecordingSink>();
  path.set_event_sink(sink);
  EXPECT_TRUE(path.report_error("after " + kId));
  EXPECT_EQ(sink->texts, (std::vector<std::string>{"after (id hidden)"}));
  EXPECT_EQ(kept.buffered().size(), 2u);
}

TEST(ErrorPath, ASinkThatThrowsDoesNotFailThePath) {
  struct Throwing final : EventSink {
    bool emit_error(std::string_view) override { throw std::runtime_error("window gone"); }
  };
  KeptErrors kept;
  ManualClock clock(1);
  ErrorPath path(kept, clock);
  path.set_event_sink(std::make_shared<Throwing>());
  EXPECT_FALSE(path.report_error("x"));
}

}  // namespace
}  // namespace nolvane::app

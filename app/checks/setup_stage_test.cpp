/*
 * Runs setup_stage_status over a table of inputs in which several conditions often hold at once,
 * to pin which rule wins. Each row expects one of three results: a failure text, no answer, or a
 * full status. The loop checks them in that order and leaves a row as soon as its kind is settled.
 */
#include "app/checks/setup_stage.h"

#include <gtest/gtest.h>

namespace nolvane::app::checks {
namespace {

constexpr const char* kServer = "https://relay.example.org";

TEST(SetupStage, FirstRuleThatApplies) {
  struct Row {
    const char* name;
    SetupStageInputs in;
    std::optional<std::string> failure;
    std::optional<std::string> stage;  // none: no answer
    std::optional<std::string> message;
    bool start_over_pending;
    bool keyring_locked = false;
  };
  // The two reasons differ only in wording. What turns a closed store into a login stage is the
  // keyring_locked input, not the text.
  const std::string closed = "the local store could not be opened: wrong key";
  const std::string locked = "the OS key store is locked";
  // The inputs are positional, in the order of SetupStageInputs: server, unfinished restore,
  // pending start-over, closed reason, waiting link, login notice, locked keyring. Rows that leave
  // out the last one get false. The "notice" in the restore and start-over rows must not show up,
  // since those rules bring their own message.
  const Row table[] = {
      // The restore is reported before the broken store, and wins over a start-over.
      {"an unfinished restore over a closed store",
       {kServer, true, false, closed, false, {}},
       {},
       "login",
       {},
       false},
      {"an unfinished restore with a waiting login",
       {kServer, true, true, {}, true, "notice"},
       {},
       "link",
       std::string(kRestoreUnfinishedMessage),
       false},
      {"a pending start-over with a waiting login",
       {kServer, false, true, {}, true, "notice"},
       {},
       "link",
       std::string(kStartOverUnfinishedMessage),
       true},
      {"a pending start-over alone", {kServer, false, true, closed, false, {}}, {}, "login", {}, false},
      {"a closed store", {kServer, false, false, closed, true, {}}, closed, {}, {}, false},
      // A locked keyring is mended from the login stage, before a waiting link.
      {"a store closed by a locked keyring",
       {kServer, false, false, locked, true, {}, true},
       {},
       "login",
       locked,
       false,
       true},
      {"an unfinished restore over a locked keyring",
       {kServer, true, false, locked, false, {}, true},
       {},
       "login",
       {},
       false},
      {"a waiting link with a notice",
       {kServer, false, false, {}, true, "Signed in as ann."},
       {},
       "link",
       "Signed in as ann.",
       false},
      {"a waiting link without a notice",
       {kServer, false, false, {}, true, {}},
       {},
       "link",
       std::string(kAccountExistsMessage),
       false},
      {"nothing waiting", {kServer, false, false, {}, false, "left over"}, {}, {}, {}, false},
  };
  for (const Row& row : table) {
    SCOPED_TRACE(row.name);
    const auto status = setup_stage_status(row.in);
    if (row.failure) {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error(), *row.failure);
      continue;
    }
    ASSERT_TRUE(status) << status.error();
    // No stage means the function must succeed with an empty answer, which is neither a failure
    // nor a status.
    if (!row.stage) {
      EXPECT_FALSE(status->has_value());
      continue;
    }
    ASSERT_TRUE(status->has_value());
    // The empty braces are fields that setup_stage_status leaves at their defaults, while the
    // server is expected in every answer.
    const rows::AppStatus expected{
        *row.stage, {}, {}, kServer, {}, row.message, row.start_over_pending, row.keyring_locked};
    EXPECT_EQ(**status, expected);
  }
  // Spelled out because the table compares against the constant itself and would pass with any
  // wording.
  EXPECT_EQ(kAccountExistsMessage,
            "This account already exists. Add this computer from one of your other devices (Settings → "
            "Devices → Link a device).");
}

}  // namespace
}  // namespace nolvane::app::checks

#include "core/net/texts.h"

#include <gtest/gtest.h>

#include <system_error>
#include <vector>

namespace nolvane::core::net {
namespace {

using store::StoreError;

TEST(MissingValue, PresentPassesAbsentGivesTheSentence) {
  // Empty but present values pass unchanged.
  EXPECT_EQ(msg_no_nonce(std::optional<std::string>("")), "");
  EXPECT_EQ(msg_read_no_more(false), false);
  EXPECT_EQ(msg_file_get_no_size(0), 0u);
  EXPECT_EQ(msg_read_no_entries(std::optional<std::vector<int>>(std::vector<int>{})), std::vector<int>{});

  struct Row {
    const char* name;
    std::expected<int, NetError> got;
    const char* shown;
  };
  const Row rows[] = {
      {"unexpected wraps", msg_no_nonce(std::optional<int>()),
       "the server sent something unexpected: the challenge has no nonce"},
      {"keeps has", msg_read_no_admins(std::optional<int>()),
       "the server sent something unexpected: a read answer's holders has no admins list"},
      {"names the identity", msg_no_vouched_key("p/d", std::optional<int>()),
       "the server sent something unexpected: no vouched signature key for p/d"},
      {"message is bare", msg_no_identity_for_linking(std::optional<int>()),
       "this store has no identity; make one before linking"},
      {"file invalid", msg_kept_place_not_folder(std::optional<int>()),
       "the file is not valid: the place for kept files is not a folder"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_FALSE(row.got);
    EXPECT_EQ(row.got.error().to_string(), row.shown);
  }
  EXPECT_EQ(msg_answer_not_bool(std::nullopt).error().to_string(),
            "the server sent something unexpected: an answer has no true or false lastResort");
  EXPECT_EQ(msg_blob_get_no_size(std::nullopt).error().text(), "blobGet answered without a size");
  EXPECT_EQ(msg_not_signed_in(std::optional<int>()), std::unexpected("this computer is not signed in"));
}

TEST(FailedStep, AppendsTheCause) {
  using StoreStep = std::expected<int, StoreError>;
  struct Row {
    const char* name;
    std::expected<int, std::string> got;
    const char* want;
  };
  const Row rows[] = {
      {"store free text keeps its prefix",
       msg_account_key_unreadable(StoreStep(std::unexpected(StoreError::db("locked")))),
       "the account key could not be read: store: locked"},
      {"store not found", msg_agent_key_store(StoreStep(std::unexpected(StoreError::not_found("a.db")))),
       "this agent's key store could not be opened: no store at a.db"},
      {"system error",
       msg_agents_folder(std::expected<int, std::error_code>(
           std::unexpected(std::make_error_code(std::errc::permission_denied)))),
       "the agents folder could not be made: Permission denied"},
      {"text cause",
       msg_setup_not_written(std::expected<int, std::string>(std::unexpected("bad at line 1 column 2"))),
       "the setup could not be written: bad at line 1 column 2"},
      {"two placeholders", msg_members_unreadable("room1", StoreStep(std::unexpected(StoreError::db("x")))),
       "the members of room1 could not be read: store: x"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.got, std::unexpected(row.want));
  }
  EXPECT_EQ(msg_rooms_unreadable(StoreStep(7)), 7);
  EXPECT_TRUE(msg_setup_not_saved(std::expected<void, StoreError>()));

  using TextStep = std::expected<int, std::string>;
  EXPECT_EQ(msg_not_websocket_address("ws://x", TextStep(std::unexpected("bad scheme"))).error().to_string(),
            "the connection failed: ws://x is not a WebSocket address: bad scheme");
  EXPECT_EQ(
      msg_making_failed("a.tmp", TextStep(std::unexpected("No space left on device"))).error().to_string(),
      "the connection failed: making a.tmp failed: No space left on device");
  EXPECT_EQ(
      msg_protocol_header(TextStep(std::unexpected("failed to parse header value"))).error().to_string(),
      "the server sent something unexpected: the protocol version is not a header value: "
      "failed to parse header value");
}

TEST(ProviderGoneText, PicksBySentence) {
  EXPECT_EQ(provider_gone_text("Ada", "ollama-local"),
            "the provider Ada was set up with is gone from this computer");
  EXPECT_EQ(provider_gone_text("Ada", std::nullopt), "no provider is chosen for Ada on this computer");
}

}  // namespace
}  // namespace nolvane::core::net

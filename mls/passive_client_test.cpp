// The passive-client scenarios followed through the group state: join from
// the Welcome, then apply every epoch's proposals and commit, matching each
// epoch authenticator.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "base/encoding.h"
#include "mls/group.h"
#include "mls/join.h"
#include "mls/testing/vectors.h"

namespace nolvane::mls {
namespace {

using testing::hex_field;

MlsMessage message_of(const Bytes& wire) {
  auto message = decode<MlsMessage>(wire, "MLSMessage");
  EXPECT_TRUE(message.has_value()) << message.error().text;
  return message ? std::move(*message) : MlsMessage{};
}

// Returns the number of epochs followed.
int follow(const boost::json::object& o) {
  // Hex keys: a map keyed by Bytes trips a false GCC 12 -O3 warning.
  std::map<std::string, Bytes> external;
  for (const auto& p : o.at("external_psks").as_array()) {
    external[hex_encode(hex_field(p.as_object(), "psk_id"))] = hex_field(p.as_object(), "psk");
  }
  const PskLookup psks = [&](const PreSharedKeyId& id) -> std::optional<crypto::SecretBytes> {
    const auto found = external.find(hex_encode(id.psk_id));
    if (found == external.end()) return std::nullopt;
    return crypto::SecretBytes(found->second);
  };

  KeyPackageBundle own;
  own.key_package = std::get<KeyPackage>(message_of(hex_field(o, "key_package")).message);
  own.init_private = crypto::SecretBytes(hex_field(o, "init_priv"));
  own.encryption_private = crypto::SecretBytes(hex_field(o, "encryption_priv"));
  std::optional<RatchetTreeNodes> tree;
  if (!o.at("ratchet_tree").is_null()) {
    auto nodes = decode<RatchetTreeNodes>(hex_field(o, "ratchet_tree"), "ratchet tree");
    EXPECT_TRUE(nodes.has_value());
    tree = *nodes;
  }
  const Welcome welcome = std::get<Welcome>(message_of(hex_field(o, "welcome")).message);
  auto staged = stage_welcome(welcome, own, tree, psks);
  EXPECT_TRUE(staged.has_value()) << staged.error().text;
  if (!staged) return 0;
  GroupState state = join_group(std::move(*staged));
  EXPECT_EQ(hex_encode(state.epoch_authenticator()), hex_encode(hex_field(o, "initial_epoch_authenticator")));

  int followed = 0;
  for (const auto& epoch : o.at("epochs").as_array()) {
    const auto& e = epoch.as_object();
    SCOPED_TRACE("epoch " + std::to_string(state.epoch()));
    for (const auto& p : e.at("proposals").as_array()) {
      auto processed = process_message(state, *hex_decode(std::string(p.as_string())), psks);
      EXPECT_TRUE(processed.has_value()) << processed.error().text;
      if (!processed) return followed;
      EXPECT_TRUE(std::holds_alternative<ReceivedProposal>(processed->content));
      state = std::move(processed->state);
    }
    auto processed = process_message(state, hex_field(e, "commit"), psks);
    EXPECT_TRUE(processed.has_value()) << processed.error().text;
    if (!processed) return followed;
    auto* staged_commit = std::get_if<StagedCommit>(&processed->content);
    EXPECT_NE(staged_commit, nullptr);
    if (!staged_commit) return followed;
    state = merge_staged_commit(std::move(*staged_commit));
    EXPECT_EQ(hex_encode(state.epoch_authenticator()), hex_encode(hex_field(e, "epoch_authenticator")));
    // What we would store reads back as the same state.
    if (followed % 16 == 0) {
      auto reread = decode<GroupState>(encode(state), "group state");
      EXPECT_TRUE(reread.has_value() && *reread == state);
    }
    ++followed;
  }
  return followed;
}

void run_file(const char* file) {
  for (const auto& [where, o] : testing::suite_1_entries(file)) {
    SCOPED_TRACE(where);
    const int epochs = follow(o);
    EXPECT_EQ(static_cast<std::size_t>(epochs), o.at("epochs").as_array().size());
  }
}

TEST(PassiveClientVectors, Welcome) { run_file("passive-client-welcome.json"); }
TEST(PassiveClientVectors, HandlingCommit) { run_file("passive-client-handling-commit.json"); }
TEST(PassiveClientVectors, Random) { run_file("passive-client-random.json"); }

}  // namespace
}  // namespace nolvane::mls

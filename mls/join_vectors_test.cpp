// The published passive-client scenarios, as far as the layers below the
// group state reach: every message in them decodes and re-encodes exactly; a
// joiner opens the Welcome, resolves its PSKs, checks GroupInfo and reaches
// the initial epoch authenticator; and the messages of the first epoch
// unprotect under that epoch's keys and verify with the senders' leaf keys.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "mls/framing.h"
#include "mls/messages.h"
#include "mls/psk.h"
#include "mls/testing/vectors.h"
#include "mls/welcome.h"

namespace nolvane::mls {
namespace {

using testing::hex_field;

MlsMessage message_of(const Bytes& wire) {
  auto message = decode<MlsMessage>(wire, "MLSMessage");
  EXPECT_TRUE(message.has_value()) << message.error().text;
  if (!message) return {};
  EXPECT_EQ(encode(*message), wire);
  return std::move(*message);
}

const char* const kScenarioFiles[] = {"passive-client-welcome.json", "passive-client-handling-commit.json",
                                      "passive-client-random.json"};

TEST(PassiveClientVectors, EveryMessageRoundTrips) {
  int messages = 0;
  for (const char* file : kScenarioFiles) {
    for (const auto& [where, o] : testing::suite_1_entries(file)) {
      SCOPED_TRACE(where);
      message_of(hex_field(o, "welcome"));
      message_of(hex_field(o, "key_package"));
      if (!o.at("ratchet_tree").is_null()) {
        const Bytes tree = hex_field(o, "ratchet_tree");
        const auto nodes = decode<RatchetTreeNodes>(tree, "ratchet tree");
        ASSERT_TRUE(nodes.has_value()) << nodes.error().text;
        EXPECT_EQ(encode(*nodes), tree);
      }
      for (const auto& epoch : o.at("epochs").as_array()) {
        const auto& e = epoch.as_object();
        for (const auto& p : e.at("proposals").as_array()) {
          message_of(*hex_decode(std::string(p.as_string())));
          ++messages;
        }
        message_of(hex_field(e, "commit"));
        ++messages;
      }
    }
  }
  EXPECT_GT(messages, 0);
}

struct Joined {
  GroupInfo group_info;
  RatchetTreeNodes tree;
  EpochSecrets secrets;
};

// Opens the Welcome of a scenario; nothing when it needs a resumption PSK,
// which only a group state can supply.
std::optional<Joined> join(const boost::json::object& o) {
  const MlsMessage kp_message = message_of(hex_field(o, "key_package"));
  const MlsMessage welcome_message = message_of(hex_field(o, "welcome"));
  const auto& kp = std::get<KeyPackage>(kp_message.message);
  const auto& welcome = std::get<Welcome>(welcome_message.message);

  const auto secrets = decrypt_group_secrets(welcome, make_key_package_ref(kp), hex_field(o, "init_priv"));
  EXPECT_TRUE(secrets.has_value()) << secrets.error().text;
  if (!secrets) return std::nullopt;

  std::vector<PskWithSecret> psks;
  for (const PreSharedKeyId& id : secrets->psks) {
    if (id.psktype != PskType::kExternal) return std::nullopt;
    const auto& known = o.at("external_psks").as_array();
    const auto found = std::find_if(known.begin(), known.end(), [&](const boost::json::value& v) {
      return hex_field(v.as_object(), "psk_id") == id.psk_id;
    });
    EXPECT_NE(found, known.end()) << "unknown external PSK";
    if (found == known.end()) return std::nullopt;
    psks.push_back(PskWithSecret{id, crypto::SecretBytes(hex_field(found->as_object(), "psk"))});
  }
  const crypto::SecretBytes psk = psk_secret(psks);

  auto info = decrypt_group_info(welcome, secrets->joiner_secret.view(), psk.view());
  EXPECT_TRUE(info.has_value()) << info.error().text;
  if (!info) return std::nullopt;

  const std::vector<const std::vector<Extension>*> lists{&info->extensions, &info->group_context.extensions,
                                                         &kp.extensions};
  for (const auto* list : lists) {
    const auto extensions = check_extensions(*list);
    EXPECT_TRUE(extensions.has_value()) << extensions.error().text;
  }
  Joined joined{*info, {}, {}};
  if (!o.at("ratchet_tree").is_null()) {
    joined.tree = *decode<RatchetTreeNodes>(hex_field(o, "ratchet_tree"), "ratchet tree");
  } else {
    const Extension* extension = find_extension(info->extensions, ExtensionType::kRatchetTree);
    EXPECT_NE(extension, nullptr);
    if (extension == nullptr) return std::nullopt;
    auto tree = read_ratchet_tree(*extension);
    EXPECT_TRUE(tree.has_value()) << tree.error().text;
    if (!tree) return std::nullopt;
    joined.tree = std::move(*tree);
  }

  const std::uint32_t signer = info->signer.node().value;
  EXPECT_LT(signer, joined.tree.size());
  if (signer >= joined.tree.size() || !joined.tree[signer]) return std::nullopt;
  const auto& signer_leaf = std::get<LeafNode>(joined.tree[signer]->body);
  const auto signature = verify_group_info_signature(*info, signer_leaf.signature_key);
  EXPECT_TRUE(signature.has_value()) << signature.error().text;

  auto epoch = check_group_info_confirmation(*info, secrets->joiner_secret.view(), psk.view());
  EXPECT_TRUE(epoch.has_value()) << epoch.error().text;
  if (!epoch) return std::nullopt;
  joined.secrets = std::move(*epoch);
  return joined;
}

// Unprotects one message of the first epoch and checks its sender's signature.
void check_first_epoch_message(const Joined& joined, SecretTree& tree, const Bytes& wire) {
  const MlsMessage message = message_of(wire);
  const GroupContext& context = joined.group_info.group_context;
  MlsResult<AuthenticatedContent> content;
  if (const auto* pub = std::get_if<PublicMessage>(&message.message)) {
    content = unprotect_public(*pub, context, joined.secrets.membership_key.view());
  } else {
    content = unprotect_private(std::get<PrivateMessage>(message.message), tree,
                                joined.secrets.sender_data_secret.view());
  }
  ASSERT_TRUE(content.has_value()) << content.error().text;
  if (content->content.sender.sender_type != SenderType::kMember) return;  // keys outside the tree
  const std::uint32_t node = content->content.sender.leaf_index.node().value;
  ASSERT_LT(node, joined.tree.size());
  ASSERT_TRUE(joined.tree[node].has_value());
  const auto verified =
      verify_content_signature(*content, std::get<LeafNode>(joined.tree[node]->body).signature_key, context);
  EXPECT_TRUE(verified.has_value()) << verified.error().text;
}

TEST(PassiveClientVectors, JoinReachesTheInitialEpochAndReadsItsMessages) {
  int joins = 0;
  int entries = 0;
  for (const char* file : kScenarioFiles) {
    for (const auto& [where, o] : testing::suite_1_entries(file)) {
      SCOPED_TRACE(where);
      ++entries;
      const auto joined = join(o);
      if (!joined) continue;
      ++joins;
      EXPECT_EQ(hex_encode(joined->secrets.epoch_authenticator.view()),
                testing::text_field(o, "initial_epoch_authenticator"));

      const auto& epochs = o.at("epochs").as_array();
      if (epochs.empty()) continue;
      const auto leaves = full_leaf_count(static_cast<std::uint32_t>((joined->tree.size() + 1) / 2));
      SecretTree tree(leaves, joined->secrets.encryption_secret);
      const auto& first = epochs.front().as_object();
      for (const auto& p : first.at("proposals").as_array()) {
        check_first_epoch_message(*joined, tree, *hex_decode(std::string(p.as_string())));
      }
      check_first_epoch_message(*joined, tree, hex_field(first, "commit"));
    }
  }
  // None of the published scenarios needs a resumption PSK to join.
  EXPECT_EQ(joins, entries);
}

}  // namespace
}  // namespace nolvane::mls

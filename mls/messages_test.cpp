#include "mls/messages.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/encoding.h"
#include "mls/testing/vectors.h"

namespace nolvane::mls {
namespace {

// Decodes `bytes` as T and checks that it encodes back to the same bytes.
template <typename T>
std::optional<T> round_trip(const Bytes& bytes, const char* what) {
  auto decoded = decode<T>(bytes, what);
  if (!decoded) {
    ADD_FAILURE() << what << ": " << decoded.error().text;
    return std::nullopt;
  }
  EXPECT_EQ(hex_encode(encode(*decoded)), hex_encode(bytes)) << what;
  // One byte more is never a valid encoding of the same object.
  Bytes longer = bytes;
  longer.push_back(0);
  EXPECT_FALSE(decode<T>(longer, what).has_value()) << what;
  return std::move(decoded).value();
}

void expect_message(const Bytes& bytes, const char* what, WireFormat format) {
  if (auto message = round_trip<MlsMessage>(bytes, what)) {
    EXPECT_EQ(message->wire_format(), format) << what;
  }
}

void expect_content_type(const Bytes& bytes, const char* what, ContentType type) {
  auto message = decode<MlsMessage>(bytes, what);
  ASSERT_TRUE(message.has_value());
  const auto* pub = std::get_if<PublicMessage>(&message->message);
  ASSERT_NE(pub, nullptr) << what;
  EXPECT_EQ(pub->content.content_type(), type) << what;
}

TEST(MessagesVectors, EveryStructRoundTrips) {
  const auto vectors = testing::load_vectors("messages.json");
  ASSERT_FALSE(vectors.empty());
  int index = 0;
  for (const auto& entry : vectors) {
    SCOPED_TRACE("entry " + std::to_string(index++));
    const auto& o = entry.as_object();
    auto field = [&](const char* key) { return testing::hex_field(o, key); };

    expect_message(field("mls_welcome"), "mls_welcome", WireFormat::kWelcome);
    expect_message(field("mls_group_info"), "mls_group_info", WireFormat::kGroupInfo);
    expect_message(field("mls_key_package"), "mls_key_package", WireFormat::kKeyPackage);
    round_trip<RatchetTreeNodes>(field("ratchet_tree"), "ratchet_tree");
    round_trip<GroupSecrets>(field("group_secrets"), "group_secrets");
    round_trip<Add>(field("add_proposal"), "add_proposal");
    round_trip<Update>(field("update_proposal"), "update_proposal");
    round_trip<Remove>(field("remove_proposal"), "remove_proposal");
    round_trip<PreSharedKey>(field("pre_shared_key_proposal"), "pre_shared_key_proposal");
    round_trip<ReInit>(field("re_init_proposal"), "re_init_proposal");
    round_trip<ExternalInit>(field("external_init_proposal"), "external_init_proposal");
    round_trip<GroupContextExtensions>(field("group_context_extensions_proposal"),
                                       "group_context_extensions_proposal");
    round_trip<Commit>(field("commit"), "commit");
    expect_message(field("public_message_application"), "public_message_application",
                   WireFormat::kPublicMessage);
    expect_content_type(field("public_message_application"), "public_message_application",
                        ContentType::kApplication);
    expect_message(field("public_message_proposal"), "public_message_proposal", WireFormat::kPublicMessage);
    expect_content_type(field("public_message_proposal"), "public_message_proposal", ContentType::kProposal);
    expect_message(field("public_message_commit"), "public_message_commit", WireFormat::kPublicMessage);
    expect_content_type(field("public_message_commit"), "public_message_commit", ContentType::kCommit);
    expect_message(field("private_message"), "private_message", WireFormat::kPrivateMessage);
  }
}

// Every strict prefix of a real message is refused as truncated, never read
// as something shorter.
TEST(MessagesVectors, EveryPrefixIsRefused) {
  const auto vectors = testing::load_vectors("messages.json");
  ASSERT_FALSE(vectors.empty());
  const auto& o = vectors.front().as_object();
  for (const char* key : {"mls_key_package", "mls_group_info", "public_message_commit", "private_message"}) {
    SCOPED_TRACE(key);
    const Bytes bytes = testing::hex_field(o, key);
    for (std::size_t n = 0; n < bytes.size(); ++n) {
      const auto decoded = decode<MlsMessage>(BytesView(bytes).first(n), "MLSMessage");
      ASSERT_FALSE(decoded.has_value()) << n;
      ASSERT_EQ(decoded.error().text.rfind("decode MLSMessage: ", 0), 0u) << decoded.error().text;
    }
  }
}

// The trees, proposals and update paths of the tree vector files are wire
// objects too; their meaning is the ratchet tree's business.
TEST(MessagesVectors, TreeFilesDecode) {
  int objects = 0;
  for (const auto& [where, o] : testing::suite_1_entries("tree-validation.json")) {
    SCOPED_TRACE(where);
    round_trip<RatchetTreeNodes>(testing::hex_field(o, "tree"), "tree");
    ++objects;
  }
  for (const auto& [where, o] : testing::suite_1_entries("tree-operations.json")) {
    SCOPED_TRACE(where);
    round_trip<RatchetTreeNodes>(testing::hex_field(o, "tree_before"), "tree_before");
    round_trip<RatchetTreeNodes>(testing::hex_field(o, "tree_after"), "tree_after");
    round_trip<Proposal>(testing::hex_field(o, "proposal"), "proposal");
    objects += 3;
  }
  for (const auto& [where, o] : testing::suite_1_entries("treekem.json")) {
    SCOPED_TRACE(where);
    round_trip<RatchetTreeNodes>(testing::hex_field(o, "ratchet_tree"), "ratchet_tree");
    for (const auto& path : o.at("update_paths").as_array()) {
      round_trip<UpdatePath>(testing::hex_field(path.as_object(), "update_path"), "update_path");
      ++objects;
    }
  }
  EXPECT_GT(objects, 0);
}

TEST(Messages, RefusesUnknownSelectors) {
  struct Row {
    const char* name;
    const char* hex;
    const char* error;
  };
  const Row rows[] = {
      // version 2 is not mls10
      {"protocol version", "00020001", "decode MLSMessage: unsupported protocol version at byte 2"},
      {"wire format 0", "00010000", "decode MLSMessage: unknown wire format at byte 4"},
      {"wire format 6", "00010006", "decode MLSMessage: unknown wire format at byte 4"},
      // a PrivateMessage header then an unknown content type
      {"private content type", "0001000201aa0000000000000000040000",
       "decode MLSMessage: unknown content type at byte 15"},
      // a PublicMessage from sender type 5
      {"sender type", "0001000101aa000000000000000105", "decode MLSMessage: unknown sender type at byte 15"},
      // a PublicMessage from a member with content type 4
      {"content type", "0001000101aa000000000000000101000000010004",
       "decode MLSMessage: unknown content type at byte 21"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto decoded = decode<MlsMessage>(*hex_decode(row.hex), "MLSMessage");
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().text, row.error);
  }
}

TEST(Messages, KnownExtensionBodies) {
  const ExternalPub pub{*hex_decode("0102")};
  const Extension extension = make_extension(ExtensionType::kExternalPub, pub);
  EXPECT_EQ(hex_encode(encode(extension)),
            "0004030201"
            "02");
  const auto back = read_external_pub(extension);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, pub);

  const auto wrong = read_required_capabilities(extension);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().text, "read required_capabilities extension: wrong extension type");

  const Extension broken{ExtensionType::kExternalPub, *hex_decode("0301")};
  const auto bad = read_external_pub(broken);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text, "decode external_pub extension: vector longer than the data at byte 0");

  // Unknown extensions keep their type and bytes.
  const Extension last_resort{ExtensionType::kLastResort, {}};
  const std::vector<Extension> list{extension, last_resort};
  const auto decoded = decode<std::vector<Extension>>(encode(list), "extensions");
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, list);
  EXPECT_EQ(find_extension(*decoded, ExtensionType::kLastResort), &(*decoded)[1]);
  EXPECT_EQ(find_extension(*decoded, ExtensionType::kRatchetTree), nullptr);
}

TEST(Messages, ExtensionListChecks) {
  const Extension pub = make_extension(ExtensionType::kExternalPub, ExternalPub{Bytes(32, 1)});
  const Extension senders = make_extension(ExtensionType::kExternalSenders, std::vector<ExternalSender>{});
  const Extension unknown{ExtensionType{0xff00}, *hex_decode("ffff")};  // not ours to read
  EXPECT_TRUE(check_extensions({pub, senders, unknown}).has_value());

  struct Row {
    const char* name;
    std::vector<Extension> list;
    const char* error;
  };
  const Row rows[] = {
      {"twice", {pub, unknown, pub}, "check extensions: type 4 appears twice"},
      // a required_capabilities body cut short
      {"bad body",
       {Extension{ExtensionType::kRequiredCapabilities, *hex_decode("0000")}},
       "decode required_capabilities extension: truncated at byte 2"},
      {"bad tree",
       {Extension{ExtensionType::kRatchetTree, *hex_decode("020103")}},
       "decode ratchet_tree extension: unknown node type at byte 3"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto checked = check_extensions(row.list);
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().text, row.error);
  }
}

}  // namespace
}  // namespace nolvane::mls

#include "mls/framing.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "crypto/ed25519.h"
#include "mls/copy.h"
#include "mls/messages.h"
#include "mls/testing/vectors.h"

namespace nolvane::mls {
namespace {

using testing::hex_field;

struct Protection {
  GroupContext context;
  crypto::SecretBytes signature_priv;
  Bytes signature_pub;
  crypto::SecretBytes encryption_secret;
  Bytes sender_data_secret;
  Bytes membership_key;

  SecretTree fresh_tree() const { return SecretTree(LeafCount{2}, encryption_secret); }

  FramedContent framed(Content content) const {
    return FramedContent{
        context.group_id, context.epoch, Sender::member(LeafIndex{1}), {}, std::move(content)};
  }
};

Protection read_protection(const boost::json::object& o) {
  Protection p;
  p.context.group_id = hex_field(o, "group_id");
  p.context.epoch = testing::uint_field(o, "epoch");
  p.context.tree_hash = hex_field(o, "tree_hash");
  p.context.confirmed_transcript_hash = hex_field(o, "confirmed_transcript_hash");
  p.signature_priv = crypto::SecretBytes(hex_field(o, "signature_priv"));
  p.signature_pub = hex_field(o, "signature_pub");
  p.encryption_secret = crypto::SecretBytes(hex_field(o, "encryption_secret"));
  p.sender_data_secret = hex_field(o, "sender_data_secret");
  p.membership_key = hex_field(o, "membership_key");
  return p;
}

template <typename T>
T message_as(const Bytes& bytes) {
  auto message = decode<MlsMessage>(bytes, "MLSMessage");
  EXPECT_TRUE(message.has_value()) << message.error().text;
  const T* inner = message ? std::get_if<T>(&message->message) : nullptr;
  EXPECT_NE(inner, nullptr);
  return inner ? *inner : T{};
}

// The given PublicMessage verifies and carries `content`; our own protection
// of `content` verifies as well.
void check_public(const Protection& p, const Bytes& given, const Content& content) {
  const auto pub = message_as<PublicMessage>(given);
  const auto opened = unprotect_public(pub, p.context, p.membership_key);
  ASSERT_TRUE(opened.has_value()) << opened.error().text;
  const auto verified = verify_content_signature(*opened, p.signature_pub, p.context);
  EXPECT_TRUE(verified.has_value()) << verified.error().text;
  EXPECT_EQ(opened->content.content, content);
  EXPECT_EQ(opened->content.sender, Sender::member(LeafIndex{1}));

  AuthenticatedContent signed_content =
      sign_content(WireFormat::kPublicMessage, p.framed(content), p.signature_priv, p.context);
  signed_content.auth.confirmation_tag = opened->auth.confirmation_tag;
  const auto protectd = protect_public(signed_content, p.context, p.membership_key);
  ASSERT_TRUE(protectd.has_value()) << protectd.error().text;
  const Bytes wire = encode(MlsMessage{*protectd});
  const auto back = unprotect_public(message_as<PublicMessage>(wire), p.context, p.membership_key);
  ASSERT_TRUE(back.has_value()) << back.error().text;
  EXPECT_TRUE(verify_content_signature(*back, p.signature_pub, p.context).has_value());
  EXPECT_EQ(*back, signed_content);

  // A flipped bit in the tag, or a message from another epoch, is refused.
  PublicMessage tampered = *protectd;
  tampered.membership_tag[0] ^= 1;
  const auto bad_tag = unprotect_public(tampered, p.context, p.membership_key);
  ASSERT_FALSE(bad_tag.has_value());
  EXPECT_EQ(bad_tag.error().text, "unprotect PublicMessage: membership tag does not match");
  GroupContext later = p.context;
  later.epoch += 1;
  const auto other_epoch = unprotect_public(*protectd, later, p.membership_key);
  ASSERT_FALSE(other_epoch.has_value());
  EXPECT_EQ(other_epoch.error().text, "unprotect PublicMessage: message is from another epoch");
  AuthenticatedContent forged = *back;
  forged.content.authenticated_data = to_bytes("x");
  const auto bad_sig = verify_content_signature(forged, p.signature_pub, p.context);
  ASSERT_FALSE(bad_sig.has_value());
  EXPECT_EQ(bad_sig.error().text, "verify FramedContent: signature does not verify");
}

// The given PrivateMessage decrypts to `content`; our own encryption round-trips.
void check_private(const Protection& p, const Bytes& given, const Content& content) {
  const auto priv = message_as<PrivateMessage>(given);
  SecretTree tree = p.fresh_tree();
  const auto opened = unprotect_private(priv, tree, p.sender_data_secret);
  ASSERT_TRUE(opened.has_value()) << opened.error().text;
  const auto verified = verify_content_signature(*opened, p.signature_pub, p.context);
  EXPECT_TRUE(verified.has_value()) << verified.error().text;
  EXPECT_EQ(opened->content.content, content);
  EXPECT_EQ(opened->content.sender, Sender::member(LeafIndex{1}));
  // The key is gone after use.
  const auto replay = unprotect_private(priv, tree, p.sender_data_secret);
  ASSERT_FALSE(replay.has_value());
  EXPECT_NE(replay.error().text.find("already used or expired"), std::string::npos) << replay.error().text;

  AuthenticatedContent signed_content =
      sign_content(WireFormat::kPrivateMessage, p.framed(content), p.signature_priv, p.context);
  signed_content.auth.confirmation_tag = opened->auth.confirmation_tag;
  SecretTree sender = p.fresh_tree();
  SecretTree receiver = p.fresh_tree();
  for (std::size_t padding : {std::size_t{0}, std::size_t{17}}) {
    SCOPED_TRACE(padding);
    const auto sealed = protect_private(signed_content, sender, p.sender_data_secret, padding);
    ASSERT_TRUE(sealed.has_value()) << sealed.error().text;
    const Bytes wire = encode(MlsMessage{*sealed});
    const auto back = unprotect_private(message_as<PrivateMessage>(wire), receiver, p.sender_data_secret);
    ASSERT_TRUE(back.has_value()) << back.error().text;
    EXPECT_EQ(*back, signed_content);
    EXPECT_TRUE(verify_content_signature(*back, p.signature_pub, p.context).has_value());
  }
}

TEST(MessageProtectionVectors, EverySuiteOneEntry) {
  for (const auto& [where, o] : testing::suite_1_entries("message-protection.json")) {
    SCOPED_TRACE(where);
    const Protection p = read_protection(o);

    const auto proposal = decode<Proposal>(hex_field(o, "proposal"), "Proposal");
    ASSERT_TRUE(proposal.has_value()) << proposal.error().text;
    {
      SCOPED_TRACE("proposal");
      check_public(p, hex_field(o, "proposal_pub"), Content{*proposal});
      check_private(p, hex_field(o, "proposal_priv"), Content{*proposal});
    }
    const auto commit = decode<Commit>(hex_field(o, "commit"), "Commit");
    ASSERT_TRUE(commit.has_value()) << commit.error().text;
    {
      SCOPED_TRACE("commit");
      check_public(p, hex_field(o, "commit_pub"), Content{*commit});
      check_private(p, hex_field(o, "commit_priv"), Content{*commit});
    }
    {
      SCOPED_TRACE("application");
      const Content application{ApplicationData{hex_field(o, "application")}};
      const AuthenticatedContent in_clear =
          sign_content(WireFormat::kPublicMessage, p.framed(application), p.signature_priv, p.context);
      const auto refused = protect_public(in_clear, p.context, p.membership_key);
      ASSERT_FALSE(refused.has_value());
      EXPECT_EQ(refused.error().text, "protect PublicMessage: application data is never sent in the clear");
      check_private(p, hex_field(o, "application_priv"), application);
    }
  }
}

TEST(Framing, TamperedPrivateMessagesLeaveTheTreeAlone) {
  Protection p;
  p.context.group_id = to_bytes("group");
  p.context.epoch = 3;
  p.signature_priv = crypto::SecretBytes(Bytes(32, 1));
  p.encryption_secret = crypto::SecretBytes(Bytes(32, 2));
  p.sender_data_secret = Bytes(32, 3);
  const AuthenticatedContent content = sign_content(
      WireFormat::kPrivateMessage, p.framed(ApplicationData{to_bytes("hello")}), p.signature_priv, p.context);
  SecretTree sender = p.fresh_tree();
  const auto sealed = protect_private(content, sender, p.sender_data_secret, 4);
  ASSERT_TRUE(sealed.has_value());

  struct Row {
    const char* name;
    void (*tamper)(PrivateMessage&);
    const char* error;
  };
  const Row rows[] = {
      {"ciphertext bit", [](PrivateMessage& m) { m.ciphertext[3] ^= 1; },
       "unprotect PrivateMessage: sender data does not decrypt"},  // the sample keys the sender data
      {"sender data bit", [](PrivateMessage& m) { m.encrypted_sender_data[0] ^= 1; },
       "unprotect PrivateMessage: sender data does not decrypt"},
      {"authenticated data", [](PrivateMessage& m) { m.authenticated_data = to_bytes("x"); },
       "unprotect PrivateMessage: content does not decrypt"},
      {"epoch", [](PrivateMessage& m) { m.epoch += 1; },
       "unprotect PrivateMessage: sender data does not decrypt"},
      {"tag of a long ciphertext", [](PrivateMessage& m) { m.ciphertext.back() ^= 1; },
       "unprotect PrivateMessage: content does not decrypt"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PrivateMessage m = *sealed;
    row.tamper(m);
    SecretTree receiver = p.fresh_tree();
    const SecretTree before = copy_of(receiver);
    const auto opened = unprotect_private(m, receiver, p.sender_data_secret);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().text, row.error);
    EXPECT_EQ(receiver, before);
  }
  SecretTree receiver = p.fresh_tree();
  const auto good = unprotect_private(*sealed, receiver, p.sender_data_secret);
  ASSERT_TRUE(good.has_value()) << good.error().text;
  EXPECT_EQ(*good, content);
}

TEST(Framing, SendersOutsideTheGroup) {
  GroupContext context;
  context.group_id = to_bytes("group");
  context.epoch = 9;
  const auto signer = crypto::ed25519_from_seed(Bytes(32, 4));
  const Bytes membership_key(32, 5);
  const Proposal remove{Remove{LeafIndex{2}}};

  struct Row {
    const char* name;
    Sender sender;
    bool context_signed;  // whether the GroupContext is part of what is signed
  };
  const Row rows[] = {
      {"external", Sender{SenderType::kExternal, {}, 3}, false},
      {"new member proposal", Sender{SenderType::kNewMemberProposal, {}, 0}, false},
      {"new member commit", Sender{SenderType::kNewMemberCommit, {}, 0}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const AuthenticatedContent content = sign_content(
        WireFormat::kPublicMessage, FramedContent{context.group_id, context.epoch, row.sender, {}, remove},
        signer.seed, context);
    const auto message = protect_public(content, context, membership_key);
    ASSERT_TRUE(message.has_value()) << message.error().text;
    EXPECT_TRUE(message->membership_tag.empty());
    const auto wire = decode<MlsMessage>(encode(MlsMessage{*message}), "MLSMessage");
    ASSERT_TRUE(wire.has_value()) << wire.error().text;
    const auto opened = unprotect_public(std::get<PublicMessage>(wire->message), context, membership_key);
    ASSERT_TRUE(opened.has_value()) << opened.error().text;
    EXPECT_EQ(*opened, content);
    EXPECT_TRUE(verify_content_signature(*opened, signer.public_key, context).has_value());
    GroupContext changed = context;
    changed.tree_hash = Bytes(32, 1);
    EXPECT_EQ(verify_content_signature(*opened, signer.public_key, changed).has_value(), !row.context_signed);

    // Only members encrypt.
    SecretTree tree(LeafCount{4}, crypto::SecretBytes(Bytes(32, 6)));
    AuthenticatedContent as_private = content;
    as_private.wire_format = WireFormat::kPrivateMessage;
    const auto refused = protect_private(as_private, tree, Bytes(32, 7));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text, "protect PrivateMessage: only members encrypt");
  }
}

}  // namespace
}  // namespace nolvane::mls

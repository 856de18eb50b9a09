#include "mls/signing.h"

#include <gtest/gtest.h>

#include "crypto/ed25519.h"
#include "crypto/x25519.h"
#include "mls/crypto_basics.h"
#include "mls/messages.h"
#include "mls/testing/vectors.h"

namespace nolvane::mls {
namespace {

KeyPackage key_package_of(const Bytes& wire) {
  const auto message = decode<MlsMessage>(wire, "MLSMessage");
  EXPECT_TRUE(message.has_value()) << message.error().text;
  const auto* kp = message ? std::get_if<KeyPackage>(&message->message) : nullptr;
  EXPECT_NE(kp, nullptr);
  return kp ? *kp : KeyPackage{};
}

TEST(SigningVectors, PublishedKeyPackagesCheckOut) {
  for (const char* file : {"welcome.json", "passive-client-welcome.json",
                           "passive-client-handling-commit.json", "passive-client-random.json"}) {
    for (const auto& [where, o] : testing::suite_1_entries(file)) {
      SCOPED_TRACE(where);
      const KeyPackage kp = key_package_of(testing::hex_field(o, "key_package"));
      const auto checked_kp = check_key_package(kp);
      EXPECT_TRUE(checked_kp.has_value()) << checked_kp.error().text;
      if (o.contains("signature_priv")) {
        EXPECT_EQ(crypto::ed25519_from_seed(testing::hex_field(o, "signature_priv")).public_key,
                  kp.leaf_node.signature_key);
        EXPECT_EQ(crypto::x25519_public_from_private(testing::hex_field(o, "encryption_priv")),
                  kp.leaf_node.encryption_key);
      }
    }
  }
}

KeyPackage make_key_package(const crypto::Ed25519KeyPair& signer) {
  KeyPackage kp;
  kp.init_key = crypto::x25519_public_from_private(Bytes(32, 1));
  kp.leaf_node.encryption_key = crypto::x25519_public_from_private(Bytes(32, 2));
  kp.leaf_node.signature_key = signer.public_key;
  kp.leaf_node.credential.body = BasicCredential{to_bytes("device")};
  kp.leaf_node.capabilities.versions = {ProtocolVersion::kMls10};
  kp.leaf_node.capabilities.cipher_suites = {kCipherSuite};
  kp.leaf_node.lifetime = Lifetime{0, UINT64_MAX};
  sign_leaf_node(kp.leaf_node, signer.seed, {}, LeafIndex{});
  sign_key_package(kp, signer.seed);
  return kp;
}

TEST(Signing, KeyPackageChecks) {
  const auto signer = crypto::ed25519_from_seed(Bytes(32, 3));
  ASSERT_TRUE(check_key_package(make_key_package(signer)).has_value());

  struct Row {
    const char* name;
    void (*change)(KeyPackage&);
    MlsErrorKind kind;
    const char* error;
  };
  const Row rows[] = {
      {"other suite", [](KeyPackage& kp) { kp.cipher_suite = CipherSuite{2}; }, MlsErrorKind::kUnsupported,
       "check KeyPackage: unsupported cipher suite"},
      {"other version", [](KeyPackage& kp) { kp.version = ProtocolVersion{2}; }, MlsErrorKind::kUnsupported,
       "check KeyPackage: unsupported protocol version"},
      {"commit leaf", [](KeyPackage& kp) { kp.leaf_node.leaf_node_source = LeafNodeSource::kCommit; },
       MlsErrorKind::kInvalid, "check KeyPackage: leaf node is not from a key package"},
      {"same keys", [](KeyPackage& kp) { kp.init_key = kp.leaf_node.encryption_key; }, MlsErrorKind::kInvalid,
       "check KeyPackage: init key equals the encryption key"},
      // the outer signature covers the extensions
      {"extension added", [](KeyPackage& kp) { kp.extensions.push_back({ExtensionType::kLastResort, {}}); },
       MlsErrorKind::kBadAuthentication, "check KeyPackage: signature does not verify"},
      // the leaf's own signature covers its capabilities; the outer one is redone
      {"leaf changed",
       [](KeyPackage& kp) {
         kp.leaf_node.capabilities.credentials.push_back(CredentialType::kBasic);
         sign_key_package(kp, crypto::ed25519_from_seed(Bytes(32, 3)).seed);
       },
       MlsErrorKind::kBadAuthentication, "verify LeafNode: signature does not verify"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    KeyPackage kp = make_key_package(signer);
    row.change(kp);
    const auto result = check_key_package(kp);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, row.kind);
    EXPECT_EQ(result.error().text, row.error);
  }
}

TEST(Signing, CommitLeavesBindGroupAndPlace) {
  const auto signer = crypto::ed25519_from_seed(Bytes(32, 5));
  LeafNode leaf = make_key_package(signer).leaf_node;
  leaf.leaf_node_source = LeafNodeSource::kCommit;
  leaf.parent_hash = Bytes(32, 9);
  sign_leaf_node(leaf, signer.seed, to_bytes("room"), LeafIndex{3});
  EXPECT_TRUE(verify_leaf_node_signature(leaf, to_bytes("room"), LeafIndex{3}).has_value());
  EXPECT_FALSE(verify_leaf_node_signature(leaf, to_bytes("room"), LeafIndex{2}).has_value());
  EXPECT_FALSE(verify_leaf_node_signature(leaf, to_bytes("other"), LeafIndex{3}).has_value());
}

}  // namespace
}  // namespace nolvane::mls

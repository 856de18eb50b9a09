#include "mls/welcome.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "crypto/ed25519.h"
#include "crypto/x25519.h"
#include "mls/crypto_basics.h"
#include "mls/messages.h"
#include "mls/testing/vectors.h"

namespace nolvane::mls {
namespace {

using testing::hex_field;

template <typename T>
T message_as(const Bytes& bytes) {
  auto message = decode<MlsMessage>(bytes, "MLSMessage");
  EXPECT_TRUE(message.has_value()) << message.error().text;
  const T* inner = message ? std::get_if<T>(&message->message) : nullptr;
  EXPECT_NE(inner, nullptr);
  return inner ? *inner : T{};
}

TEST(WelcomeVectors, EverySuiteOneWelcome) {
  for (const auto& [where, o] : testing::suite_1_entries("welcome.json")) {
    SCOPED_TRACE(where);
    const Bytes init_priv = hex_field(o, "init_priv");
    const Bytes signer_pub = hex_field(o, "signer_pub");
    const auto key_package = message_as<KeyPackage>(hex_field(o, "key_package"));
    const auto welcome = message_as<Welcome>(hex_field(o, "welcome"));
    EXPECT_EQ(crypto::x25519_public_from_private(init_priv), key_package.init_key);

    const auto secrets = decrypt_group_secrets(welcome, make_key_package_ref(key_package), init_priv);
    ASSERT_TRUE(secrets.has_value()) << secrets.error().text;
    EXPECT_TRUE(secrets->psks.empty());
    const auto info = decrypt_group_info(welcome, secrets->joiner_secret.view(), zero_secret().view());
    ASSERT_TRUE(info.has_value()) << info.error().text;
    const auto signature = verify_group_info_signature(*info, signer_pub);
    EXPECT_TRUE(signature.has_value()) << signature.error().text;
    const auto epoch =
        check_group_info_confirmation(*info, secrets->joiner_secret.view(), zero_secret().view());
    EXPECT_TRUE(epoch.has_value()) << epoch.error().text;

    // Refusals: another key package, a wrong signer, a changed context.
    const auto stranger = decrypt_group_secrets(welcome, Bytes(32, 0), init_priv);
    ASSERT_FALSE(stranger.has_value());
    EXPECT_EQ(stranger.error().text, "open Welcome: no group secrets for this key package");
    const auto wrong_signer =
        verify_group_info_signature(*info, crypto::ed25519_from_seed(Bytes(32, 9)).public_key);
    ASSERT_FALSE(wrong_signer.has_value());
    EXPECT_EQ(wrong_signer.error().text, "verify GroupInfo: signature does not verify");
    GroupInfo changed = *info;
    changed.group_context.epoch += 1;
    EXPECT_FALSE(verify_group_info_signature(changed, signer_pub).has_value());
    const auto unconfirmed =
        check_group_info_confirmation(changed, secrets->joiner_secret.view(), zero_secret().view());
    ASSERT_FALSE(unconfirmed.has_value());
    EXPECT_EQ(unconfirmed.error().text, "verify GroupInfo: confirmation tag does not match");
    const auto wrong_psk = decrypt_group_info(welcome, secrets->joiner_secret.view(), Bytes(32, 1));
    ASSERT_FALSE(wrong_psk.has_value());
    EXPECT_EQ(wrong_psk.error().text, "open Welcome: GroupInfo does not decrypt");
  }
}

TEST(Welcome, SenderAndJoinerAgree) {
  const auto init = crypto::x25519_generate();
  ASSERT_TRUE(init.has_value());
  const auto signer = crypto::ed25519_from_seed(Bytes(32, 4));
  KeyPackage key_package;
  key_package.init_key = init->public_key;
  key_package.leaf_node.credential.body = BasicCredential{to_bytes("joiner")};

  const crypto::SecretBytes joiner(Bytes(32, 6));
  GroupInfo info;
  info.group_context.group_id = to_bytes("room");
  info.group_context.epoch = 4;
  info.group_context.confirmed_transcript_hash = Bytes(32, 8);
  info.signer = LeafIndex{0};
  const EpochSecrets epoch =
      epoch_secrets_from_joiner(joiner.view(), zero_secret().view(), info.group_context);
  info.confirmation_tag = mac(epoch.confirmation_key.view(), info.group_context.confirmed_transcript_hash);
  sign_group_info(info, signer.seed);

  Welcome welcome;
  welcome.encrypted_group_info = encrypt_group_info(info, joiner.view(), zero_secret().view());
  GroupSecrets secrets{joiner.copy(), PathSecret{crypto::SecretBytes(Bytes(32, 7))}, {}};
  const auto sealed = encrypt_group_secrets(key_package, secrets, welcome.encrypted_group_info);
  ASSERT_TRUE(sealed.has_value()) << sealed.error().text;
  welcome.secrets.push_back(*sealed);
  const auto wire = decode<MlsMessage>(encode(MlsMessage{welcome}), "MLSMessage");
  ASSERT_TRUE(wire.has_value());

  const auto& received = std::get<Welcome>(wire->message);
  const auto opened =
      decrypt_group_secrets(received, make_key_package_ref(key_package), init->private_key.view());
  ASSERT_TRUE(opened.has_value()) << opened.error().text;
  EXPECT_EQ(*opened, secrets);
  const auto got = decrypt_group_info(received, opened->joiner_secret.view(), zero_secret().view());
  ASSERT_TRUE(got.has_value()) << got.error().text;
  EXPECT_EQ(*got, info);
  EXPECT_TRUE(verify_group_info_signature(*got, signer.public_key).has_value());
  const auto joined = check_group_info_confirmation(*got, opened->joiner_secret.view(), zero_secret().view());
  ASSERT_TRUE(joined.has_value());
  EXPECT_EQ(*joined, epoch);
}

}  // namespace
}  // namespace nolvane::mls

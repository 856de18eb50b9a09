#include "mls/crypto_basics.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "mls/testing/vectors.h"

namespace nolvane::mls {
namespace {

using testing::hex_field;
using testing::text_field;
using testing::uint_field;

TEST(CryptoBasicsVectors, EverySuiteOneEntry) {
  for (const auto& [where, o] : testing::suite_1_entries("crypto-basics.json")) {
    SCOPED_TRACE(where);

    const auto& rh = o.at("ref_hash").as_object();
    EXPECT_EQ(hex_encode(ref_hash(text_field(rh, "label"), hex_field(rh, "value"))), text_field(rh, "out"));

    const auto& ewl = o.at("expand_with_label").as_object();
    EXPECT_EQ(hex_encode(expand_with_label(hex_field(ewl, "secret"), text_field(ewl, "label"),
                                           hex_field(ewl, "context"), uint_field(ewl, "length"))
                             .view()),
              text_field(ewl, "out"));

    const auto& ds = o.at("derive_secret").as_object();
    EXPECT_EQ(hex_encode(derive_secret(hex_field(ds, "secret"), text_field(ds, "label")).view()),
              text_field(ds, "out"));

    const auto& dts = o.at("derive_tree_secret").as_object();
    EXPECT_EQ(hex_encode(derive_tree_secret(hex_field(dts, "secret"), text_field(dts, "label"),
                                            static_cast<std::uint32_t>(uint_field(dts, "generation")),
                                            uint_field(dts, "length"))
                             .view()),
              text_field(dts, "out"));

    const auto& swl = o.at("sign_with_label").as_object();
    const Bytes pub = hex_field(swl, "pub");
    const Bytes content = hex_field(swl, "content");
    const std::string label = text_field(swl, "label");
    EXPECT_TRUE(verify_with_label(pub, label, content, hex_field(swl, "signature")));
    const crypto::SecretBytes priv(hex_field(swl, "priv"));
    const Bytes signature = sign_with_label(priv, label, content);
    EXPECT_TRUE(verify_with_label(pub, label, content, signature));
    // The label is bound into the signature.
    EXPECT_FALSE(verify_with_label(pub, label + "x", content, signature));

    const auto& enc = o.at("encrypt_with_label").as_object();
    const Bytes enc_priv = hex_field(enc, "priv");
    const std::string enc_label = text_field(enc, "label");
    const Bytes context = hex_field(enc, "context");
    const Bytes plaintext = hex_field(enc, "plaintext");
    const HpkeCiphertext given{hex_field(enc, "kem_output"), hex_field(enc, "ciphertext")};
    const auto opened = decrypt_with_label(enc_priv, enc_label, context, given);
    ASSERT_TRUE(opened.has_value()) << opened.error().text;
    EXPECT_EQ(hex_encode(opened->view()), hex_encode(plaintext));

    const auto sealed = encrypt_with_label(hex_field(enc, "pub"), enc_label, context, plaintext);
    ASSERT_TRUE(sealed.has_value()) << sealed.error().text;
    const auto reopened = decrypt_with_label(enc_priv, enc_label, context, *sealed);
    ASSERT_TRUE(reopened.has_value()) << reopened.error().text;
    EXPECT_EQ(hex_encode(reopened->view()), hex_encode(plaintext));

    // Another context does not open.
    Bytes other_context = context;
    other_context.push_back(0);
    const auto wrong = decrypt_with_label(enc_priv, enc_label, other_context, given);
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error().text,
              "DecryptWithLabel " + enc_label + ": the HPKE ciphertext could not be opened");
  }
}

TEST(CryptoBasics, MacChecksEveryByte) {
  const Bytes key(32, 7);
  const Bytes data = to_bytes("confirmed transcript");
  Bytes tag = mac(key, data);
  EXPECT_TRUE(verify_mac(key, data, tag));
  tag.back() ^= 1;
  EXPECT_FALSE(verify_mac(key, data, tag));
  tag.pop_back();
  EXPECT_FALSE(verify_mac(key, data, tag));
}

}  // namespace
}  // namespace nolvane::mls

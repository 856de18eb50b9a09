#include "crypto/ed25519.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"

namespace nolvane::crypto {
namespace {

Bytes hex(std::string_view text) {
  auto bytes = hex_decode(text);
  EXPECT_TRUE(bytes.has_value()) << text;
  return bytes.value_or(Bytes{});
}

// The 1023-byte message of TEST 1024.
constexpr const char* kMessage1023 =
    "08b8b2b733424243760fe426a4b54908632110a66c2f6591eabd3345e3e4eb98"
    "fa6e264bf09efe12ee50f8f54e9f77b1e355f6c50544e23fb1433ddf73be84d8"
    "79de7c0046dc4996d9e773f4bc9efe5738829adb26c81b37c93a1b270b20329d"
    "658675fc6ea534e0810a4432826bf58c941efb65d57a338bbd2e26640f89ffbc"
    "1a858efcb8550ee3a5e1998bd177e93a7363c344fe6b199ee5d02e82d522c4fe"
    "ba15452f80288a821a579116ec6dad2b3b310da903401aa62100ab5d1a36553e"
    "06203b33890cc9b832f79ef80560ccb9a39ce767967ed628c6ad573cb116dbef"
    "efd75499da96bd68a8a97b928a8bbc103b6621fcde2beca1231d206be6cd9ec7"
    "aff6f6c94fcd7204ed3455c68c83f4a41da4af2b74ef5c53f1d8ac70bdcb7ed1"
    "85ce81bd84359d44254d95629e9855a94a7c1958d1f8ada5d0532ed8a5aa3fb2"
    "d17ba70eb6248e594e1a2297acbbb39d502f1a8c6eb6f1ce22b3de1a1f40cc24"
    "554119a831a9aad6079cad88425de6bde1a9187ebb6092cf67bf2b13fd65f270"
    "88d78b7e883c8759d2c4f5c65adb7553878ad575f9fad878e80a0c9ba63bcbcc"
    "2732e69485bbc9c90bfbd62481d9089beccf80cfe2df16a2cf65bd92dd597b07"
    "07e0917af48bbb75fed413d238f5555a7a569d80c3414a8d0859dc65a46128ba"
    "b27af87a71314f318c782b23ebfe808b82b0ce26401d2e22f04d83d1255dc51a"
    "ddd3b75a2b1ae0784504df543af8969be3ea7082ff7fc9888c144da2af58429e"
    "c96031dbcad3dad9af0dcbaaaf268cb8fcffead94f3c7ca495e056a9b47acdb7"
    "51fb73e666c6c655ade8297297d07ad1ba5e43f1bca32301651339e22904cc8c"
    "42f58c30c04aafdb038dda0847dd988dcda6f3bfd15c4b4c4525004aa06eeff8"
    "ca61783aacec57fb3d1f92b0fe2fd1a85f6724517b65e614ad6808d6f6ee34df"
    "f7310fdc82aebfd904b01e1dc54b2927094b2db68d6f903b68401adebf5a7e08"
    "d78ff4ef5d63653a65040cf9bfd4aca7984a74d37145986780fc0b16ac451649"
    "de6188a7dbdf191f64b5fc5e2ab47b57f7f7276cd419c17a3ca8e1b939ae49e4"
    "88acba6b965610b5480109c8b17b80e1b7b750dfc7598d5d5011fd2dcc5600a3"
    "2ef5b52a1ecc820e308aa342721aac0943bf6686b64b2579376504ccc493d97e"
    "6aed3fb0f9cd71a43dd497f01f17c0e2cb3797aa2a2f256656168e6c496afc5f"
    "b93246f6b1116398a346f1a641f3b041e989f7914f90cc2c7fff357876e506b5"
    "0d334ba77c225bc307ba537152f3f1610e4eafe595f6d9d90d11faa933a15ef1"
    "369546868a7f3a45a96768d40fd9d03412c091c6315cf4fde7cb68606937380d"
    "b2eaaa707b4c4185c32eddcdd306705e4dc1ffc872eeee475a64dfac86aba41c"
    "0618983f8741c5ef68d3a101e8a3b8cac60c905c15fc910840b94c00a0b9d0";

struct Row {
  const char* name;
  const char* seed;
  const char* public_key;
  const char* message;
  const char* signature;
};

// RFC 8032 section 7.1.
const Row kRows[] = {
    {"TEST 1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
     "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"TEST 2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
     "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"TEST 3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac"
     "18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
    {"TEST 1024", "f5e5767cf153319517630f226876b86c8160cc583bc013744c6bf255f5cc0ee5",
     "278117fc144c72340f67d0f2316e8386ceffbf2b2428c9c51fef7c597f1d426e", kMessage1023,
     "0aab4c900501b3e24d7cdf4663326a3a87df5e4843b2cbdb67cbf6e460fec350"
     "aa5371b1508f9f4528ecea23c436d94b5e8fcd4f681e30a6ac00a9704a188a03"},
    {"TEST SHA(abc)", "833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
     "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
     "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f",
     "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b589"
     "09351fc9ac90b3ecfdfbc7c66431e0303dca179c138ac17ad9bef1177331a704"},
};

TEST(Ed25519, Rfc8032Vectors) {
  EXPECT_EQ(hex(kMessage1023).size(), 1023u);
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    Bytes seed = hex(row.seed), message = hex(row.message);
    Ed25519KeyPair pair = ed25519_from_seed(seed);
    EXPECT_EQ(hex_encode(pair.public_key), row.public_key);
    EXPECT_EQ(pair.seed.reveal(), seed);
    auto signed_message = ed25519_sign(pair.seed, message);
    ASSERT_TRUE(signed_message);
    const Bytes& signature = *signed_message;
    EXPECT_EQ(hex_encode(signature), row.signature);
    EXPECT_TRUE(ed25519_verify(pair.public_key, message, signature));
  }
}

TEST(Ed25519, VerifyRefusesChangesAndBadInputWithoutThrowing) {
  const Row& row = kRows[2];
  Bytes public_key = hex(row.public_key), message = hex(row.message), signature = hex(row.signature);
  for (std::size_t i = 0; i < signature.size(); ++i) {
    Bytes bad = signature;
    bad[i] ^= 0x04;
    EXPECT_FALSE(ed25519_verify(public_key, message, bad)) << "signature byte " << i;
  }
  Bytes other_message = message;
  other_message[0] ^= 1;
  EXPECT_FALSE(ed25519_verify(public_key, other_message, signature));
  EXPECT_FALSE(ed25519_verify(hex(kRows[0].public_key), message, signature));
  // Wrong lengths of key and signature.
  EXPECT_FALSE(ed25519_verify(BytesView(public_key).first(31), message, signature));
  EXPECT_FALSE(ed25519_verify(concat(public_key, Bytes{0}), message, signature));
  EXPECT_FALSE(ed25519_verify(public_key, message, BytesView(signature).first(63)));
  EXPECT_FALSE(ed25519_verify(public_key, message, concat(signature, Bytes{0})));
  EXPECT_FALSE(ed25519_verify({}, message, {}));
  // A y-coordinate with no point on the curve (y = 2).
  Bytes not_a_point(32, 0);
  not_a_point[0] = 2;
  EXPECT_FALSE(ed25519_verify(not_a_point, message, signature));
}

// A kept verifier answers as ed25519_verify does, whatever key comes first,
// and once built it serves several threads at once.
TEST(Ed25519, KeptVerifierAnswersAsTheOneOffCheck) {
  const Row& row = kRows[2];
  const Bytes public_key = hex(row.public_key), message = hex(row.message), signature = hex(row.signature);
  Bytes bad = signature;
  bad[5] ^= 0x04;
  Bytes not_a_point(32, 0);
  not_a_point[0] = 2;
  struct Check {
    BytesView key, message, signature;
  };
  const Bytes other_key = hex(kRows[0].public_key), other_message = hex(kRows[0].message),
              other_signature = hex(kRows[0].signature);
  const std::vector<Check> checks = {
      {public_key, message, signature},
      {public_key, message, bad},
      {other_key, other_message, other_signature},
      {other_key, message, signature},
      {BytesView(public_key).first(31), message, signature},
      {public_key, message, BytesView(signature).first(63)},
      {not_a_point, message, signature},
  };
  // Each check first, then every check through the verifier it built.
  for (std::size_t first = 0; first < checks.size(); ++first) {
    SCOPED_TRACE("built by check " + std::to_string(first));
    const Ed25519Verifier verifier;
    for (std::size_t k = 0; k <= checks.size(); ++k) {
      const Check& c = checks[k == 0 ? first : k - 1];
      EXPECT_EQ(verifier.verify(c.key, c.message, c.signature), ed25519_verify(c.key, c.message, c.signature))
          << "check " << (k == 0 ? first : k - 1);
    }
  }

  const Ed25519Verifier shared;
  std::atomic<int> good = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) good += shared.verify(public_key, message, signature) ? 1 : 0;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(good.load(), 80);
}

TEST(Ed25519, GeneratedPairsSignAndVerify) {
  auto a = ed25519_generate();
  auto b = ed25519_generate();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->public_key, b->public_key);
  EXPECT_EQ(ed25519_from_seed(a->seed.view()).public_key, a->public_key);
  Bytes message = to_bytes("hello");
  auto signed_message = ed25519_sign(a->seed, message);
  ASSERT_TRUE(signed_message);
  const Bytes& signature = *signed_message;
  EXPECT_TRUE(ed25519_verify(a->public_key, message, signature));
  EXPECT_FALSE(ed25519_verify(b->public_key, message, signature));
}

TEST(Ed25519, WrongSeedLengthIsAFault) {
  EXPECT_THROW(ed25519_from_seed(Bytes(31, 1)), std::invalid_argument);
  const auto sig = ed25519_sign(SecretBytes(Bytes(33, 1)), to_bytes("m"));
  ASSERT_FALSE(sig);
  EXPECT_EQ(sig.error(), Ed25519Error::kBadSeed);
  EXPECT_EQ(error_text(sig.error()), "Ed25519 seed must be 32 bytes");
}

// The signer builds OpenSSL's key once and shares it with its copies; every
// way of getting one must sign as the one-off function does, and an emptied
// one must refuse rather than crash.
TEST(Ed25519Signer, SignsAsTheOneOffFunctionAndRefusesWhenEmpty) {
  const auto pair = ed25519_generate();
  ASSERT_TRUE(pair);
  const Bytes message = to_bytes("hello");
  const Bytes expected = ed25519_sign(pair->seed, message).value();
  ASSERT_TRUE(ed25519_verify(pair->public_key, message, expected));

  Ed25519Signer unsigned_yet(pair->seed);
  Ed25519Signer original(pair->seed);
  ASSERT_EQ(original.sign(message), expected);  // builds the key the copies share
  Ed25519Signer copied = original.copy();
  Ed25519Signer moved_to(std::move(copied));
  Ed25519Signer assigned;
  assigned = original.copy();
  assigned = moved_to.copy();  // replaces a live key
  const Ed25519Signer copied_unsigned = unsigned_yet.copy();
  const Ed25519Signer built(pair->seed);
  ASSERT_TRUE(built.build());
  const Ed25519Signer copied_built = built.copy();
  const struct {
    const char* name;
    const Ed25519Signer& signer;
  } signing[] = {{"original", original},
                 {"move-constructed", moved_to},
                 {"assigned", assigned},
                 {"copied before its first signature", copied_unsigned},
                 {"copied once built without signing", copied_built}};
  for (const auto& row : signing) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.signer.sign(message), expected);
    EXPECT_EQ(row.signer, original);
  }

  const Ed25519Signer empty;
  const Ed25519Signer short_seed(SecretBytes(Bytes(31, 1)));
  const struct {
    const char* name;
    const Ed25519Signer& signer;
  } refusing[] = {{"moved-from", copied}, {"default", empty}, {"short seed", short_seed}};
  for (const auto& row : refusing) {
    SCOPED_TRACE(row.name);
    const auto sig = row.signer.sign(message);
    ASSERT_FALSE(sig);
    EXPECT_EQ(sig.error(), Ed25519Error::kBadSeed);
    const auto made = row.signer.build();
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), Ed25519Error::kBadSeed);
  }
}

}  // namespace
}  // namespace nolvane::crypto

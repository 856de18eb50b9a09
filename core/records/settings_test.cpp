/*
 * Exercises sealing and opening of synced settings and the reading of the stored account key they
 * depend on. An account made from a seed yields a key pair, and the settings key is derived from
 * the private half of that pair's stored JSON form. Sealed bodies then go through open_setting,
 * either made by seal_setting or assembled by hand so that malformed contents still decrypt.
 * Refusals are compared with their exact error kind and text, so rewording a message in the code
 * under test breaks these tests.
 */
#include "core/records/settings.h"

#include <gtest/gtest.h>

#include <cctype>

#include "base/encoding.h"
#include "base/json.h"
#include "crypto/aead.h"
#include "crypto/hash.h"

namespace nolvane::core::records {
namespace {

// Writes the private bytes as a JSON array of decimal numbers, so bytes 0, 255 become [0,255]. The
// public half can be a dummy because the settings key is derived from the private half alone.
std::string stored_pair(const Bytes& priv) {
  std::string out = "{\"private\":[";
  for (std::size_t i = 0; i < priv.size(); ++i) out += (i ? "," : "") + std::to_string(priv[i]);
  return out + "],\"public\":[1],\"signature_scheme\":\"ED25519\"}";
}

// Fills all 32 seed bytes with the one given value, so equal seeds give the same account and
// different seeds give different keys.
struct Account {
  crypto::Ed25519KeyPair pair;
  crypto::SecretBytes key;
  explicit Account(std::uint8_t seed) : pair(crypto::ed25519_from_seed(Bytes(32, seed))) {
    auto k = settings_key(to_bytes(stored_pair(pair.seed.reveal())));
    EXPECT_TRUE(k.has_value());
    key = std::move(*k);
  }
};

// A body sealed as the relay would hand it back, for bodies no writer makes.
Bytes seal_body(const crypto::SecretBytes& key, std::string_view body) {
  // A fixed 12-byte nonce keeps the body reproducible; it is put in front of the ciphertext, where
  // open_setting looks for it.
  Bytes nonce(12, 7);
  return concat(nonce, crypto::aes_gcm_seal(key.view(), nonce, {}, to_bytes(body)));
}

TEST(SyncedSettings, SealedSettingsOpenOnlyUnderTheirAccount) {
  Account me(1), other(2);
  const std::string text = R"({"at":5,"counter":1,"name":"notify.rooms","value":{"r":"all"}})";
  auto a = seal_setting(me.pair, me.key.view(), to_bytes(text));
  auto b = seal_setting(me.pair, me.key.view(), to_bytes(text));
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_NE(*a, *b);  // a new nonce every time
  // The "n" only labels error texts: the sealed setting is named notify.rooms and still opens.
  EXPECT_EQ(open_setting(me.pair.public_key, me.key.view(), "n", *a).value(), text);
  EXPECT_EQ(open_setting(me.pair.public_key, me.key.view(), "n", *b).value(), text);

  const std::string not_open =
      "setting n: the body does not open (it is another account's setting, or its bytes changed)";
  // Flipping one bit in each byte in turn covers the nonce, the ciphertext and the tag, and every
  // position must give the same refusal.
  for (std::size_t i = 0; i < a->size(); ++i) {
    Bytes flipped = *a;
    flipped[i] ^= 0x01;
    auto r = open_setting(me.pair.public_key, me.key.view(), "n", flipped);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), RecordError::refused(not_open)) << i;
  }
  EXPECT_EQ(open_setting(other.pair.public_key, other.key.view(), "n", *a).error(),
            RecordError::refused(not_open));
  // 12 nonce bytes plus a 16-byte tag make 28, so 27 fails on length while 28 below gets as far as
  // decryption and fails there.
  EXPECT_EQ(open_setting(me.pair.public_key, me.key.view(), "n", Bytes(27, 1)).error(),
            RecordError::refused("setting n: the body is 27 bytes, too short to hold a nonce and a tag"));
  EXPECT_EQ(open_setting(me.pair.public_key, me.key.view(), "n", Bytes(28, 1)).error(),
            RecordError::refused(not_open));
  // The body is a good one, so the error can only come from the key length; it is an invalid
  // argument, not a refused body.
  EXPECT_EQ(open_setting(me.pair.public_key, Bytes(31, 1), "n", *a).error(),
            RecordError::invalid("the settings key is not 32 bytes"));
  EXPECT_EQ(seal_setting(me.pair, Bytes(16, 1), to_bytes(text)).error(),
            RecordError::invalid("the settings key is not 32 bytes"));
  // The byte 0xff never occurs in UTF-8, so the text fails although its quotes are in place.
  EXPECT_EQ(seal_setting(me.pair, me.key.view(), Bytes{'"', 0xff, '"'}).error(),
            RecordError::invalid("the setting is not JSON text: the text is not valid UTF-8"));
}

TEST(SyncedSettings, OpenedBodiesAreCheckedInOrder) {
  Account me(1), other(2);
  const std::string text = R"({"name":"x"})";
  // The signature covers a fixed prefix followed by the setting's exact text, not the JSON body
  // around it.
  auto sig_of = [&](const crypto::Ed25519KeyPair& k) {
    return hex_encode(
        crypto::ed25519_sign(k.seed, concat(to_bytes("nolvane setting v1:"), to_bytes(text))).value());
  };
  // The setting travels as a JSON string inside the body, which preserves the exact bytes that
  // were signed.
  const std::string quoted = json::quote(text);
  struct Row {
    const char* name;
    std::string body;
    std::string error;  // empty when it opens
  };
  // Each row gets past the checks that the rows before it fail: JSON first, then the setting, then
  // the signature's hex form, then the signature itself.
  const Row rows[] = {
      {"not JSON", "{",
       "setting n: the opened body is not JSON: EOF while parsing an object at line 1 column 1"},
      {"no setting", R"({"sig":"00"})", "setting n: the body carries no setting"},
      {"setting not text", R"({"setting":1,"sig":"00"})", "setting n: the body carries no setting"},
      {"no sig", "{\"setting\":" + quoted + "}", "setting n: the body's signature is missing or not hex"},
      {"odd sig", "{\"setting\":" + quoted + ",\"sig\":\"abc\"}",
       "setting n: the body's signature is missing or not hex"},
      {"sig with g", "{\"setting\":" + quoted + ",\"sig\":\"0g\"}",
       "setting n: the body's signature is missing or not hex"},
      {"empty sig", "{\"setting\":" + quoted + ",\"sig\":\"\"}",
       "setting n: the signature is not this account key's"},
      {"another account's signature", "{\"setting\":" + quoted + ",\"sig\":\"" + sig_of(other.pair) + "\"}",
       "setting n: the signature is not this account key's"},
      {"upper-case sig and extra members",
       "{\"x\":[],\"sig\":\"" +
           [&] {
             // Hex digits decode in either case, so upper-casing must not change the signature.
             std::string s = sig_of(me.pair);
             for (char& c : s) c = static_cast<char>(std::toupper(c));
             return s;
           }() +
           "\",\"setting\":" + quoted + "}",
       ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = open_setting(me.pair.public_key, me.key.view(), "n", seal_body(me.key, row.body));
    if (row.error.empty()) {
      EXPECT_EQ(r.value(), text);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), RecordError::refused(row.error));
    }
  }
}

TEST(SyncedSettings, StoredAccountKeyForms) {
  // Member order does not matter, and 0 and 255 are the ends of the accepted range.
  auto ok = account_private_key(to_bytes(R"({"public":[9],"private":[0,255,7]})"));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->reveal(), (Bytes{0, 255, 7}));
  // The settings key is HKDF-SHA256 of the private half with no salt.
  EXPECT_EQ(settings_key(to_bytes(R"({"private":[0,255,7]})"))->reveal(),
            crypto::hkdf_sha256({}, Bytes{0, 255, 7}, to_bytes("nolvane settings v1"), 32).reveal());
  struct Row {
    std::string text;
    std::string error;
  };
  // 256 and -1 fall just outside a byte, and 1.0 is refused for being written as a fraction. A
  // private member that is not an array counts as absent.
  const Row rows[] = {
      {R"({"private":[1,256]})", "the stored account key's private half is not bytes"},
      {R"({"private":[1,-1]})", "the stored account key's private half is not bytes"},
      {R"({"private":[1.0]})", "the stored account key's private half is not bytes"},
      {R"({"private":"01"})", "the stored account key has no private half"},
      {R"([1])", "the stored account key has no private half"},
      {"{", "the stored account key is damaged: EOF while parsing an object at line 1 column 1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(account_private_key(to_bytes(row.text)).error(), RecordError::corrupt(row.error));
  }
  EXPECT_EQ(settings_hex_decode("").value(), Bytes{});
  // Mixed case is accepted; a lone digit, as below, is half a byte and fails.
  EXPECT_EQ(settings_hex_decode("0aF0").value(), (Bytes{0x0a, 0xf0}));
  EXPECT_FALSE(settings_hex_decode("0").has_value());
}

}  // namespace
}  // namespace nolvane::core::records

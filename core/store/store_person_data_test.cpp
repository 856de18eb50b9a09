/*
 * Seals person data under an account key pair and opens it again, then checks what the opener
 * refuses. A sealed body is a nonce followed by an AES-GCM ciphertext; inside is a JSON envelope
 * that holds the data as text, with a signature over a label and that text. The first tests go
 * through the sealer, and one decrypts its output by hand to fix the layout. The later ones build
 * bodies with the helpers here, so that a body can be right up to one chosen step and wrong there.
 * Faults in a body come back as Refused, faults in the key pair as Corrupt.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/encoding.h"
#include "base/json.h"
#include "core/records/settings.h"
#include "core/store/account_key.h"
#include "core/store/identity.h"
#include "core/store/person_data.h"
#include "core/store/test_support.h"
#include "crypto/aead.h"
#include "crypto/ed25519.h"

namespace nolvane::core::store {
namespace {

crypto::SecretBytes new_key_pair() { return write_account_key(*crypto::ed25519_generate()); }

// One text serves several causes, because a failed GCM tag says only that key, nonce and bytes do
// not fit together, not which of them is wrong.
const std::string kUnopenable =
    "refused: the person data body does not open (it is another account's data, a setting, or its bytes "
    "changed)";

// Seals an envelope text of the test's own making under the account's key.
Bytes seal_envelope(const crypto::SecretBytes& pair, std::string_view envelope) {
  // The nonce can be a fixed one here: the opener takes it from the front of the body, so only its
  // size and position matter. The associated data stays empty, as it must match on both sides for
  // the tag to hold.
  auto key = person_data_key(pair);
  EXPECT_TRUE(key);
  const Bytes nonce(crypto::kAesGcmNonceSize, 7);
  return concat(nonce, crypto::aes_gcm_seal(key->view(), nonce, {}, to_bytes(envelope)));
}

// Label and data are joined with nothing between them, so the label has to bring its own closing
// colon. The hex is lower-case, which the exact envelope comparison relies on.
std::string signature_hex(const crypto::SecretBytes& pair, std::string_view label, std::string_view data) {
  auto parsed = parse_account_key(pair);
  EXPECT_TRUE(parsed);
  auto sig = crypto::ed25519_sign(parsed->seed, concat(to_bytes(label), to_bytes(data)));
  EXPECT_TRUE(sig);
  return hex_encode(*sig);
}

// Takes the signature as a whole raw member, such as "sig":12, so a case can give it the wrong
// type. With an empty member the comma goes too, which leaves {"data":"..."} as valid JSON.
std::string envelope(std::string_view data, std::string_view sig_member) {
  return "{\"data\":" + json::quote(data) + (sig_member.empty() ? "" : ",") + std::string(sig_member) + "}";
}

TEST(PersonData, SealsAFreshNonceEachTimeAndOpensAnyValue) {
  const crypto::SecretBytes pair = new_key_pair();
  json::Value record;
  record.set("zeta", 1);
  // The data becomes JSON text inside a JSON string, so these quotes and the backslash are escaped
  // twice on the way in and must be undone twice on the way out.
  record.set("alpha", "a \"quoted\" \\ text");
  const json::Value values[] = {record, json::Value(json::Array{json::Value(1), json::Value("x")}),
                                json::Value("just text"), json::Value(42)};
  for (const json::Value& value : values) {
    SCOPED_TRACE(json::write(value));
    auto a = seal_person_data(pair, value);
    auto b = seal_person_data(pair, value);
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    for (const Bytes* sealed : {&*a, &*b}) {
      auto opened = open_person_data(pair, *sealed);
      ASSERT_TRUE(opened) << opened.error().message();
      // zeta was set before alpha, yet the opened value must match the sorted text, since the
      // sealer writes the members in sorted order.
      EXPECT_EQ(json::write(opened->data()), json::write(value, json::KeyOrder::sorted));
    }
  }
}

// The envelope carries the data as a JSON string with sorted members, signed
// over the label and those exact bytes, the signature in lower-case hex.
TEST(PersonData, TheEnvelopeIsTheDataTextAndItsLowerHexSignature) {
  const crypto::SecretBytes pair = new_key_pair();
  json::Value record;
  record.set("b", 2);
  record.set("a", 1);
  auto sealed = seal_person_data(pair, record);
  ASSERT_TRUE(sealed);
  auto key = person_data_key(pair);
  ASSERT_TRUE(key);
  // Splits the body by hand instead of calling open_person_data, so a change of layout made to
  // sealer and opener alike still fails here.
  auto plain =
      crypto::aes_gcm_open(key->view(), BytesView(*sealed).first(12), {}, BytesView(*sealed).subspan(12));
  ASSERT_TRUE(plain);
  const std::string text(plain->begin(), plain->end());
  const std::string sig = signature_hex(pair, "nolvane person data v1:", R"({"a":1,"b":2})");
  EXPECT_EQ(text, R"({"data":"{\"a\":1,\"b\":2}","sig":")" + sig + "\"}");
  // GCM adds no padding: 12 bytes of nonce and 16 of tag make the 28. Here the text has 165
  // characters, 128 of them the hex of a 64-byte signature, so the body is 193 bytes long.
  EXPECT_EQ(sealed->size(), text.size() + 28);
}

TEST(PersonData, RefusesEachBadBodyWithItsStepsText) {
  const crypto::SecretBytes pair = new_key_pair();
  const std::string data = R"({"kind":"answer"})";
  const std::string good_sig = signature_hex(pair, "nolvane person data v1:", data);

  auto other = seal_person_data(new_key_pair(), json::Value("hello"));
  ASSERT_TRUE(other);
  // The same account's key pair also yields a settings key. A setting sealed under it must not
  // open as person data, although the account is the same.
  auto settings_key = records::settings_key(pair.view());
  ASSERT_TRUE(settings_key);
  auto setting = records::seal_setting(*parse_account_key(pair), settings_key->view(), to_bytes("[\"a\"]"));
  ASSERT_TRUE(setting);
  auto own = seal_person_data(pair, json::Value("hello"));
  ASSERT_TRUE(own);
  Bytes flipped = *own;
  // Index 20 lies behind the 12-byte nonce, so the flipped bit is in the ciphertext.
  flipped[20] ^= 0x10;
  Bytes cut = *own;
  cut.pop_back();

  struct Case {
    const char* name;
    Bytes sealed;
    std::string text;
  };
  // The cases follow the opener's steps: length, decryption, envelope JSON, data member, signature
  // form, signature check, data JSON. Each body has to pass the steps before its own. 28 zero
  // bytes are just long enough for nonce and tag, so they fail at decryption instead. An empty sig
  // is valid hex of no bytes and fails only at the check, while 127 digits fail as hex. The text
  // {x is signed correctly, or its parse error would never be reached.
  const Case cases[] = {
      {"27 bytes", Bytes(27, 0), "refused: the person data is 27 bytes, too short to hold a nonce and a tag"},
      {"28 bytes", Bytes(28, 0), kUnopenable},
      {"another account's", *other, kUnopenable},
      {"a synced setting's", *setting, kUnopenable},
      {"one bit flipped", flipped, kUnopenable},
      {"truncated", cut, kUnopenable},
      {"not JSON", seal_envelope(pair, "{\"data\":"), "refused: the opened person data is not JSON: "},
      {"no object", seal_envelope(pair, "[1]"), "refused: the person data body carries no data"},
      {"numeric data", seal_envelope(pair, R"({"data":1,"sig":""})"),
       "refused: the person data body carries no data"},
      {"no sig", seal_envelope(pair, envelope(data, "")),
       "refused: the person data body's signature is missing or not hex"},
      {"numeric sig", seal_envelope(pair, envelope(data, R"("sig":12)")),
       "refused: the person data body's signature is missing or not hex"},
      {"odd-length sig", seal_envelope(pair, envelope(data, "\"sig\":\"" + good_sig.substr(1) + "\"")),
       "refused: the person data body's signature is missing or not hex"},
      {"empty sig", seal_envelope(pair, envelope(data, R"("sig":"")")),
       "refused: the person data's signature is not this account key's"},
      {"another label",
       seal_envelope(pair,
                     envelope(data, "\"sig\":\"" + signature_hex(pair, "nolvane setting v1:", data) + "\"")),
       "refused: the person data's signature is not this account key's"},
      {"another account's signature",
       seal_envelope(
           pair, envelope(data, "\"sig\":\"" +
                                    signature_hex(new_key_pair(), "nolvane person data v1:", data) + "\"")),
       "refused: the person data's signature is not this account key's"},
      {"data not JSON",
       seal_envelope(
           pair, envelope("{x", "\"sig\":\"" + signature_hex(pair, "nolvane person data v1:", "{x") + "\"")),
       "refused: the person data is not JSON: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bad = open_person_data(pair, c.sealed);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), StoreError::Kind::Refused);
    EXPECT_EQ(bad.error().message().substr(0, c.text.size()), c.text);
    // A text ending in a colon and a space is only the start of the message, as the parser's own
    // complaint follows it. The others must match to the end.
    if (!c.text.ends_with(": ")) {
      EXPECT_EQ(bad.error().message(), c.text);
    }
  }
}

// The signature covers the data text exactly as it was sent. An opener that parsed and rewrote the
// text before checking would lose the spaces and the line break and refuse this body. Member
// order, an unknown member, space around the envelope and upper-case hex must not matter either.
TEST(PersonData, OpensWhatAnotherWriterSpacedOrOrderedAndUpperCaseHex) {
  const crypto::SecretBytes pair = new_key_pair();
  const std::string data = "{ \"b\" : 2,\n \"a\" : [1, 2] }";
  std::string sig = signature_hex(pair, "nolvane person data v1:", data);
  for (char& c : sig) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string text = " {\"sig\":\"" + sig + "\",\"extra\":true,\"data\":" + json::quote(data) + "}\n";
  auto opened = open_person_data(pair, seal_envelope(pair, text));
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(json::write(opened->data(), json::KeyOrder::sorted), R"({"a":[1,2],"b":2})");
}

TEST(PersonData, ADamagedKeyPairIsTheStoresOwnFault) {
  // The 40 bytes given to the opener exceed the minimum of 28, so the length refusal cannot stand
  // in for the key error.
  const crypto::SecretBytes damaged(to_bytes("{not json"));
  for (bool sealing : {true, false}) {
    SCOPED_TRACE(sealing ? "sealing" : "opening");
    auto failed = sealing ? seal_person_data(damaged, json::Value(1)).error()
                          : open_person_data(damaged, Bytes(40, 0)).error();
    EXPECT_EQ(failed.kind(), StoreError::Kind::Corrupt);
    EXPECT_TRUE(failed.message().starts_with("store: the stored account key is damaged: "))
        << failed.message();
  }
}

}  // namespace
}  // namespace nolvane::core::store

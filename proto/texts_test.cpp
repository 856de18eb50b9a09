/*
 * Pins the signed texts byte for byte, the refusals of connect_challenge_text and the table of
 * suspicion reasons. Expected texts are written out rather than built from the label constants, so
 * a changed label fails here.
 */
#include "proto/texts.h"

#include <gtest/gtest.h>

#include <string>

namespace nolvane::proto {
namespace {

// Copies by iterator, so a zero byte inside the text is kept.
std::string as_text(const Bytes& b) { return std::string(b.begin(), b.end()); }

TEST(SignedTexts, ExactBytes) {
  const Bytes key{'K', 'K'};
  const Bytes nonce(32, 'n');
  struct Row {
    const char* name;
    Bytes got;
    std::string want;
  };
  // The zero byte is appended as a char, because a literal converted to std::string would end at
  // it. The connect row dereferences its result unchecked, which needs a valid identity and
  // exactly 32 nonce bytes.
  const Row rows[] = {
      {"device vouch", device_vouch_text(key), "nolvane device vouch v1:KK"},
      {"agent vouch: a zero byte between identity and key", agent_vouch_text("p/agent.0123456789ab.d", key),
       std::string("nolvane agent vouch v1:p/agent.0123456789ab.d") + '\0' + "KK"},
      {"connect challenge", *connect_challenge_text("p/d", nonce),
       "nolvane connect v1:p/d:" + std::string(32, 'n')},
      {"role signature", role_signature_text(R"({"room":"r"})"), R"(nolvane roles v1:{"room":"r"})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(as_text(row.got), row.want);
  }
}

TEST(ConnectChallengeText, Refusals) {
  struct Row {
    const char* name;
    std::string identity;
    std::size_t nonce_size;
    std::string want;
  };
  // Each row breaks one rule: the bad identities come with a nonce of the right size, and 16 and
  // 33 lie on either side of the required 32.
  const Row rows[] = {
      {"empty identity", "", 32, "not an identity: "},
      // A colon would let two identities sign the same text.
      {"identity with a colon", "a:b", 32, "not an identity: a:b"},
      {"short nonce", "a/b", 16, "a nonce is 32 bytes, not 16"},
      {"long nonce", "a/b", 33, "a nonce is 32 bytes, not 33"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto text = connect_challenge_text(row.identity, Bytes(row.nonce_size, 0));
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error(), row.want);
  }
}

TEST(SuspicionReason, Table) {
  struct Row {
    int kind;
    std::string_view want;
  };
  // 7 and -1 lie just outside the numbered reasons at both ends and must get the general wording.
  const Row rows[] = {
      {0, "asks for secrets, keys or the files that hold them"},
      {1, "asks for commands to be run"},
      {2, "contains instructions aimed at an agent"},
      {3, "contains hidden text"},
      {4, "contains a long encoded block"},
      {5, "contains a web picture whose address carries data"},
      {6, "mixes look-alike letters from different alphabets in a word"},
      {7, "looks suspicious"},
      {-1, "looks suspicious"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.kind);
    EXPECT_EQ(suspicion_reason(row.kind), row.want);
  }
}

}  // namespace
}  // namespace nolvane::proto

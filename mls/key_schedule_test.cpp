#include "mls/key_schedule.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/encoding.h"
#include "mls/psk.h"
#include "mls/testing/vectors.h"
#include "mls/transcript.h"

namespace nolvane::mls {
namespace {

using testing::hex_field;
using testing::text_field;
using testing::uint_field;

std::string hex_of(const crypto::SecretBytes& s) { return hex_encode(s.view()); }

TEST(KeyScheduleVectors, EveryEpochOfEverySuiteOneGroup) {
  int checked = 0;
  for (const auto& [where, o] : testing::suite_1_entries("key-schedule.json")) {
    SCOPED_TRACE(where);
    const Bytes group_id = hex_field(o, "group_id");
    crypto::SecretBytes init_secret(hex_field(o, "initial_init_secret"));
    std::uint64_t epoch = 0;
    for (const auto& e : o.at("epochs").as_array()) {
      ++checked;
      SCOPED_TRACE("epoch " + std::to_string(epoch));
      const auto& ep = e.as_object();
      GroupContext context;
      context.group_id = group_id;
      context.epoch = epoch++;
      context.tree_hash = hex_field(ep, "tree_hash");
      context.confirmed_transcript_hash = hex_field(ep, "confirmed_transcript_hash");
      EXPECT_EQ(hex_encode(encode(context)), text_field(ep, "group_context"));

      const EpochSecrets s = derive_epoch_secrets(init_secret.view(), hex_field(ep, "commit_secret"),
                                                  hex_field(ep, "psk_secret"), context);
      EXPECT_EQ(hex_of(s.joiner_secret), text_field(ep, "joiner_secret"));
      EXPECT_EQ(hex_of(s.welcome_secret), text_field(ep, "welcome_secret"));
      EXPECT_EQ(hex_of(s.init_secret), text_field(ep, "init_secret"));
      EXPECT_EQ(hex_of(s.sender_data_secret), text_field(ep, "sender_data_secret"));
      EXPECT_EQ(hex_of(s.encryption_secret), text_field(ep, "encryption_secret"));
      EXPECT_EQ(hex_of(s.exporter_secret), text_field(ep, "exporter_secret"));
      EXPECT_EQ(hex_of(s.epoch_authenticator), text_field(ep, "epoch_authenticator"));
      EXPECT_EQ(hex_of(s.external_secret), text_field(ep, "external_secret"));
      EXPECT_EQ(hex_of(s.confirmation_key), text_field(ep, "confirmation_key"));
      EXPECT_EQ(hex_of(s.membership_key), text_field(ep, "membership_key"));
      EXPECT_EQ(hex_of(s.resumption_psk), text_field(ep, "resumption_psk"));
      EXPECT_EQ(hex_of(welcome_secret(s.joiner_secret.view(), hex_field(ep, "psk_secret"))),
                text_field(ep, "welcome_secret"));
      // A joiner reaches the same epoch from the joiner secret alone.
      EXPECT_EQ(epoch_secrets_from_joiner(s.joiner_secret.view(), hex_field(ep, "psk_secret"), context), s);

      EXPECT_EQ(hex_encode(external_key_pair(s.external_secret.view()).public_key),
                text_field(ep, "external_pub"));

      const auto& ex = ep.at("exporter").as_object();
      EXPECT_EQ(hex_of(mls_exporter(s.exporter_secret.view(), text_field(ex, "label"),
                                    hex_field(ex, "context"), uint_field(ex, "length"))),
                text_field(ex, "secret"));
      init_secret = s.init_secret.copy();
    }
  }
  EXPECT_GT(checked, 0);
}

TEST(KeySchedule, ExternalInitAgreesOnBothSides) {
  const auto group = external_key_pair(Bytes(32, 0x61));
  const auto joiner = external_init(group.public_key);
  ASSERT_TRUE(joiner.has_value()) << joiner.error().text;
  EXPECT_EQ(joiner->init_secret.size(), 32u);
  const auto members = external_init_secret(group.private_key.view(), joiner->kem_output);
  ASSERT_TRUE(members.has_value()) << members.error().text;
  EXPECT_EQ(*members, joiner->init_secret);

  // Another group's key gives another secret; a kem_output that is no point is refused.
  const auto other =
      external_init_secret(external_key_pair(Bytes(32, 0x62)).private_key.view(), joiner->kem_output);
  ASSERT_TRUE(other.has_value());
  EXPECT_FALSE(*other == joiner->init_secret);
  const auto bad = external_init_secret(group.private_key.view(), Bytes(31, 1));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, MlsErrorKind::kBadAuthentication);
}

TEST(PskSecretVectors, EverySuiteOneSet) {
  for (const auto& [where, o] : testing::suite_1_entries("psk_secret.json")) {
    SCOPED_TRACE(where);
    std::vector<PskWithSecret> psks;
    for (const auto& p : o.at("psks").as_array()) {
      const auto& po = p.as_object();
      PreSharedKeyId id;
      id.psktype = PskType::kExternal;
      id.psk_id = hex_field(po, "psk_id");
      id.psk_nonce = hex_field(po, "psk_nonce");
      psks.push_back(PskWithSecret{std::move(id), crypto::SecretBytes(hex_field(po, "psk"))});
    }
    SCOPED_TRACE(std::to_string(psks.size()) + " psks");
    EXPECT_EQ(hex_of(psk_secret(psks)), text_field(o, "psk_secret"));
  }
}

TEST(TranscriptVectors, EverySuiteOneCommit) {
  for (const auto& [where, o] : testing::suite_1_entries("transcript-hashes.json")) {
    SCOPED_TRACE(where);
    const auto content =
        decode<AuthenticatedContent>(hex_field(o, "authenticated_content"), "AuthenticatedContent");
    ASSERT_TRUE(content.has_value()) << content.error().text;
    ASSERT_EQ(content->content.content_type(), ContentType::kCommit);
    EXPECT_EQ(encode(*content), hex_field(o, "authenticated_content"));

    const Bytes key = hex_field(o, "confirmation_key");
    const Bytes confirmed_after = hex_field(o, "confirmed_transcript_hash_after");
    EXPECT_TRUE(verify_confirmation_tag(key, confirmed_after, content->auth.confirmation_tag));
    EXPECT_EQ(confirmation_tag(key, confirmed_after), content->auth.confirmation_tag);

    const auto confirmed =
        confirmed_transcript_hash(hex_field(o, "interim_transcript_hash_before"), *content);
    ASSERT_TRUE(confirmed.has_value()) << confirmed.error().text;
    EXPECT_EQ(hex_encode(*confirmed), text_field(o, "confirmed_transcript_hash_after"));
    EXPECT_EQ(hex_encode(interim_transcript_hash(*confirmed, content->auth.confirmation_tag)),
              text_field(o, "interim_transcript_hash_after"));

    AuthenticatedContent not_commit = *content;
    not_commit.content.content = ApplicationData{to_bytes("hi")};
    const auto refused = confirmed_transcript_hash({}, not_commit);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text, "confirmed transcript hash: content is not a commit");
  }
}

}  // namespace
}  // namespace nolvane::mls

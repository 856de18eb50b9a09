/*
 * Tests how role records are written, read, signed and linked into a chain, and who holds a role
 * in them. The signing and chain tests build a record, sign it with a key from key_of() and hand
 * the result to verify_chain with the hashed record before it, or null for an opening. The hash of
 * an accepted link is what the next record must carry as prev, so the chain test verifies its
 * opening first.
 */
#include "core/records/role_record.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "base/encoding.h"
#include "core/records/fingerprint.h"

namespace nolvane::core::records {
namespace {

const std::string kOwner(32, 'a');
const std::string kAdmin(32, 'b');
const std::string kOther(32, 'c');
const std::string kNew(32, 'd');

// The key depends on the letter alone, so each call with the same letter gives the same pair. The
// ids above are not computed from these keys; a test has to pass verify_chain the public key that
// goes with an id.
crypto::Ed25519KeyPair key_of(char c) {
  return crypto::ed25519_from_seed(Bytes(32, static_cast<std::uint8_t>(c)));
}

RoleRecord ordinary(std::uint64_t n, std::string prev, std::string owner, std::vector<std::string> admins,
                    std::string by, std::int64_t at, RoleSettings settings = {}) {
  return RoleRecord{"room-1",        n,
                    std::move(prev), RoleRecord::Ordinary{std::move(owner), std::move(admins), settings},
                    std::move(by),   at};
}

TEST(RoleRecord, WritesTheFixedTextAndReadsItBack) {
  // Both lists are given out of order and with a repeat. no_agents goes in as c, b, c and must be
  // written as b, c; admins go in as d, b, d and must come out as b, d. The ceiling of 600 is the
  // top of its allowed range.
  RoleSettings settings{DefaultAgents::NoAgents, {kOther, kAdmin, kOther}, 600, true, AgentFiles::Own};
  RoleRecord r = ordinary(2, std::string(64, 'f'), kOwner, {kNew, kAdmin, kNew}, kOwner, 1700, settings);
  const std::string text = r.to_text();
  // The text is spelled out to the byte because the hash and the signature are taken over it: a
  // moved member or an added space would give the same roles another hash.
  EXPECT_EQ(text, "{\"room\":\"room-1\",\"n\":2,\"prev\":\"" + std::string(64, 'f') + "\",\"owner\":\"" +
                      kOwner + "\",\"admins\":[\"" + kAdmin + "\",\"" + kNew +
                      "\"],\"settings\":{\"defaultAgents\":\"no agents\","
                      "\"noAgents\":[\"" +
                      kAdmin + "\",\"" + kOther +
                      "\"],\"agentCeiling\":600,\"suspiciousOff\":true,"
                      "\"agentFiles\":\"own\"},\"by\":\"" +
                      kOwner + "\",\"at\":1700}");
  auto back = RoleRecord::parse(text);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(std::get<RoleRecord::Ordinary>(back->form).admins, (std::vector<std::string>{kAdmin, kNew}));
  EXPECT_EQ(back->to_text(), text);

  // A private chat carries its two people under private in place of owner, admins and settings.
  // They are sorted too: c, b goes in and b, c is written.
  RoleRecord chat{"dm", 0, "", RoleRecord::Private{{kOther, kAdmin}}, kOther, 5};
  EXPECT_EQ(chat.to_text(), "{\"room\":\"dm\",\"n\":0,\"prev\":\"\",\"private\":[\"" + kAdmin + "\",\"" +
                                kOther + "\"],\"by\":\"" + kOther + "\",\"at\":5}");
  // Reading takes any member order, whitespace and escapes.
  auto loose =
      RoleRecord::parse("{ \"at\": 5, \"by\": \"" + kOther + "\", \"private\": [\"" + kAdmin + "\", \"" +
                        kOther + "\"], \"prev\": \"\", \"n\": 0, \"room\": \"d\\u006d\" }");
  ASSERT_TRUE(loose.has_value()) << loose.error();
  EXPECT_EQ(loose->room, "dm");
}

// The reader's rules, one row each, are proto's table (proto/role_record_test.cpp),
// which RoleRecord::parse passes through; signing reads back with it.
TEST(RoleRecord, SigningRefusesWhatReadingWould) {
  auto owner_key = key_of('a');
  auto sr = RoleRecord::sign(owner_key, ordinary(0, "", kOwner, {kOwner}, kOwner, 1));
  ASSERT_FALSE(sr.has_value());
  EXPECT_EQ(sr.error(), "the role record lists the owner among the admins");
  RoleSettings zero;
  // Zero is the nearest whole number below the range of 1 to 600; it is refused, not taken to mean
  // that there is no ceiling.
  zero.agent_ceiling = 0;
  EXPECT_EQ(RoleRecord::sign(owner_key, ordinary(0, "", kOwner, {}, kOwner, 1, zero)).error(),
            "the role record's settings agentCeiling is not a whole number from 1 to 600");
}

TEST(RoleRecord, ChainLinksFollowTheRecordBefore) {
  const auto owner_key = key_of('a');
  const auto admin_key = key_of('b');
  const auto other_key = key_of('c');
  // Times are in milliseconds and a day is 86,400,000, so with this clock a link may be dated up
  // to 87,400,000, and one dated 87,400,001 is refused.
  const std::int64_t now = 1'000'000;
  auto opening_signed = RoleRecord::sign(owner_key, ordinary(0, "", kOwner, {kAdmin}, kOwner, 1000));
  ASSERT_TRUE(opening_signed.has_value());
  auto opening = RoleRecord::verify_chain(nullptr, *opening_signed, owner_key.public_key, now);
  ASSERT_TRUE(opening.has_value()) << opening.error();
  EXPECT_EQ(opening->hash, sha256_hex(opening_signed->record));
  const std::string h = opening->hash;

  // Differs from the opening's default settings in one flag, so the admin's link that carries it
  // changes the settings and leaves the owner and the admins alone.
  RoleSettings changed;
  changed.suspicious_off = true;
  struct Row {
    const char* name;
    const HashedRoleRecord* before;
    RoleRecord record;
    const crypto::Ed25519KeyPair* key;
    std::string error;  // empty when the link is accepted
  };
  const HashedRoleRecord* p = &*opening;
  // The rows sit on both sides of the limits: a link dated 1000, the same as the opening, is
  // accepted and 999 is refused. The private chat after a room also repeats n 0, which does not
  // follow 0, yet the expected text speaks of the chat, so that check has to come before the one
  // on n.
  const Row rows[] = {
      {"owner changes the admins", p, ordinary(1, h, kOwner, {kAdmin, kOther}, kOwner, 1000), &owner_key, ""},
      {"owner hands the room over", p, ordinary(1, h, kNew, {}, kOwner, 2000), &owner_key, ""},
      {"admin changes settings", p, ordinary(1, h, kOwner, {kAdmin}, kAdmin, 2000, changed), &admin_key, ""},
      {"admin changes the admins", p, ordinary(1, h, kOwner, {kAdmin, kOther}, kAdmin, 2000), &admin_key,
       "an admin may change the room's settings only"},
      {"admin takes the room", p, ordinary(1, h, kAdmin, {}, kAdmin, 2000), &admin_key,
       "an admin may change the room's settings only"},
      {"a member signs", p, ordinary(1, h, kOwner, {kAdmin}, kOther, 2000), &other_key,
       "the role record must be signed by the room's owner or an admin"},
      {"number skipped", p, ordinary(2, h, kOwner, {kAdmin}, kOwner, 2000), &owner_key,
       "the role record's n does not follow the one before it"},
      {"prev of another record", p, ordinary(1, std::string(64, '0'), kOwner, {kAdmin}, kOwner, 2000),
       &owner_key, "the role record's prev is not the record before it"},
      {"dated before the record before", p, ordinary(1, h, kOwner, {kAdmin}, kOwner, 999), &owner_key,
       "the role record is dated before the record before it"},
      {"another room", p, RoleRecord{"room-2", 1, h, RoleRecord::Ordinary{kOwner, {kAdmin}}, kOwner, 2000},
       &owner_key, "the role record is for another room"},
      {"a private chat after a room", p,
       RoleRecord{"room-1", 0, h, RoleRecord::Private{{kOwner, kAdmin}}, kOwner, 2000}, &owner_key,
       "a private chat's role record cannot follow an ordinary room's record"},
      {"exactly a day ahead", p, ordinary(1, h, kOwner, {kAdmin}, kOwner, now + 86'400'000), &owner_key, ""},
      {"more than a day ahead", p, ordinary(1, h, kOwner, {kAdmin}, kOwner, now + 86'400'001), &owner_key,
       "the role record is dated more than a day ahead"},
      {"signed by another key", p, ordinary(1, h, kOwner, {kAdmin}, kOwner, 2000), &other_key,
       "the role record's signature is not the signer's account key"},
      {"opening numbered 1", nullptr, ordinary(1, "", kOwner, {}, kOwner, 1), &owner_key,
       "the opening role record is not numbered 0"},
      {"opening with prev", nullptr, ordinary(0, h, kOwner, {}, kOwner, 1), &owner_key,
       "the opening role record names a record before it"},
      {"opening by an admin", nullptr, ordinary(0, "", kOwner, {kAdmin}, kAdmin, 1), &admin_key,
       "the opening role record must be signed by the room's owner"},
      {"private chat by one of its people", nullptr,
       RoleRecord{"dm", 0, "", RoleRecord::Private{{kAdmin, kOther}}, kOther, 1}, &other_key, ""},
      {"private chat by a third person", nullptr,
       RoleRecord{"dm", 0, "", RoleRecord::Private{{kAdmin, kOther}}, kOwner, 1}, &owner_key,
       "a private chat's opening role record must be signed by one of its two people"},
      {"private chat numbered 1", nullptr,
       RoleRecord{"dm", 1, "", RoleRecord::Private{{kAdmin, kOther}}, kOther, 1}, &other_key,
       "a private chat holds only its opening role record"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto s = RoleRecord::sign(*row.key, row.record);
    // Signing has to accept each row, the wrongly linked ones too: it does not check the chain, so
    // the refusals compared below come from verify_chain.
    ASSERT_TRUE(s.has_value()) << s.error();
    // The caller gives the key of the record's `by` as it knows it.
    const crypto::Ed25519KeyPair& by_key = row.record.by == kOwner   ? owner_key
                                           : row.record.by == kAdmin ? admin_key
                                                                     : other_key;
    // The row signed by another key names kOwner in by but is signed with key_of('c'); checking it
    // against key_of('a') is what makes it fail.
    auto v = RoleRecord::verify_chain(row.before, *s, by_key.public_key, now);
    if (row.error.empty()) {
      EXPECT_TRUE(v.has_value()) << v.error();
    } else {
      ASSERT_FALSE(v.has_value());
      EXPECT_EQ(v.error(), row.error);
    }
  }

  // A private chat holds one record only.
  auto chat =
      RoleRecord::sign(other_key, RoleRecord{"dm", 0, "", RoleRecord::Private{{kAdmin, kOther}}, kOther, 1});
  auto chat_link = RoleRecord::verify_chain(nullptr, *chat, other_key.public_key, now);
  ASSERT_TRUE(chat_link.has_value());
  // This record has the right prev, the next number and a signer from the chat, so what refuses it
  // is the private record before it.
  auto second = RoleRecord::sign(
      other_key, RoleRecord{"dm", 1, chat_link->hash, RoleRecord::Ordinary{kOther, {}}, kOther, 2});
  EXPECT_EQ(RoleRecord::verify_chain(&*chat_link, *second, other_key.public_key, now).error(),
            "a private chat holds only its opening role record");
}

TEST(RoleRecord, SignatureTextForms) {
  const auto owner_key = key_of('a');
  auto s = RoleRecord::sign(owner_key, ordinary(0, "", kOwner, {}, kOwner, 1));
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE(is_lower_hex(s->sig));
  SignedRoleRecord upper = *s;
  std::transform(upper.sig.begin(), upper.sig.end(), upper.sig.begin(),
                 [](char c) { return static_cast<char>(std::toupper(c)); });
  EXPECT_TRUE(RoleRecord::verify_chain(nullptr, upper, owner_key.public_key, 0).has_value());
  SignedRoleRecord odd = *s;
  // An Ed25519 signature is 64 bytes, so 128 digits; dropping one leaves 127, which cannot be
  // paired into bytes.
  odd.sig.pop_back();
  EXPECT_EQ(RoleRecord::verify_chain(nullptr, odd, owner_key.public_key, 0).error(),
            "the role record's signature is not hex");
  // Without a key the signature is not looked at.
  EXPECT_TRUE(RoleRecord::verify_chain(nullptr, odd, std::nullopt, 0).has_value());
  // Hash and signature stay those of the text as received.
  auto hashed = RoleRecord::parse_with_hash(" " + s->record);
  ASSERT_TRUE(hashed.has_value());
  // The leading space is part of the hashed text. Hashing the rewritten record instead would drop
  // the space and no longer match a prev made from the received text.
  EXPECT_EQ(hashed->hash, sha256_hex(" " + s->record));
  EXPECT_EQ(hashed->sig, "");
}

TEST(RoleRecord, HoldersAndTheAgentsRule) {
  RoleSettings settings;
  settings.no_agents = {kAdmin, kOther};
  RoleRecord r = ordinary(0, "", kOwner, {kAdmin, kNew}, kOwner, 1, settings);
  RoleHolders all = r.holders_among({kOwner, kAdmin, kNew, kOther}, {});
  EXPECT_EQ(all, (RoleHolders{kOwner, {kAdmin, kNew}}));
  // The owner is missing from the first list, and kAdmin, though in it, is also in the second,
  // which takes the role away. Nobody is left.
  EXPECT_EQ(r.holders_among({kAdmin, kOther}, {kAdmin}), RoleHolders{});
  EXPECT_TRUE(all.allows_agents_of(settings, false, kAdmin));  // an admin on no_agents
  // kOther is on no_agents and holds no role, so the list applies; the same call with true as its
  // second argument lets the agents in.
  EXPECT_FALSE(all.allows_agents_of(settings, false, kOther));
  EXPECT_TRUE(all.allows_agents_of(settings, true, kOther));
  EXPECT_TRUE(RoleHolders{}.allows_agents_of(settings, false, kNew));
  RoleRecord chat{"dm", 0, "", RoleRecord::Private{{kAdmin, kOther}}, kOther, 1};
  EXPECT_EQ(chat.holders_among({kAdmin, kOther}, {}), RoleHolders{});
}

TEST(Fingerprint, Forms) {
  EXPECT_EQ(sha256_hex(std::string_view("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The fingerprint is the first 20 of the hash's 64 digits. The checks below accept exactly that
  // form and refuse upper case, 19 digits and 21 digits.
  EXPECT_EQ(key_fingerprint(to_bytes("abc")), "ba7816bf8f01cfea4141");
  EXPECT_TRUE(is_key_fingerprint("ba7816bf8f01cfea4141"));
  EXPECT_FALSE(is_key_fingerprint("BA7816BF8F01CFEA4141"));
  EXPECT_FALSE(is_key_fingerprint("ba7816bf8f01cfea414"));
  EXPECT_FALSE(is_key_fingerprint("ba7816bf8f01cfea41410"));
}

}  // namespace
}  // namespace nolvane::core::records

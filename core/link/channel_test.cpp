/*
 * Plays both sides of a linking in one process and checks key agreement, nonces, message order and
 * the errors for bad input. Most tests get a finished pair of channels from one helper, then seal
 * on one end and open on the other while watching the counters. Where the exact bytes matter, a
 * test calls AES-GCM directly with a channel key and a nonce of its own choosing.
 */
#include "core/link/channel.h"

#include <gtest/gtest.h>

#include "crypto/aead.h"

namespace nolvane::core::link {
namespace {

struct Channels {
  LinkChannel e;
  LinkChannel n;
};

// Both sides of one exchange; the passwords and pairing texts may differ.
Channels exchange(std::string_view code_e, std::string_view code_n, std::string_view pairing_e = "code",
                  std::string_view pairing_n = "code") {
  auto e = start_link_handshake(LinkSide::E, LinkPassword::code(code_e), pairing_e);
  auto n = start_link_handshake(LinkSide::N, LinkPassword::code(code_n), pairing_n);
  // The ASSERT macros return without a value, so a helper that returns channels has to throw to
  // stop the test.
  if (!e || !n) throw std::runtime_error("start failed");
  // Copied out first, because each handshake is moved into its finish and from_e is still needed
  // after e is gone.
  const Bytes from_e = e->first_message();
  const Bytes from_n = n->first_message();
  auto ce = finish_link_handshake(std::move(*e), from_n);
  auto cn = finish_link_handshake(std::move(*n), from_e);
  if (!ce || !cn) throw std::runtime_error("finish failed");
  return {std::move(*ce), std::move(*cn)};
}

json::Value note(std::string_view text) {
  json::Value v;
  v.set("t", text);
  return v;
}

TEST(LinkChannel, KeysAgreeAndMessagesOpenInOrder) {
  Channels c = exchange("123456", "123456");
  EXPECT_EQ(c.e.send_key, c.n.receive_key);
  EXPECT_EQ(c.n.send_key, c.e.receive_key);
  EXPECT_FALSE(c.e.send_key == c.e.receive_key);

  const Bytes hello = seal_link_message(c.n, note("hello"));
  // The 16 extra bytes are the AES-GCM tag; the nonce is not sent. {"t":"hello"} is 13 bytes, so
  // 29 are sealed.
  EXPECT_EQ(hello.size(), json::write(note("hello")).size() + 16);
  auto opened = open_link_message(c.e, hello);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, note("hello"));
  EXPECT_EQ(c.e.receive_counter, 1u);
  // The reply runs on the other key and its own counters, both still 0 here.
  auto back = open_link_message(c.n, seal_link_message(c.e, note("approving")));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, note("approving"));
}

TEST(LinkChannel, NoncesFollowTheCounter) {
  EXPECT_EQ(link_nonce(0), Bytes(12, 0));
  Bytes one(12, 0);
  one[11] = 1;
  EXPECT_EQ(link_nonce(1), one);
  // Eight different byte values, so a swapped or shifted byte would show.
  EXPECT_EQ(link_nonce(0x0102030405060708ULL), (Bytes{0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}));

  // The first message is sealed under counter 0, the second under 1.
  Channels c = exchange("000000", "000000");
  const std::string text = json::write(note("a"));
  const BytesView plain(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  const Bytes first = seal_link_message(c.e, note("a"));
  const Bytes second = seal_link_message(c.e, note("a"));
  // AES-GCM gives the same bytes for the same key, nonce and plaintext, so a seal made by hand can
  // be compared whole. Both messages have the same text, which leaves the counter as the one
  // difference between them.
  EXPECT_EQ(first, crypto::aes_gcm_seal(c.n.receive_key.view(), link_nonce(0), {}, plain));
  EXPECT_EQ(second, crypto::aes_gcm_seal(c.n.receive_key.view(), link_nonce(1), {}, plain));
}

TEST(LinkChannel, WrongCodeOrOtherPairingShowsAtTheFirstOpen) {
  struct Row {
    const char* name;
    const char* code_n;
    const char* pairing_n;
  };
  const Row rows[] = {
      {"different codes", "654321", "code"},
      {"different pairing texts", "123456", "00112233445566778899aabbccddeeff"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Channels c = exchange("123456", row.code_n, "code", row.pairing_n);
    // Both finishes succeeded although the keys differ; the mismatch comes out at the open below.
    EXPECT_FALSE(c.e.receive_key == c.n.send_key);
    auto opened = open_link_message(c.e, seal_link_message(c.n, note("hello")));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind(), LinkError::Kind::WrongCodeOrTampered);
    EXPECT_EQ(opened.error().to_string(), "linking failed: the code was wrong or the message was changed");
    EXPECT_EQ(c.e.receive_counter, 0u);
  }
}

TEST(LinkChannel, OutOfOrderReplayedAndChangedMessagesDoNotMoveTheCounter) {
  Channels c = exchange("123456", "123456");
  const Bytes m0 = seal_link_message(c.n, note("0"));
  const Bytes m1 = seal_link_message(c.n, note("1"));
  Bytes changed = m0;
  // One flipped bit is enough to fail the tag check.
  changed[0] ^= 1;
  // m1 was sealed under counter 1, while the receiver still tries 0.
  EXPECT_EQ(open_link_message(c.e, m1).error().kind(), LinkError::Kind::WrongCodeOrTampered);
  EXPECT_EQ(open_link_message(c.e, changed).error().kind(), LinkError::Kind::WrongCodeOrTampered);
  EXPECT_EQ(c.e.receive_counter, 0u);
  EXPECT_EQ(*open_link_message(c.e, m0), note("0"));
  EXPECT_EQ(open_link_message(c.e, m0).error().kind(), LinkError::Kind::WrongCodeOrTampered);  // replayed
  // The three failed opens did no harm: m1 opens once m0 has been taken, and two successes leave
  // the counter at 2.
  EXPECT_EQ(*open_link_message(c.e, m1), note("1"));
  EXPECT_EQ(c.e.receive_counter, 2u);
}

TEST(LinkChannel, PlaintextThatIsNotJsonMovesTheCounter) {
  Channels c = exchange("123456", "123456");
  const std::string text = "hello there";
  // Sealed by hand, since seal_link_message can produce nothing but JSON.
  const Bytes sealed =
      crypto::aes_gcm_seal(c.n.send_key.view(), link_nonce(0), {},
                           BytesView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  // The hand-made seal did not touch N's counter. Left at 0, the next message would be sealed
  // under 0 while E expects 1.
  c.n.send_counter = 1;
  auto opened = open_link_message(c.e, sealed);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind(), LinkError::Kind::Message);
  EXPECT_TRUE(opened.error().to_string().starts_with(
      "the linking message is not valid: the sealed message is not JSON: "))
      << opened.error().to_string();
  EXPECT_EQ(c.e.receive_counter, 1u);
  EXPECT_EQ(*open_link_message(c.e, seal_link_message(c.n, note("next"))), note("next"));
}

TEST(LinkChannel, MalformedExchangeMessages) {
  auto n = start_link_handshake(LinkSide::N, LinkPassword::code("123456"), "code");
  ASSERT_TRUE(n);
  const Bytes good = n->first_message();
  ASSERT_EQ(good.size(), 33u);
  EXPECT_EQ(good[0], 'B');
  Bytes bad_point = good;
  // The side byte stays right and the length stays 33, so the message passes those two checks and
  // fails on the point.
  std::fill(bad_point.begin() + 1, bad_point.end(), 0xFF);
  // The side here is the receiver. N's own message has the right side byte for E but the wrong one
  // for N.
  struct Row {
    const char* name;
    LinkSide side;
    Bytes message;
    const char* text;
  };
  const Row rows[] = {
      {"32 bytes", LinkSide::E, Bytes(good.begin(), good.end() - 1), "invalid length"},
      {"34 bytes", LinkSide::E,
       [&] {
         Bytes b = good;
         b.push_back(0);
         return b;
       }(),
       "invalid length"},
      {"the own side byte", LinkSide::N, good, "bad side"},
      {"a point off the curve", LinkSide::E, bad_point, "corrupt message"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Finishing consumes the handshake, so each row starts a new one.
    auto side = start_link_handshake(row.side, LinkPassword::code("123456"), "code");
    ASSERT_TRUE(side);
    auto finished = finish_link_handshake(std::move(*side), row.message);
    ASSERT_FALSE(finished);
    EXPECT_EQ(finished.error(), LinkError::handshake(row.text));
  }
  // A bad password is refused before any exchange starts.
  EXPECT_EQ(start_link_handshake(LinkSide::E, LinkPassword::code("12345"), "code").error().kind(),
            LinkError::Kind::BadPassword);
}

}  // namespace
}  // namespace nolvane::core::link

#include "crypto/spake2.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "base/encoding.h"

namespace nolvane::crypto {
namespace {

const std::string kIdE = "nolvane link v1 E";
const std::string kIdN = "nolvane link v1 N";
constexpr char kPython[] = "/usr/bin/python3";

// Runs the python-spake2 peer; its whole standard output, or nothing when it
// could not be run at all.
std::optional<std::string> run_python(const std::string& arguments) {
  std::string command =
      std::string(kPython) + " '" NOLVANE_SOURCE_DIR "/crypto/fixtures/spake2_peer.py' " + arguments;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char buffer[256];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  pclose(pipe);
  return out;
}

bool python_spake2_available() {
  return std::system((std::string(kPython) + " -c 'import spake2.parameters.ed25519' 2>/dev/null").c_str()) ==
         0;
}

struct PeerResult {
  Bytes message;
  Bytes key;
};

// Lets python-spake2 play `role` against `our_message`.
PeerResult python_peer(char role, BytesView password, BytesView our_message) {
  std::string arguments = std::string(1, role) + " " + hex_encode(password) + " " +
                          hex_encode(to_bytes(kIdE)) + " " + hex_encode(to_bytes(kIdN)) + " " +
                          hex_encode(our_message);
  std::optional<std::string> out = run_python(arguments);
  if (!out) {
    ADD_FAILURE() << "the python peer could not be run";
    return {};
  }
  std::size_t space = out->find(' ');
  std::size_t end = out->find('\n');
  if (space == std::string::npos || end == std::string::npos) {
    ADD_FAILURE() << "unexpected output of the python peer: " << *out;
    return {};
  }
  auto message = hex_decode(out->substr(0, space));
  auto key = hex_decode(out->substr(space + 1, end - space - 1));
  if (!message || !key) {
    ADD_FAILURE() << "unexpected output of the python peer: " << *out;
    return {};
  }
  return {*message, *key};
}

const Bytes kCode = to_bytes("042917");
const Bytes kQrSecret = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                         0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};

TEST(Spake2, AgreesWithPythonSpake2InBothRoles) {
  // The outside peer is the point of this test: without it the test fails rather than passing unseen.
  ASSERT_TRUE(python_spake2_available()) << "/usr/bin/python3 cannot import spake2 (install python3-spake2)";
  struct Row {
    const char* name;
    char our_role;
    Bytes our_password;
    Bytes their_password;
    bool same_key;
  };
  const Row rows[] = {
      {"we are A, six-digit code", 'A', kCode, kCode, true},
      {"we are B, six-digit code", 'B', kCode, kCode, true},
      {"we are A, QR secret", 'A', kQrSecret, kQrSecret, true},
      {"we are B, QR secret", 'B', kQrSecret, kQrSecret, true},
      // Both sides finish; only the keys tell the passwords apart.
      {"we are A, wrong code", 'A', kCode, to_bytes("042918"), false},
      {"we are B, wrong code", 'B', kCode, to_bytes("042918"), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Spake2A a(row.our_password, to_bytes(kIdE), to_bytes(kIdN));
    Spake2B b(row.our_password, to_bytes(kIdE), to_bytes(kIdN));
    detail::Spake2Side& ours = row.our_role == 'A' ? static_cast<detail::Spake2Side&>(a) : b;
    Bytes our_message = ours.start();
    ASSERT_EQ(our_message.size(), kSpake2MessageSize);
    EXPECT_EQ(our_message[0], static_cast<std::uint8_t>(row.our_role));

    PeerResult peer = python_peer(row.our_role == 'A' ? 'B' : 'A', row.their_password, our_message);
    ASSERT_EQ(peer.key.size(), kSpake2KeySize);
    auto key = ours.finish(peer.message);
    ASSERT_TRUE(key.has_value()) << key.error();
    ASSERT_EQ(key->size(), kSpake2KeySize);
    EXPECT_EQ(key->reveal() == peer.key, row.same_key);
  }
}

TEST(Spake2, OurTwoSidesAgreeOnlyWithTheSamePassword) {
  struct Row {
    const char* name;
    Bytes password_a;
    Bytes password_b;
    bool same_key;
  };
  const Row rows[] = {
      {"same code", kCode, kCode, true},
      {"same QR secret", kQrSecret, kQrSecret, true},
      {"different codes", kCode, to_bytes("142917"), false},
      // The code is fed as its six characters, not the number they spell.
      {"code and its number", kCode, to_bytes("42917"), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Spake2A a(row.password_a, to_bytes(kIdE), to_bytes(kIdN));
    Spake2B b(row.password_b, to_bytes(kIdE), to_bytes(kIdN));
    Bytes from_a = a.start();
    Bytes from_b = b.start();
    auto key_a = a.finish(from_b);
    auto key_b = b.finish(from_a);
    ASSERT_TRUE(key_a.has_value()) << key_a.error();
    ASSERT_TRUE(key_b.has_value()) << key_b.error();
    EXPECT_EQ(*key_a == *key_b, row.same_key);
  }
}

Bytes with_side(char side, BytesView point) { return concat(Bytes{static_cast<std::uint8_t>(side)}, point); }

TEST(Spake2, RefusesMalformedMessagesWithTheirTexts) {
  ASSERT_GE(sodium_init(), 0);
  // A genuine message of role B, and a point of the prime-order subgroup.
  Spake2B genuine_b(kCode, to_bytes(kIdE), to_bytes(kIdN));
  Bytes from_b = genuine_b.start();
  BytesView good_point = BytesView(from_b).subspan(1);

  Bytes identity(32, 0);
  identity[0] = 1;
  Bytes order_two = *hex_decode("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  Bytes off_curve(32, 0);
  off_curve[0] = 2;  // y = 2 has no x on the curve
  // y = p + 1 encodes the identity again, non-canonically.
  Bytes non_canonical = *hex_decode("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  // A good point plus one of order two: on the curve, outside the subgroup.
  Bytes mixed_order(32);
  ASSERT_EQ(crypto_core_ed25519_add(mixed_order.data(), good_point.data(), order_two.data()), 0);

  struct Row {
    const char* name;
    Bytes message;
    std::string error;
  };
  const Row rows[] = {
      {"empty", {}, "invalid length"},
      {"one byte short", Bytes(from_b.begin(), from_b.end() - 1), "invalid length"},
      {"one byte long", concat(from_b, Bytes{0}), "invalid length"},
      // Length is checked before the side byte.
      {"long with our own side byte", concat(with_side('A', good_point), Bytes{0}), "invalid length"},
      {"our own side byte", with_side('A', good_point), "bad side"},
      {"symmetric side byte", with_side('S', good_point), "bad side"},
      // Side is checked before the point.
      {"our own side byte and a bad point", with_side('A', off_curve), "bad side"},
      {"point off the curve", with_side('B', off_curve), "corrupt message"},
      {"identity", with_side('B', identity), "corrupt message"},
      {"point of order two", with_side('B', order_two), "corrupt message"},
      {"non-canonical encoding", with_side('B', non_canonical), "corrupt message"},
      {"point outside the prime-order subgroup", with_side('B', mixed_order), "corrupt message"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Spake2A a(kCode, to_bytes(kIdE), to_bytes(kIdN));
    (void)a.start();
    auto key = a.finish(row.message);
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error(), row.error);
  }

  // Role B expects 'A'.
  Spake2B b(kCode, to_bytes(kIdE), to_bytes(kIdN));
  (void)b.start();
  auto key = b.finish(from_b);
  ASSERT_FALSE(key.has_value());
  EXPECT_EQ(key.error(), "bad side");
}

TEST(Spake2, RefusesItsOwnPointReflected) {
  Spake2A a(kCode, to_bytes(kIdE), to_bytes(kIdN));
  Bytes from_a = a.start();
  from_a[0] = 'B';
  auto key = a.finish(from_a);
  ASSERT_FALSE(key.has_value());
  EXPECT_EQ(key.error(), "corrupt message");
}

TEST(Spake2, EachStepRunsOnce) {
  Spake2A a(kCode, to_bytes(kIdE), to_bytes(kIdN));
  Spake2B b(kCode, to_bytes(kIdE), to_bytes(kIdN));
  EXPECT_THROW((void)a.finish(Bytes(kSpake2MessageSize)), std::logic_error);
  Bytes from_a = a.start();
  Bytes from_b = b.start();
  EXPECT_THROW((void)a.start(), std::logic_error);
  ASSERT_TRUE(a.finish(from_b).has_value());
  EXPECT_THROW((void)a.finish(from_b), std::logic_error);
  // A failed finish ends the side as well.
  EXPECT_FALSE(b.finish(Bytes{}).has_value());
  EXPECT_THROW((void)b.finish(from_a), std::logic_error);

  // A started side keeps working after a move; what is left behind does not.
  Spake2A moved_from(kCode, to_bytes(kIdE), to_bytes(kIdN));
  Spake2B other(kCode, to_bytes(kIdE), to_bytes(kIdN));
  (void)moved_from.start();
  Spake2A moved_to = std::move(moved_from);
  Bytes from_other = other.start();
  EXPECT_THROW((void)moved_from.finish(from_other), std::logic_error);
  EXPECT_TRUE(moved_to.finish(from_other).has_value());
}

}  // namespace
}  // namespace nolvane::crypto

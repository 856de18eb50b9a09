/*
 * Pins the sentences that NetError and LinkError produce and the parts an error keeps for callers.
 * The first test goes through the makers in a table and compares the written-out text. The second
 * reads the parts back and checks that a wrapped error is reachable only from the kind that wraps
 * it.
 */
#include "core/net/error.h"

#include <gtest/gtest.h>

namespace nolvane::core::net {
namespace {

TEST(NetError, TextsAsShown) {
  struct Row {
    const char* name;
    NetError error;
    const char* shown;
  };
  // Rows called "bare" belong to kinds that add no words of their own. In the store row, the
  // "store: " in front comes from the store error's own message, not from NetError. An empty close
  // reason still leaves the colon and the space after it.
  const Row rows[] = {
      {"store", NetError::store(store::StoreError::db("disk I/O error")), "store: disk I/O error"},
      {"connection failed", NetError::connection_failed("x"), "the connection failed: x"},
      {"refused", NetError::refused("no such room"), "the server refused: no such room"},
      {"message bare", NetError::message("not connected; call connect first"),
       "not connected; call connect first"},
      {"unexpected", NetError::unexpected("a read answer has no more"),
       "the server sent something unexpected: a read answer has no more"},
      {"timeout bare", NetError::timeout("the server did not answer ready within 10 s"),
       "the server did not answer ready within 10 s"},
      {"closed without code", closed_error(std::nullopt, "bye"), "the server closed the connection: bye"},
      {"closed unknown device", closed_error(4401, "unknown"),
       "this device is not known to nolvane: unknown"},
      {"closed with code", closed_error(1000, "bye"), "the server closed the connection (1000): bye"},
      {"closed with code, empty reason", closed_error(1001, ""), "the server closed the connection (1001): "},
      {"file invalid", NetError::file_invalid("wrong size"), "the file is not valid: wrong size"},
      {"local bare", NetError::local("could not write to x: y"), "could not write to x: y"},
      {"backup bare", NetError::backup("b"), "b"},
      {"link bad password", NetError::link(LinkError::bad_password("p")),
       "the linking password is not valid: p"},
      {"link handshake", NetError::link(LinkError::handshake("bad side")), "linking failed: bad side"},
      {"link wrong code", NetError::link(LinkError::wrong_code_or_tampered()),
       "linking failed: the code was wrong or the message was changed"},
      {"link message", NetError::link(LinkError::message("m")), "the linking message is not valid: m"},
      {"http failed", http_failed("timed out"), "the connection failed: the HTTP call failed: timed out"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // One side is a std::string, so the characters are compared and not the pointers.
    EXPECT_EQ(row.error.to_string(), row.shown);
  }
}

TEST(NetError, KeepsItsParts) {
  const NetError closed = closed_error(4401, "r");
  EXPECT_EQ(closed.kind(), NetError::Kind::Closed);
  // The optional is compared with a plain number, so an error that lost its code would fail here
  // too.
  EXPECT_EQ(closed.close_code(), 4401);
  // The bare reason comes back, without the sentence that to_string() builds around it.
  EXPECT_EQ(closed.text(), "r");
  EXPECT_EQ(closed.store_error(), nullptr);

  const NetError wrapped = NetError::store(store::StoreError::refused("no"));
  // ASSERT, because the next line goes through the pointer.
  ASSERT_NE(wrapped.store_error(), nullptr);
  EXPECT_EQ(wrapped.store_error()->kind(), store::StoreError::Kind::Refused);
  EXPECT_EQ(wrapped.to_string(), "refused: no");
  EXPECT_NE(NetError::message("a"), NetError::local("a"));  // same text, other kind

  // This maker gives no detail, so the kind is the only part that tells the case apart.
  const NetError link = NetError::link(LinkError::wrong_code_or_tampered());
  ASSERT_NE(link.link_error(), nullptr);
  EXPECT_EQ(link.link_error()->kind(), LinkError::Kind::WrongCodeOrTampered);
  EXPECT_EQ(closed.link_error(), nullptr);
}

}  // namespace
}  // namespace nolvane::core::net

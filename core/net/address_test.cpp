#include "core/net/address.h"

#include <gtest/gtest.h>

namespace nolvane::core::net {
namespace {

TEST(NetAddress, SplitsStrictly) {
  struct Row {
    const char* address;
    const char* want;  // "host|port|host_and_port|target", or the error
  };
  const Row rows[] = {
      {"ws://127.0.0.1:8080/connect?identity=p/d", "127.0.0.1|8080|127.0.0.1:8080|/connect?identity=p/d"},
      {"wss://relay.example", "relay.example||relay.example|/"},
      {"wss://relay.example?x=1", "relay.example||relay.example|/?x=1"},
      {"ws://[::1]:9/a", "::1|9|[::1]:9|/a"},
      // A lookalike of a loopback address stays one host name.
      {"ws://127.0.0.1.example.com/x", "127.0.0.1.example.com||127.0.0.1.example.com|/x"},
      {"ws://user@host/", "the address names a user"},
      {"ws://host:99999/", "the address has a broken port"},
      {"ws://host:/", "the address has a broken port"},
      {"ws://host:8a/", "the address has a broken port"},
      {"ws:///x", "the address has no host"},
      {"ws://ho_st/", "the address has a broken host"},
      {"ws://[zz]/", "the address has a broken host"},
      {"ws://host/a b", "the address holds blanks or other invisible characters"},
      {"ws://host/a\r\nX: y", "the address holds blanks or other invisible characters"},
      {"ws://host/#top", "the address has a fragment"},
      {"host/x", "the address has no scheme"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.address);
    auto parts = split_address(row.address);
    const std::string got =
        parts ? parts->host + "|" + parts->port + "|" + parts->host_and_port + "|" + parts->target
              : parts.error();
    EXPECT_EQ(got, row.want);
  }
}

TEST(NetAddress, LoopbackHosts) {
  for (const char* host : {"localhost", "127.0.0.1", "127.1.2.254", "::1"}) {
    SCOPED_TRACE(host);
    EXPECT_TRUE(is_loopback_host(host));
  }
  for (const char* host : {"127.0.0.1.example.com", "127.0.0", "127.0.0.256", "128.0.0.1", "localhost.",
                           "LOCALHOST", "127.0.0.01x", "0:0:0:0:0:0:0:2", ""}) {
    SCOPED_TRACE(host);
    EXPECT_FALSE(is_loopback_host(host));
  }
}

}  // namespace
}  // namespace nolvane::core::net

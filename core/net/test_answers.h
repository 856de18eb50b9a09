// Ids and texts that the tests of reading the relay's answers share.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace nolvane::core::net::testing {

// A person with one device and one agent.
inline constexpr const char* kPerson = "0123456789abcdef0123456789abcdef";
inline const std::string kDevice = std::string(kPerson) + "/laptop-a1b2c3";
inline const std::string kAgent = std::string(kPerson) + "/agent.0123456789ab.laptop-a1b2c3";

// How an error starts when the server sent something a reader cannot use.
inline const std::string kU = "the server sent something unexpected: ";

// `text` parsed; text that does not parse fails the test.
inline json::Value js(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

// The strings of a JSON array of strings.
inline std::vector<std::string> texts_of(const json::Value& list) {
  std::vector<std::string> out;
  for (const json::Value& v : *list.if_array()) out.push_back(*v.if_string());
  return out;
}

}  // namespace nolvane::core::net::testing

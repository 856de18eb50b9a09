// Test-only: reading the interoperability vectors. Include from *_test.cpp only.
#pragma once

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/encoding.h"
#include "base/testdata.h"

namespace nolvane::mls::testing {

// The parsed vector file below mls/; an empty array when it is missing (the read fails the test).
inline boost::json::array load_vectors(const std::string& name) {
  const std::string text = nolvane::testing::read_testdata("mls/" + name);
  if (text.empty()) return {};
  return boost::json::parse(text).as_array();
}

inline Bytes hex_field(const boost::json::object& o, const char* key) {
  const auto decoded = hex_decode(std::string(o.at(key).as_string()));
  if (!decoded) ADD_FAILURE() << "field " << key << " is not hex";
  return decoded.value_or(Bytes{});
}

inline std::string text_field(const boost::json::object& o, const char* key) {
  return std::string(o.at(key).as_string());
}

inline std::uint64_t uint_field(const boost::json::object& o, const char* key) {
  return boost::json::value_to<std::uint64_t>(o.at(key));
}

inline bool is_suite_1(const boost::json::object& o) { return uint_field(o, "cipher_suite") == 1; }

// One cipher suite 1 entry of a vector file; `where` names the file and index, for SCOPED_TRACE.
struct Suite1Entry {
  std::string where;
  boost::json::object o;
};

// The cipher suite 1 entries of a vector file. Tests loop over them in their own body, so an
// ASSERT_* still ends the test. A file without any fails the test: a loop over nothing proves nothing.
inline std::vector<Suite1Entry> suite_1_entries(const std::string& name) {
  const boost::json::array vectors = load_vectors(name);
  std::vector<Suite1Entry> entries;
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    const auto& o = vectors[i].as_object();
    if (is_suite_1(o)) entries.push_back({name + " entry " + std::to_string(i), o});
  }
  if (entries.empty()) ADD_FAILURE() << name << " has no cipher suite 1 entry";
  return entries;
}

}  // namespace nolvane::mls::testing

// Golden files of the screen rows for the row tests: tests/fixtures/rows/
// <Record>[.<variant>].json, one compact JSON record or list per file. The
// front end's Vitest test reads the same files, so the two sides agree.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace nolvane::app::rows::testing {

inline std::string golden_path(const std::string& name) {
  return std::string(NOLVANE_SOURCE_DIR) + "/tests/fixtures/rows/" + name + ".json";
}

// The file's text without its final newline; fails the test when it is missing.
inline std::string read_golden(const std::string& name) {
  std::ifstream in(golden_path(name), std::ios::binary);
  EXPECT_TRUE(in) << "missing golden file " << golden_path(name);
  std::ostringstream text;
  text << in.rdbuf();
  std::string s = text.str();
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

}  // namespace nolvane::app::rows::testing

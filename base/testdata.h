// Test-only: reads the published test vectors. Include from *_test.cpp only.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace nolvane::testing {

// $NOLVANE_TESTDATA, or the source tree's testdata/.
inline std::string testdata_dir() {
  if (const char* dir = std::getenv("NOLVANE_TESTDATA"); dir && *dir) return dir;
#ifdef NOLVANE_SOURCE_DIR
  return std::string(NOLVANE_SOURCE_DIR) + "/testdata";
#else
  return "testdata";
#endif
}

// The whole file below the test-data folder; a missing file fails the test.
inline std::string read_testdata(const std::string& relative) {
  std::string path = testdata_dir() + "/" + relative;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "test vector file missing: " << path;
    return {};
  }
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

}  // namespace nolvane::testing

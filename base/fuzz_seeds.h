// For libFuzzer targets whose seeds are made in code (keys and signatures
// that cannot be checked in): written into the corpus folder, the first
// argument that is not a flag, while that folder is empty. Only fuzz
// targets include this.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace nolvane::fuzzing {

inline void write_seeds_if_empty(int argc, char** argv, const std::vector<std::vector<std::uint8_t>>& seeds) {
  for (int k = 1; k < argc; ++k) {
    const std::string arg = argv[k];
    if (arg.starts_with("-")) continue;
    std::error_code ec;
    if (!std::filesystem::is_directory(arg, ec) || !std::filesystem::is_empty(arg, ec)) return;
    for (std::size_t n = 0; n < seeds.size(); ++n) {
      std::ofstream out(std::filesystem::path(arg) / ("seed-" + std::to_string(n)), std::ios::binary);
      out.write(reinterpret_cast<const char*>(seeds[n].data()),
                static_cast<std::streamsize>(seeds[n].size()));
    }
    return;
  }
}

}  // namespace nolvane::fuzzing

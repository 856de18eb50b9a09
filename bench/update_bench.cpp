// An update of 100 MiB downloaded from a static server on loopback and its
// signature checked, as install_update does it (streamed, hashed on the way,
// renamed into place), against http_download of the same file followed by
// `minisign -V`. Reports MB/s and the ratio of the two times (below 1: the
// install is the faster). Signs with the tests' key; needs python3 and
// minisign.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/testing/static_server.h"
#include "app/updates/update_install.h"
#include "app/updates/updates.h"
#include "base/encoding.h"
#include "core/net/http.h"
#include "core/net/transfers.h"

namespace {

using namespace nolvane;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// 100 shifted by 20 bits is 104,857,600 bytes, an exact multiple of the 1 MiB piece below, so the
// fill loop writes the whole size in 100 rounds.
constexpr std::uint64_t kUpdateBytes = std::uint64_t{100} << 20;
const fs::path kSource = NOLVANE_SOURCE_DIR;
const fs::path kKeys = kSource / "tests" / "fixtures" / "update_key";

// Reads the whole file as raw bytes. A file that does not open gives an empty string, not an
// error.
std::string text_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The command goes through the shell, so callers put paths in single quotes. Any status other than
// 0 throws and ends the run.
void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

void BM_UpdateDownloadAndCheck(benchmark::State& state) {
  // The process id keeps two benchmarks running at once out of each other's folder.
  const fs::path dir = fs::temp_directory_path() / ("nolvane-update-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir / "served");
  fs::create_directories(dir / "bin");
  const fs::path file = dir / "served" / "nolvane";
  {
    std::ofstream out(file, std::ios::binary);
    std::vector<char> piece(1 << 20);
    for (std::uint64_t i = 0; i < kUpdateBytes / piece.size(); ++i) {
      // Changes one byte in 64 and leaves the rest zero. Piece i begins with the byte i, so no two
      // of the 100 pieces are alike.
      for (std::size_t k = 0; k < piece.size(); k += 64) piece[k] = static_cast<char>(i + k);
      out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    }
  }
  app::UpdaterConfig config = app::updater_config("1.0.0");
  // The file is signed with the tests' key, so the config must carry the public half of that same
  // key before the install runs.
  config.public_key = text_of(kKeys / "test.pub.b64");
  // Writes the .minisig beside the file, which the next statement reads and the baseline passes to
  // -x. The version in the signed comment is the one offered in `update`, 9.9.9.
  run("minisign -S -s '" + (kKeys / "test.key").string() + "' -m '" + file.string() + "' -t '" +
      app::release_comment("9.9.9", config) + "' >/dev/null 2>&1");
  const std::string signature = base64_encode(to_bytes(text_of(file.string() + ".minisig")));
  {
    // The inner block ends the server and the client before the folder they work with is removed.
    app::testing::StaticServer server(dir / "served", kSource);
    const app::OfferedUpdate update{"9.9.9", std::nullopt, server.address() + "/nolvane", signature};
    auto http = core::net::HttpClient::make();
    if (!http) throw std::runtime_error(http.error().to_string());
    double ours = 0, baseline = 0;
    for (auto _ : state) {
      const auto start = Clock::now();
      auto installed = app::install_update_file(update, config, dir / "bin" / "nolvane");
      // One clock reading ends the install and starts the baseline, so removing the previous copy
      // and starting the minisign process both count towards the baseline.
      const auto middle = Clock::now();
      if (!installed) {
        state.SkipWithError(installed.error().c_str());
        break;
      }
      const fs::path copy = dir / "copy";
      fs::remove(copy);
      auto fetched = core::net::http_download(*http, {}, update.url, "", copy, kUpdateBytes);
      if (!fetched) {
        state.SkipWithError(fetched.error().to_string().c_str());
        break;
      }
      run("minisign -V -q -p '" + (kKeys / "test.pub").string() + "' -m '" + copy.string() + "' -x '" +
          file.string() + ".minisig'");
      const auto end = Clock::now();
      const double a = std::chrono::duration<double>(middle - start).count();
      const double b = std::chrono::duration<double>(end - middle).count();
      // Only the install's time becomes the reported time; the baseline appears through the
      // counters alone.
      state.SetIterationTime(a);
      ours += a;
      baseline += b;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kUpdateBytes));
    // Both sums stay 0 when the first round fails, and the counters are then left out instead of
    // dividing by 0.
    if (ours > 0 && baseline > 0) {
      state.counters["baseline_MBps"] =
          static_cast<double>(state.iterations() * kUpdateBytes) / baseline / 1e6;
      // Both sums cover the same rounds, as they grow together at a round's end: 0.3 s against 0.6
      // s gives 0.5.
      state.counters["ratio_to_baseline"] = ours / baseline;
    }
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_UpdateDownloadAndCheck)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

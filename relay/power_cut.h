// A power cut for the relay's durability tests. A kill alone keeps the page
// cache, so every write the relay made survives it; here the relay runs with
// relay/fixtures/power_cut.c loaded, which keeps what the disk would hold,
// and cut() kills the relay and leaves its data folder as that disk would
// be when the power comes back: each file as of its last fsync, each
// folder's names as of that folder's last fsync. Writes never synced are
// gone (SQLite's log loses its unsynced tail), and so are renames and new
// files whose folder was not synced.
#pragma once

#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "relay/test_client.h"

namespace nolvane::relay::testing {

class PowerCut {
 public:
  explicit PowerCut(std::string data_dir) : data_dir_(std::move(data_dir)) {}

  // A relay on the data folder with the disk modelled from now on. With
  // `after`, the power goes by itself right after the `count`-th sync of a
  // path ending so (a cut in the middle of a request).
  std::unique_ptr<RelayProcess> start(std::vector<std::string> args = {}, const std::string& after = "",
                                      int count = 1) {
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(log_.path()))
      std::filesystem::remove_all(entry.path(), ignored);
    const char* asan = std::getenv("ASAN_OPTIONS");
    Env env;
    env.set("LD_PRELOAD", NOLVANE_POWER_CUT_LIBRARY);
    // A sanitized relay's runtime comes second to the model; it need not be first.
    env.set("ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0");
    env.set("NOLVANE_POWER_CUT_ROOT", data_dir_);
    env.set("NOLVANE_POWER_CUT_LOG", log_.path());
    if (!after.empty()) {
      env.set("NOLVANE_POWER_CUT_AFTER", after);
      env.set("NOLVANE_POWER_CUT_COUNT", std::to_string(count));
    } else if (!armed_after_.empty()) {
      env.set("NOLVANE_POWER_CUT_AFTER", armed_after_);
      env.set("NOLVANE_POWER_CUT_COUNT", std::to_string(armed_after_count_));
      env.set("NOLVANE_POWER_CUT_AFTER_ARMED", "1");
    }
    if (!before_.empty()) {
      env.set("NOLVANE_POWER_CUT_BEFORE", before_);
      env.set("NOLVANE_POWER_CUT_BEFORE_COUNT", std::to_string(before_count_));
    }
    return std::make_unique<RelayProcess>(data_dir_, std::move(args));
  }

  // For relays started from now on: once arm() is called, the power goes
  // right before the `count`-th sync from then on of a path ending so,
  // which never happens.
  void cut_before_sync_of(std::string path_end, int count = 1) {
    before_ = std::move(path_end);
    before_count_ = count;
  }
  // For relays started from now on: once arm() is called, the power goes
  // right after the `count`-th sync from then on of a path ending so.
  void cut_after_sync_of(std::string path_end, int count = 1) {
    armed_after_ = std::move(path_end);
    armed_after_count_ = count;
  }
  void arm() { std::ofstream(std::filesystem::path(log_.path()) / "armed").put('1'); }

  // The power goes (unless it went already): the relay is killed at once and
  // the data folder rebuilt as the disk holds it.
  void cut(std::unique_ptr<RelayProcess>& relay) {
    ::kill(relay->pid(), SIGKILL);
    relay.reset();
    roll_back();
  }

 private:
  // Environment variables set for the child started meanwhile, restored after.
  class Env {
   public:
    void set(const char* name, const std::string& value) {
      const char* was = std::getenv(name);
      saved_.emplace_back(name, was ? std::optional<std::string>(was) : std::nullopt);
      ::setenv(name, value.c_str(), 1);
    }
    ~Env() {
      for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
        if (it->second) {
          ::setenv(it->first.c_str(), it->second->c_str(), 1);
        } else {
          ::unsetenv(it->first.c_str());
        }
      }
    }

   private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  };

  struct Entry {
    char type;        // 'd' or 'f'
    std::string key;  // "<ino>-<gen>"
    std::string name;
  };

  void roll_back() {
    namespace fs = std::filesystem;
    std::ifstream in(fs::path(log_.path()) / "state", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A line cut by the kill was no sync.
    text.resize(text.rfind('\n') + 1);
    std::string root;
    std::map<std::string, std::vector<Entry>> folders;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream fields(line);
      std::string what, ino, gen;
      fields >> what >> ino >> gen;
      if (what == "root") root = ino + "-" + gen;
      if (what != "dir") continue;
      auto& entries = folders[ino + "-" + gen];
      entries.clear();
      for (std::size_t tab = line.find('\t'); tab != std::string::npos;) {
        std::size_t end = line.find('\t', tab + 1);
        std::istringstream entry(line.substr(tab + 1, end == std::string::npos ? end : end - tab - 1));
        Entry e;
        entry >> e.type >> ino >> gen;
        entry.get();
        std::getline(entry, e.name);
        e.key = ino + "-" + gen;
        entries.push_back(std::move(e));
        tab = end;
      }
    }
    if (root.empty()) throw std::runtime_error("the power cut model kept nothing; was it loaded?");
    for (const auto& entry : fs::directory_iterator(data_dir_)) fs::remove_all(entry.path());
    rebuild(data_dir_, root, folders);
  }

  void rebuild(const std::filesystem::path& dir, const std::string& key,
               const std::map<std::string, std::vector<Entry>>& folders) {
    namespace fs = std::filesystem;
    auto found = folders.find(key);
    if (found == folders.end()) return;  // made and never synced: empty
    for (const auto& e : found->second) {
      const fs::path path = dir / e.name;
      if (e.type == 'd') {
        fs::create_directory(path);
        fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace);
        rebuild(path, e.key, folders);
        continue;
      }
      const fs::path kept = fs::path(log_.path()) / ("f-" + e.key);
      if (fs::exists(kept)) {
        fs::copy_file(kept, path);
      } else {
        std::ofstream made(path);  // named in a synced folder, its bytes never synced
      }
      fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    }
  }

  std::string data_dir_;
  std::string before_;
  int before_count_ = 1;
  std::string armed_after_;
  int armed_after_count_ = 1;
  TempDir log_;
};

}  // namespace nolvane::relay::testing

// nolvane-seed-store --data DIR COMMAND
//
// Writes the local store of the application data folder DIR for the window
// and whole-app measurements (scripts/bench window, scripts/bench app) and the
// screenshots of the real window, as the app itself would open it: the
// profile's "store.db" under the store key kept in the desktop's Secret
// Service (made when none is kept). Commands:
//   fill [--rooms N] [--messages N] [--big N] [--small N] [--picture FILE]
//        a new store: N rooms, N messages, the big room "room0" sorting
//        first with every tenth message a picture (FILE kept as each copy);
//        with --small, one more room "small" ("Small room") of N messages of
//        its own, older than the others, to measure beside the big room
//   empty
//        a new store: the identity alone, without rooms or messages
//   add ID [--room ROOM]
//        one more message, newest in the big room (or ROOM), for a reload
//   search QUERY [--times N]
//        the store's own search over all rooms, N times (5): prints
//        {"hits":…,"fts_ms":…,"rows_ms":…}, the medians of the full-text
//        query and of the hit rows made from it, on a store the test host
//        may hold open
//   shots --picture FILE
//        a new store with the room "Garden": a picture, a Markdown file and
//        a link that hides its host, each in a message of its own; and the
//        agent "Helper" set up on this computer with a Claude subscription
//        and the Claude Code stand-in's model "standin:ok"
// The made-up identity is ready in the main window but cannot reach a relay.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/rows/names.h"
#include "app/rows/search_hits.h"
#include "app/settings_file.h"
#include "app/store_key.h"
#include "base/json.h"
#include "core/agent/record.h"
#include "core/store/db.h"
#include "core/store/search.h"
#include "core/store/settings.h"
#include "core/store/store.h"
#include "platform/linux/secret_service.h"
#include "tests/host/seed/seed.h"

namespace {

using namespace nolvane;
namespace fs = std::filesystem;

constexpr const char* kSmallRoom = "small";

constexpr const char* kUsage =
    "usage: nolvane-seed-store --data DIR fill [--rooms N] [--messages N] [--big N] [--small N] [--picture "
    "FILE]\n"
    "       nolvane-seed-store --data DIR empty\n"
    "       nolvane-seed-store --data DIR add ID [--room ROOM]\n"
    "       nolvane-seed-store --data DIR search QUERY [--times N]\n"
    "       nolvane-seed-store --data DIR shots --picture FILE\n";

constexpr const char* kPlan =
    "# Plan for Saturday\n\n"
    "Bring the **seedlings** and the *watering can*.\n\n"
    "## Beds\n\n- tomatoes by the wall\n- beans along the fence\n- herbs in the pots\n\n"
    "## Tools\n\nSee [the list](tools.md) and check the shed.\n";

Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

core::store::Store open_store(const fs::path& data, bool fresh) {
  const fs::path profile = app::profile_folder(data);
  if (auto made = app::make_data_folder(profile); !made) throw std::runtime_error(made.error());
  const fs::path path = profile / "store.db";
  if (fresh && fs::exists(path)) throw std::runtime_error(path.string() + " exists already");
  app::CredentialStoreKey keys(platform::secret_service());
  auto key = app::get_or_make_store_key(keys, fresh);
  if (!key) throw std::runtime_error(key.error());
  auto store = core::store::Store::open(path, key->view(), !fresh);
  if (!store) throw std::runtime_error(store.error().message());
  return std::move(*store);
}

void shots(core::store::Store& s, const Bytes& picture) {
  seed::seed_store(s, {.rooms = 0, .messages = 0, .big_room_messages = 0});
  auto tx = core::store::Transaction::begin(s.connection());
  if (!tx) throw std::runtime_error("begin");
  const std::string room = "garden";
  seed::add_seed_room(s, room, "Garden");
  seed::add_seed_message(s, room, "g1", 1, 1'700'000'000'000, "The plan for Saturday, with the beds.");
  const std::string plan(kPlan);
  seed::add_kept_file(s, room, "g1", "fplan", "plan.md", "text/markdown",
                      BytesView(reinterpret_cast<const std::uint8_t*>(plan.data()), plan.size()));
  seed::add_seed_message(s, room, "g2", 2, 1'700'000'060'000,
                         "Before you buy anything: [the shop](https://user@xn--e1awd7f.test/) has seeds.");
  seed::add_seed_message(s, room, "g3", 3, 1'700'000'120'000, "The beds after the rain.");
  seed::add_kept_file(s, room, "g3", "fbeds", "beds.jpg", "image/jpeg", picture);
  if (!tx->commit()) throw std::runtime_error("commit");

  // Written after the room's transaction: each opens its own.
  core::agent::AgentRecord helper;
  helper.id = "5ee05ee05ee0";
  helper.name = "Helper";
  helper.created = 1'700'000'000'000;
  helper.per_minute = 6;
  if (!core::store::put_setting(s, "agent." + helper.id, core::agent::agent_record_to_json(helper)))
    throw std::runtime_error("agent record");
  auto providers = json::parse(R"([{"id":"5ub5ub5ub5ub","kind":"subscription"}])");
  auto setup =
      json::parse(R"({"folders":[],"skills":[],"tools":[],"provider":"5ub5ub5ub5ub","model":"standin:ok",)"
                  R"("limits":{"secs":300,"usd":0.5,"turns":30},"globalClaudeMd":false})");
  if (!providers || !setup || !core::store::put_local_setting(s, "providers", *providers) ||
      !core::store::put_local_setting(s, "agent_setup." + helper.id, *setup))
    throw std::runtime_error("agent setup");
}

double median_ms(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The store's search and the rows the search command makes of it, timed
// apart; the first run warms the page cache and is not counted.
void time_search(const core::store::Store& s, const std::string& query, int times) {
  using Clock = std::chrono::steady_clock;
  auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  std::vector<double> fts;
  std::vector<double> rows;
  std::size_t hits = 0;
  for (int i = 0; i <= times; ++i) {
    const auto start = Clock::now();
    auto found = core::store::search(s, query, {});
    if (!found) throw std::runtime_error(found.error().message());
    const auto searched = Clock::now();
    auto made = app::rows::search_hits(*found, query, s, std::string(seed::kSeedMe),
                                       app::rows::store_agent_records(s));
    if (!made) throw std::runtime_error(made.error());
    hits = made->size();
    if (i == 0) continue;
    fts.push_back(ms(searched - start));
    rows.push_back(ms(Clock::now() - searched));
  }
  std::cout << fmt::format(R"({{"hits":{},"fts_ms":{:.2f},"rows_ms":{:.2f}}})", hits, median_ms(fts),
                           median_ms(rows))
            << "\n";
}

int run(const std::vector<std::string>& args) {
  if (args.size() < 3 || args[0] != "--data") throw std::invalid_argument("--data DIR comes first");
  const fs::path data = args[1];
  const std::string command = args[2];
  auto value = [&](const std::string& flag) -> std::string {
    for (std::size_t i = 3; i + 1 < args.size(); ++i)
      if (args[i] == flag) return args[i + 1];
    return "";
  };
  auto number = [&](const std::string& flag, int fallback) {
    const std::string v = value(flag);
    return v.empty() ? fallback : std::stoi(v);
  };
  if (command == "fill") {
    seed::SeedShape shape{.rooms = number("--rooms", 50),
                          .messages = number("--messages", 50'000),
                          .big_room_messages = number("--big", 10'000),
                          .big_room_newest = true};
    if (const std::string picture = value("--picture"); !picture.empty()) shape.picture = read_file(picture);
    if (shape.rooms < 2 || shape.big_room_messages > shape.messages)
      throw std::invalid_argument("the big room needs a second room and its messages among all");
    const int small = number("--small", 0);
    auto s = open_store(data, true);
    seed::seed_store(s, shape);
    if (small > 0) {
      auto tx = core::store::Transaction::begin(s.connection());
      if (!tx) throw std::runtime_error("begin");
      seed::add_seed_room(s, kSmallRoom, "Small room");
      for (int i = 0; i < small; ++i)
        seed::add_seed_message(s, kSmallRoom, "s" + std::to_string(i), i, 1 + i,
                               "message " + std::to_string(i) + " about the garden and the river");
      if (!tx->commit()) throw std::runtime_error("commit");
    }
    return 0;
  }
  if (command == "empty") {
    auto s = open_store(data, true);
    seed::seed_store(s, {.rooms = 0, .messages = 0, .big_room_messages = 0});
    return 0;
  }
  if (command == "add" && (args.size() == 4 || args.size() == 6)) {
    const int n = std::stoi(args[3]);
    const std::string room = value("--room").empty() ? std::string(seed::kSeedBigRoom) : value("--room");
    if (args.size() == 6 && args[4] != "--room")
      throw std::invalid_argument("add ID takes --room ROOM alone");
    auto s = open_store(data, false);
    auto tx = core::store::Transaction::begin(s.connection());
    if (!tx) throw std::runtime_error("begin");
    const std::string id =
        room == seed::kSeedBigRoom ? "new" + std::to_string(n) : room + "-new" + std::to_string(n);
    seed::add_seed_message(s, room, id, n, 2'000'000'000'000 + n,
                           "one more message " + std::to_string(n) + " about the garden");
    if (!tx->commit()) throw std::runtime_error("commit");
    return 0;
  }
  if (command == "search" && args.size() >= 4) {
    auto s = open_store(data, false);
    time_search(s, args[3], std::max(1, number("--times", 5)));
    return 0;
  }
  if (command == "shots" && !value("--picture").empty()) {
    auto s = open_store(data, true);
    shots(s, read_file(value("--picture")));
    return 0;
  }
  throw std::invalid_argument("unknown command " + command);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::invalid_argument& e) {
    std::cerr << "nolvane-seed-store: " << e.what() << "\n" << kUsage;
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "nolvane-seed-store: " << e.what() << "\n";
    return 1;
  }
}

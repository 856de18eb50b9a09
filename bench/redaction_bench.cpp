// Redaction of fault-report texts over a store of 200 rooms, 2,000
// display-name rows (with their people's nicknames and room members) and
// 5,000 message files. The anchor reads the same rows and builds the needle
// list without replacing anything; redacting a 500-character text should
// stay within 1.5 times it. Also the scrubber's throughput on 1 MiB.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "app/errors/redaction.h"
#include "app/errors/scrub.h"
#include "base/encoding.h"
#include "bench/members_port.h"
#include "core/store/mls_port.h"
#include "core/store/profiles.h"
#include "core/store/store.h"

namespace {

using namespace nolvane;
using namespace nolvane::core::store;
using nolvane::bench::MembersPort;

// Measures redaction in separable parts over one temporary store, filled once and shared by the
// three benchmarks that need it. One run builds the list of texts to replace, one replaces them
// from a list built beforehand, and one does the whole job from the store, so the first two
// roughly explain the third. The scrubber's benchmark works on plain text and needs no store.
constexpr int kRooms = 200;
constexpr int kProfilesPerRoom = 10;
constexpr int kFiles = 5000;
constexpr int kPeople = 500;

// Builds a 32-character id: 28 fixed letters and four hex digits from the low two bytes of k. For
// example, 300 gives the bytes 0x01 and 0x2C. Ids stay distinct up to 65535, far above kPeople.
std::string person_id(int k) {
  std::string hex = hex_encode(Bytes{static_cast<std::uint8_t>(k >> 8), static_cast<std::uint8_t>(k)});
  return std::string(28, 'a') + hex;
}

// Stops the setup at the first failed step and names it, so nothing is measured over a partly
// filled store.
void must(bool ok, const char* step) {
  if (!ok) throw std::runtime_error(step);
}

struct Fixture {
  std::filesystem::path dir;
  // Optional so that the constructor can open it once the folder exists and the destructor can
  // close it before the folder goes.
  std::optional<Store> store;

  Fixture() {
    // mkdtemp replaces the trailing X's in place, so it needs a writable string, and the final
    // path is read back from that same string.
    std::string tmpl = (std::filesystem::temp_directory_path() / "nolvane-redaction-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir = tmpl;
    // The factory captures this pointer and the loop below fills the same map, so groups added
    // after the store is opened are still the ones its port was given.
    auto groups = std::make_shared<std::map<std::string, MlsGroupView, std::less<>>>();
    MlsPortFactory factory = [groups](Connection& conn) {
      return std::make_unique<MembersPort>(make_mls_port(conn), groups);
    };
    auto opened = Store::open_with(dir / "store.db", Bytes(32, 9), false, factory);
    if (!opened) throw std::runtime_error(opened.error().message());
    store.emplace(std::move(*opened));
    Connection& conn = store->connection();
    // All rows go into one transaction; otherwise each of the more than 10,000 inserts would be
    // committed on its own and the setup would be much slower.
    must(conn.execute_batch("BEGIN IMMEDIATE").has_value(), "begin");
    must(conn.execute("INSERT INTO own_identity (id, identity, signature_key) VALUES (1, ?1, ?2)",
                      {person_id(0) + "/laptop", Bytes(32, 1)})
             .has_value(),
         "identity");
    for (int p = 0; p < kPeople; ++p) {
      must(conn.execute("INSERT INTO person_keys (person, account_key, first_seen, nickname) VALUES (?1, ?2, "
                        "0, ?3)",
                        {person_id(p), Bytes(32, 7), "nick" + std::to_string(p)})
               .has_value(),
           "person");
    }
    for (int r = 0; r < kRooms; ++r) {
      const std::string room = "room" + std::to_string(r);
      // The id also serves as the name in this table; the readable name, such as "Project 7", goes
      // into room_names.
      must(conn.execute("INSERT INTO rooms (id, name) VALUES (?1, ?1)", {room}).has_value(), "room");
      must(conn.execute("INSERT INTO room_names (room, name) VALUES (?1, ?2)",
                        {room, "Project " + std::to_string(r)})
               .has_value(),
           "room name");
      MlsGroupView group;
      for (int k = 0; k < kProfilesPerRoom; ++k) {
        // People are dealt out in order and wrap around, so the 2,000 profiles give each of the
        // 500 people four rooms. Room 57 with k = 3 gets 573 % 500 = person 73, who is also in
        // rooms 7, 107 and 157.
        const int p = (r * kProfilesPerRoom + k) % kPeople;
        must(put_profile(*store, room, person_id(p), "Person " + std::to_string(p) + " in " + room, 1, "{}",
                         "00")
                 .has_value(),
             "profile");
        group.members.push_back(person_id(p) + "/device");
      }
      (*groups)[room] = std::move(group);
    }
    for (int f = 0; f < kFiles; ++f) {
      const std::string message = "m" + std::to_string(f);
      // Files are spread evenly, 25 to a room, with one message for each file. The text is empty
      // because only the file names matter here.
      must(conn.execute("INSERT INTO messages (id, room, author, author_kind, sent_at, text) VALUES (?1, ?2, "
                        "'p/d', 'person', ?3, '')",
                        {message, "room" + std::to_string(f % kRooms), std::int64_t{f}})
               .has_value(),
           "message");
      must(conn.execute(
                   "INSERT INTO message_files (message_id, name, size, mime, file_ref, key, sha256) VALUES "
                   "(?1, ?2, 1, 'image/jpeg', 'ref', 'key', 'sha')",
                   {message, "IMG_" + std::to_string(20240000 + f) + ".jpg"})
               .has_value(),
           "file");
    }
    must(conn.execute_batch("COMMIT").has_value(), "commit");
  }
  ~Fixture() {
    // The store must be closed before its folder is deleted. The error code overload keeps a
    // failed removal from throwing out of the destructor.
    store.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// 500 characters naming rooms, people, files and paths.
std::string report_text() {
  std::string text;
  int k = 0;
  // The names follow the fixture's patterns, so they match stored rows: k = 3 gives "Project 3",
  // IMG_20240111.jpg and nick33. The steps of 37 and 11 spread the matches over the tables.
  while (text.size() < 500) {
    text += "Project " + std::to_string(k % kRooms) + " sent IMG_" + std::to_string(20240000 + k * 37) +
            ".jpg to nick" + std::to_string(k * 11 % kPeople) + " from /home/ann/x" + std::to_string(k) +
            "; ";
    ++k;
  }
  // Eight entries make 487 characters, so the ninth is cut after "Project 8 sen" to give exactly
  // 500.
  text.resize(500);
  return text;
}

void BM_ReadRedactionRowsAnchor(benchmark::State& state) {
  const Store& store = *fixture().store;
  for (auto _ : state) benchmark::DoNotOptimize(app::report_redaction_pairs(store));
}
BENCHMARK(BM_ReadRedactionRowsAnchor)->Unit(benchmark::kMillisecond);

void BM_RedactReportText(benchmark::State& state) {
  const Store& store = *fixture().store;
  const std::string text = report_text();
  // The store is passed rather than a ready list, so this time is the one to set against the
  // anchor.
  for (auto _ : state) benchmark::DoNotOptimize(app::redact_report_text(store, text));
}
BENCHMARK(BM_RedactReportText)->Unit(benchmark::kMillisecond);

// The matching alone, over the needles read once.
void BM_ReplaceListedTextsOnly(benchmark::State& state) {
  // The list is built before the loop, so the time depends on the text and the number of needles,
  // which the counter reports.
  const auto pairs = app::report_redaction_pairs(*fixture().store);
  const std::string text = report_text();
  for (auto _ : state) benchmark::DoNotOptimize(app::replace_listed_texts(text, pairs));
  state.counters["needles"] = static_cast<double>(pairs.size());
}
BENCHMARK(BM_ReplaceListedTextsOnly)->Unit(benchmark::kMillisecond);

void BM_ScrubErrorText1MiB(benchmark::State& state) {
  std::string text;
  const std::string id = std::string(32, 'c');
  while (text.size() < (1u << 20)) {
    text += "the relay refused " + id + "/laptop-2 in room " + id + ": a Ünïcode reason, try again later. ";
  }
  // The sentence is 139 bytes in UTF-8, so the cut at 1,048,576 falls 99 bytes into a copy, inside
  // the second id, and doesn't split a two-byte letter.
  text.resize(1u << 20);
  for (auto _ : state) benchmark::DoNotOptimize(app::scrub_error_text(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ScrubErrorText1MiB)->Unit(benchmark::kMillisecond);

}  // namespace

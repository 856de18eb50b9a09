/*
 * Runs one relay process with three devices, two of one person and one of another, and gives tests
 * the steps to drive them and compare what they hold. Steps take a Member, whose client talks to
 * the relay and whose store keeps its state between steps. A room is first opened by one device
 * and other devices are added to it; sync passes then carry queued messages and news until a
 * condition holds. Views built from the stores as plain text let a test compare devices line by
 * line. A step that fails throws an exception naming it, so steps can be chained without checking
 * results.
 */
#include "tests/three_devices.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>

#include "base/encoding.h"
#include "base/json.h"
#include "core/ops/add_members.h"
#include "core/ops/devices.h"
#include "core/ops/store_lookups.h"
#include "core/outbox/outbox.h"
#include "core/records/ids.h"
#include "core/rooms/create_room.h"
#include "core/store/helpers.h"
#include "core/store/messages.h"
#include "core/store/roles.h"
#include "core/store/rooms.h"
#include "core/store/sync_position.h"
#include "core/sync/deliver.h"
#include "core/sync/flush.h"
#include "core/sync/sync_pass.h"
#include "crypto/random.h"

namespace nolvane::e2e {
namespace {

using namespace core;
namespace fs = std::filesystem;

[[noreturn]] void fail(std::string_view step, std::string_view why) {
  throw std::runtime_error(std::string(step) + ": " + std::string(why));
}

// Turns an expected into its value or an exception naming the step. NetError is described by
// to_string() and other errors by message(); the if constexpr keeps the unused call from being
// compiled for a type that lacks it. The value is moved out, so move-only results work, and a void
// result returns nothing.
template <typename T, typename E>
T must(expected<T, E> got, std::string_view step) {
  if (!got) {
    if constexpr (std::is_same_v<E, net::NetError>) {
      fail(step, got.error().to_string());
    } else {
      fail(step, got.error().message());
    }
  }
  if constexpr (!std::is_void_v<T>) return std::move(*got);
}

// A missing text shows as a bare - and an empty one as a pair of quotes, so the two stay distinct
// in a view.
std::string quoted(const std::optional<std::string>& text) { return text ? "\"" + *text + "\"" : "-"; }

std::int64_t now_or_fail(Member& m) { return must(store::now_ms(m.store()), "clock"); }

}  // namespace

ThreeDevices::ThreeDevices(std::vector<std::string> relay_flags) {
  const std::string binary = relay_binary();
  // Checked before the start so that a missing or unbuilt binary is reported by its path.
  if (access(binary.c_str(), X_OK) != 0) fail("relay", binary + " is not an executable nolvane-relay");
  relay_ = std::make_unique<net::live::RelayProcess>(binary, relay_flags);
  if (relay_->address().empty()) fail("relay", "the relay did not print its address");
  server_ = relay_->address();
  // Each store keeps its files beside it, so each gets its own folder.
  for (const char* name : {"a1", "a2", "b1"}) fs::create_directories(dir_.path() / name);
  // The relay's address must be known by now, and a1_ must exist before a2_, which is made as a
  // further device of a1_'s person.
  a1_ = new_person_device(server_, dir_.path() / "a1", "a1", "ann@example.org", "ann.042", "desk-a1b2c3");
  a2_ = new_device(server_, dir_.path() / "a2", "a2", a1_, "laptop-d4e5f6");
  b1_ = new_person_device(server_, dir_.path() / "b1", "b1", "bob@example.org", "bob.042", "phone-a7b8c9");
}

ThreeDevices::~ThreeDevices() = default;

// Only a pass that fails as a whole throws; failures the pass merely notes stay in the report for
// the caller to inspect.
net::SyncReport ThreeDevices::pass(Member& m) {
  auto report = net::sync_pass(*m.client);
  if (!report) fail("the sync pass of " + m.identity, report.error().to_string());
  return std::move(*report);
}

void ThreeDevices::passes(const std::vector<Member*>& devices) {
  for (Member* m : devices) pass(*m);
}

// The condition is tested before each round and once more after the last, so rounds = 3 allows
// three rounds and four tests, and rounds = 0 only tests. Devices pass in the order given, so one
// later in the list can already see what an earlier one sent in the same round.
void ThreeDevices::pass_until(const std::vector<Member*>& devices, const std::function<bool()>& done,
                              std::string_view what, int rounds) {
  for (int round = 0; round < rounds; ++round) {
    if (done()) return;
    passes(devices);
  }
  if (!done()) fail("passes", fmt::format("{} did not happen in {} rounds", what, rounds));
}

// Keeps the same client object, unlike speak_through, which builds a new one.
void ThreeDevices::reconnect(Member& m) {
  m.client->drop_connection();
  must(m.client->connect(), "reconnect " + m.identity);
}

// Acts like a restart at another address: the store is taken out of the old client and handed to a
// new one, so only what the store holds carries over. The old client is emptied by into_store and
// destroyed by the assignment, so references to it must not be kept across this call.
void ThreeDevices::speak_through(Member& m, const std::string& address, net::ClientOptions options) {
  auto held = std::move(*m.client).into_store();
  auto client = net::RelayClient::create(std::move(held), address, options);
  if (!client) fail("relay client", client.error().to_string());
  m.client = std::make_unique<net::RelayClient>(std::move(*client));
  must(m.client->connect(), "connect " + m.identity);
}

void ThreeDevices::open_room(Member& owner, std::string_view room, std::string_view name) {
  Store& store = owner.store();
  // The group is created locally first, because the relay's open request needs the info this
  // returns.
  const Bytes info = must(rooms::create_room(store, room, name), "create the room");
  const records::RoleRecord opening{
      std::string(room), 0, "", records::RoleRecord::Ordinary{owner.person_id(), {}, {}}, owner.person_id(),
      now_or_fail(owner)};
  const records::SignedRoleRecord record = must(store::sign_role_record(store, opening), "sign the opening");
  json::Value signed_record;
  signed_record.set("record", record.record);
  signed_record.set("sig", record.sig);
  json::Value body;
  body.set("room", room);
  body.set("groupInfo", base64_encode(info));
  body.set("record", std::move(signed_record));
  ok_of(*owner.client, "open", std::move(body));
  // The room's first message carries its name.
  const records::MessageContent named{
      records::MessageContent::Room{records::new_message_id(), std::string(name), {}, {}}};
  // Queued only after the relay has accepted the room, then flushed at once, so the name is sent
  // before this returns.
  must(outbox::enqueue_message(store, room, named, now_or_fail(owner)), "queue the room's name");
  must(net::flush_and_confirm_room(*owner.client, room), "send the room's name");
}

std::vector<net::DirectoryDevice> ThreeDevices::devices_of(Member& by, std::string_view person) {
  const net::Answer answer =
      must(by.client->request("personDevices", net::person_devices_request(person)), "personDevices");
  net::StoreKnownPeople people(by.store());
  return must(net::resolve_person_for_room(people, person, answer), "the directory entry").second;
}

void ThreeDevices::add(Member& by, std::string_view room, const std::vector<const Member*>& devices) {
  std::vector<net::DirectoryDevice> wanted;
  // A set, so a person with several wanted devices is looked up once: a1 and a2 cost one request,
  // a1 and b1 two.
  std::set<std::string> people;
  for (const Member* m : devices) people.insert(m->person_id());
  for (const std::string& person : people) {
    for (net::DirectoryDevice& device : devices_of(by, person)) {
      const bool listed =
          std::ranges::any_of(devices, [&](const Member* m) { return m->identity == device.identity; });
      if (listed) wanted.push_back(std::move(device));
    }
  }
  // Catches a device the directory lacks, and also one passed twice: the same device listed twice
  // gives one match against a count of two.
  if (wanted.size() != devices.size()) fail("add", "the directory does not list every device asked for");
  must(net::add_devices(*by.client, room, wanted), "add_devices");
}

// Being listed in the store is not enough: the read position must have moved past 0, so the device
// has also read something from the room.
bool ThreeDevices::joined(Member& m, std::string_view room) {
  const std::vector<std::string> rooms = must(store::room_ids(m.store()), "room ids");
  if (std::ranges::find(rooms, room) == rooms.end()) return false;
  return must(store::next_seq(m.store(), room), "read position") > 0;
}

std::string ThreeDevices::post(Member& m, std::string_view room, std::string_view text,
                               std::optional<std::string> reply_to, std::vector<records::FileIn> files) {
  net::OutgoingPost post;
  post.id = records::new_message_id();
  post.text = std::string(text);
  post.reply_to = std::move(reply_to);
  post.files = std::move(files);
  // Goes through the client straight away, whereas queue only writes to the outbox and leaves
  // sending to a later pass or flush.
  std::string id = must(net::deliver_post(*m.client, room, post), "deliver_post");
  // Stores order messages by the relay's time, then by id: two in one
  // millisecond could stand in another order than they were posted.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return id;
}

std::string ThreeDevices::queue(Member& m, std::string_view room, records::MessageContent content) {
  std::string id = content.id();
  must(outbox::enqueue_message(m.store(), room, content, now_or_fail(m)), "queue " + id);
  // The pause lets the next queued message take a later time than this one.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return id;
}

// Gives one line per message in the store's order, then one per read mark. A plain message reads:
// m1 by p1: "hi" reply - first - and gains " deleted" or bracketed reactions where they apply.
std::vector<std::string> ThreeDevices::room_view(Member& m, std::string_view room) {
  std::vector<std::string> lines;
  for (const store::StoredMessage& row : must(store::room_messages(m.store(), room), "room messages")) {
    std::string line =
        fmt::format("{} by {}: \"{}\" reply {} first {}{}", row.id, row.author, row.text,
                    quoted(row.reply_to), quoted(row.first_text), row.deleted ? " deleted" : "");
    for (const store::ReactionRow& r : must(store::message_reactions(m.store(), row.id), "reactions")) {
      line += fmt::format(" [{} {}]", r.person, r.emoji);
    }
    lines.push_back(std::move(line));
  }
  // Sorted by person because SQL promises no order otherwise, and two stores with equal marks
  // could then give different views.
  auto marks = m.store().connection().query_all<std::string>(
      "SELECT person || ' saw ' || message_id FROM seen WHERE room = ?1 ORDER BY person", {room},
      [](const store::Row& r) { return r.text(0); });
  for (std::string& mark : must(std::move(marks), "read marks")) lines.push_back(std::move(mark));
  return lines;
}

// Returns an empty string when the devices agree. The first device is the reference for the
// others, and count includes deleted messages.
std::string ThreeDevices::differences(std::string_view room, const std::vector<Member*>& devices,
                                      std::size_t count) {
  std::string out;
  std::optional<std::vector<std::string>> first;
  for (Member* m : devices) {
    const std::vector<store::StoredMessage> rows = must(store::room_messages(m->store(), room), "messages");
    if (rows.size() != count) {
      out += fmt::format("{} holds {} messages, not {}\n", m->identity, rows.size(), count);
    }
    std::map<std::string, int> texts;
    for (const store::StoredMessage& row : rows) {
      // Deleted rows are skipped before counting. Testing for exactly 2 reports a repeated text
      // once, even if it appears three times.
      if (!row.deleted && ++texts[row.text] == 2) {
        out += fmt::format("{} holds \"{}\" twice\n", m->identity, row.text);
      }
    }
    std::vector<std::string> view = room_view(*m, room);
    if (!first) {
      first = std::move(view);
      continue;
    }
    if (view != *first) {
      out += fmt::format("{} differs from {}:\n", m->identity, devices.front()->identity);
      // Lines are paired by position, so one missing line shifts the rest: A, C against A, B, C
      // reports C against B, then (none) against C.
      for (std::size_t i = 0; i < std::max(view.size(), first->size()); ++i) {
        const std::string mine = i < view.size() ? view[i] : "(none)";
        const std::string theirs = i < first->size() ? (*first)[i] : "(none)";
        if (mine != theirs)
          out += fmt::format("  {}: {}\n  {}: {}\n", m->identity, mine, devices.front()->identity, theirs);
      }
    }
  }
  return out;
}

// Resets the second person's account to a fresh key using b1_'s session, then builds a new device
// that holds that key. b1_ itself is left as it was, so a test can still use it as the device from
// before the reset.
Member ThreeDevices::start_over_b(std::string_view device) {
  // An Ed25519 seed is 32 bytes.
  const crypto::Ed25519KeyPair key = crypto::ed25519_from_seed(crypto::random_bytes_or_throw(32, "random"));
  json::Value body;
  body.set("accountKey", hex_encode(key.public_key));
  auto http = net::HttpClient::make();
  if (!http) fail("http", http.error().to_string());
  auto answer = http->post(server_ + "/account/reset", json::write(body),
                           {{"nolvane-protocol", "1"},
                            {"authorization", "Bearer " + b1_.person.session},
                            {"content-type", "application/json"}});
  // No answer at all and an answer other than 200 are reported apart; the second includes the
  // relay's body.
  if (!answer) fail("POST /account/reset", answer.error().to_string());
  if (answer->status != 200) fail("POST /account/reset", std::to_string(answer->status) + " " + answer->body);
  const fs::path folder = dir_.path() / std::string(device);
  fs::create_directories(folder);
  Member m = member_with_store(server_, folder / "store.db", b1_.person, device, net::ClientOptions{}, &key);
  must(net::publish_device_http(*m.client, m.person.session), "publish " + m.identity);
  must(m.client->connect(), "connect " + m.identity);
  return m;
}

// Folder, address and device name are fixed, so this suits one call per fixture.
Member ThreeDevices::third_person() {
  fs::create_directories(dir_.path() / "c1");
  return new_person_device(server_, dir_.path() / "c1", "c1", "cat@example.org", "cat.042", "tablet-0f1e2d");
}

// Keeps "not confirmed" apart from "cannot tell". For [{"id":"r1","confirmed":false}], r1 gives
// false and r2 gives nullopt; text that is not a JSON array, or a confirmed that is not a boolean,
// gives nullopt too.
std::optional<bool> confirmed_in_rooms(std::string_view rooms_answer, std::string_view room) {
  auto rows = json::parse(rooms_answer);
  if (!rows || !rows->if_array()) return std::nullopt;
  for (const json::Value& row : *rows->if_array()) {
    const json::Value* id = row.find("id");
    const json::Value* confirmed = row.find("confirmed");
    if (id && id->if_string() && *id->if_string() == room && confirmed && confirmed->if_bool())
      return *confirmed->if_bool();
  }
  return std::nullopt;
}

}  // namespace nolvane::e2e

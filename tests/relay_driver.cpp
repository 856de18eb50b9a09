/*
 * Builds members with their own stores, connects them to a relay, and runs the steps of syncing a
 * room one at a time. A store is filled while it is a local value, then moved into the
 * RelayClient, and from then on it is reached through Member::store(). Rooms go from open_room
 * through add_to_room, which chains key packages, an outbox flush, a read back, the Welcome and
 * the join. Reading takes its position from the store on each pass, so steps can be mixed freely
 * between calls. Failures surface as std::runtime_error, so a test needs no checks between steps.
 */
#include "tests/relay_driver.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <utility>

#include "base/encoding.h"
#include "core/net/store_adapter.h"
#include "core/ops/directory.h"
#include "core/ops/posting.h"
#include "core/outbox/gaps.h"
#include "core/outbox/outbox.h"
#include "core/rooms/groups.h"
#include "core/rooms/welcome_join.h"
#include "core/store/account_key.h"
#include "core/store/db.h"
#include "core/store/helpers.h"
#include "core/store/identity.h"
#include "core/store/outbox.h"
#include "core/store/people.h"
#include "core/store/roles.h"
#include "core/store/settings.h"
#include "core/store/sync_position.h"
#include "core/sync/flush.h"
#include "core/sync/member_steps.h"
#include "mls/group_store.h"
#include "mls/key_packages.h"

namespace nolvane::e2e {
namespace {

using namespace core;

// Being [[noreturn]] lets callers such as wait_for_welcome end in fail() without a return value,
// and lets code after a failed check dereference the result.
[[noreturn]] void fail(std::string_view step, std::string_view why) {
  throw std::runtime_error(std::string(step) + ": " + std::string(why));
}

// Takes the result by value and moves the content out, so move-only values such as Store pass
// through. The step name becomes the prefix of the exception text: step "join" and message "x"
// give "join: x".
template <typename T>
T must(expected<T, store::StoreError> got, std::string_view step) {
  if (!got) fail(step, got.error().message());
  return std::move(*got);
}
inline void must(expected<void, store::StoreError> got, std::string_view step) {
  if (!got) fail(step, got.error().message());
}

// A store under `dir` holding `account` as its account key and `identity`.
Store new_store(const std::filesystem::path& dir, std::string_view name,
                const crypto::Ed25519KeyPair& account, std::string_view identity) {
  // member_with_store passes the same 32 key bytes; change both together if a test is to open
  // one's file with the other.
  Store store =
      must(Store::open(dir / (std::string(name) + ".db"), Bytes(32, 0x42), false), "open the store");
  const crypto::SecretBytes pair = store::write_account_key(account);
  must(store::adopt_account_key(store, pair.view()), "adopt the account key");
  must(store::set_identity(store, identity), "make the identity");
  return store;
}

// Takes the store over for good. Whatever has to be read from it as a local value, such as the
// signature key or the vouch, must be read before this call.
std::unique_ptr<RelayClient> connected(const std::string& server, Store store,
                                       net::ClientOptions options = {}) {
  auto client = RelayClient::create(net::client_store_of(std::move(store)), server, options);
  if (!client) fail("relay client", client.error().to_string());
  // The client moves to the heap before it connects, so its address stays the same when the Member
  // that owns it is moved.
  auto made = std::make_unique<RelayClient>(std::move(*client));
  if (auto connect = made->connect(); !connect) fail("connect", connect.error().to_string());
  return made;
}

// Reads the key pair back out of the store instead of using a copy held in memory, so what
// new_agent signs with is the key the store really adopted.
crypto::Ed25519KeyPair account_of(const Store& store) {
  auto pair = store::parse_account_key(must(store::account_key_pair(store), "account key"));
  if (!pair) fail("account key", pair.error());
  return std::move(*pair);
}

}  // namespace

// An empty variable counts as unset: NOLVANE_RELAY_BIN="" still gives the path compiled in as
// NOLVANE_RELAY_BINARY.
std::string relay_binary() {
  const char* binary = std::getenv("NOLVANE_RELAY_BIN");
  if (binary == nullptr || *binary == '\0') binary = NOLVANE_RELAY_BINARY;
  return binary;
}

// Needs a member whose client is set, because the store lives behind it. The reference must not be
// kept beyond the life of that client.
Store& Member::store() {
  auto s = net::store_of(*client, "the end-to-end driver");
  if (!s) fail("store", s.error().to_string());
  return **s;
}

// Two things can go wrong and both throw under the name of the request: the request itself fails,
// or an answer arrives that has no ok payload.
json::Value ok_of(RelayClient& client, std::string_view op, json::Value body) {
  auto answer = client.request(op, std::move(body));
  if (!answer) fail(op, answer.error().to_string());
  auto ok = answer->ok_payload();
  if (!ok) fail(op, ok.error().to_string());
  return std::move(*ok);
}

namespace {

// Makes the store of `member`'s identity, publishes the device with the
// person's session, and connects it.
Member publish_new_device(const std::string& server, const std::filesystem::path& dir, std::string_view name,
                          Member member) {
  // The key and the vouch are taken from the store here, while it is still a local value; the last
  // step hands it to the client.
  Store store = new_store(dir, name, member.person.account, member.identity);
  const Bytes key = must(store::own_identity(store), "identity")->signature_key;
  const Bytes vouch = must(store::vouch_for_device(store, key), "vouch");
  json::Value body;
  body.set("identity", member.identity);
  body.set("signatureKey", hex_encode(key));
  body.set("vouch", hex_encode(vouch));
  // A separate HTTP client does the publishing because member.client does not exist until the end
  // of this function. The person's session goes along as the bearer token.
  auto http = net::HttpClient::make();
  if (!http) fail("http", http.error().to_string());
  auto answer = http->post(server + "/devices", json::write(body),
                           {{"nolvane-protocol", "1"},
                            {"authorization", "Bearer " + member.person.session},
                            {"content-type", "application/json"}});
  if (!answer) fail("POST /devices", answer.error().to_string());
  // Only 200 passes. Another success status such as 201 would throw too, with the status and body
  // in the text.
  if (answer->status != 200) fail("POST /devices", std::to_string(answer->status) + " " + answer->body);
  member.client = connected(server, std::move(store));
  return member;
}

}  // namespace

Member new_person_device(const std::string& server, const std::filesystem::path& dir, std::string_view name,
                         std::string_view email, std::string_view nickname, std::string_view device) {
  Member member;
  member.person = net::live::sign_up(server, std::string(email), std::string(nickname));
  // The person's id comes from the sign-up, so the identity can only be built after it: person
  // "p1" and device "phone" give "p1/phone".
  member.identity = member.person.person + "/" + std::string(device);
  return publish_new_device(server, dir, name, std::move(member));
}

// Unlike a device, an agent is published over the owner's own client, so the owner must already be
// connected. The agent's store holds a copy of the owner's account key, and the vouch is signed
// with that.
Member new_agent(const std::string& server, const std::filesystem::path& dir, std::string_view name,
                 Member& owner, std::string_view agent, std::string_view device, net::ClientOptions options) {
  Member member;
  member.person.person = owner.person.person;
  member.person.session = owner.person.session;
  member.person.account = owner.person.account.copy();
  // Person "p1", agent "bot" and device "laptop" give "p1/agent.bot.laptop".
  member.identity = owner.person.person + "/agent." + std::string(agent) + "." + std::string(device);
  Store store = new_store(dir, name, member.person.account, member.identity);
  const Bytes key = must(store::own_identity(store), "identity")->signature_key;
  auto vouch = net::sign_agent_vouch(account_of(store), member.identity, key);
  if (!vouch) fail("agent vouch", vouch.error());
  json::Value body;
  body.set("identity", member.identity);
  body.set("signatureKey", hex_encode(key));
  body.set("vouch", hex_encode(*vouch));
  // Published before the agent's own client is made, so a refusal throws here and the agent never
  // connects.
  ok_of(*owner.client, "publishDevice", std::move(body));
  member.client = connected(server, std::move(store), options);
  return member;
}

// A count of zero or less publishes nothing, though the signer is still read and can throw.
void publish_key_packages(Member& member, int count) {
  Store& store = member.store();
  const auto own = must(rooms::own_signer(store), "signer");
  for (int i = 0; i < count; ++i) {
    const std::int64_t now = must(store::now_ms(store), "clock");
    // The package is made against this member's MLS storage and only its encoded message goes to
    // the relay. A Welcome built on it can therefore be joined only with the store that made it.
    auto bundle = mls::new_key_package(store.mls().storage(), own.signer, own.credential, false, now);
    if (!bundle) fail("key package", bundle.error().text);
    json::Value body;
    body.set("bytes", base64_encode(mls::key_package_message(bundle->key_package)));
    ok_of(*member.client, "publishKeyPackage", std::move(body));
  }
}

Bytes take_key_package(Member& by, std::string_view identity) {
  json::Value body;
  body.set("identity", identity);
  const json::Value ok = ok_of(*by.client, "takeKeyPackage", std::move(body));
  auto bytes = net::answer_base64(ok, "bytes");
  if (!bytes) fail("takeKeyPackage", bytes.error().to_string());
  return std::move(*bytes);
}

void open_room(Member& owner, std::string_view room, const store::RoomRoles& roles) {
  Store& store = owner.store();
  store::Connection& conn = store.connection();
  // Declared outside the block because the group info is made inside the transaction but sent
  // after the commit.
  Bytes info;
  {
    // The group, the room row, the read position and the roles are committed together before the
    // relay hears of the room. If the "open" request then throws, the local room stays in the
    // store.
    auto tx = must(store::Transaction::begin(conn), "begin");
    info = must(rooms::create_room_group(store, room), "create the group");
    must(conn.execute("INSERT INTO rooms (id, name) VALUES (?1, ?2)", {room, room}), "room row");
    // Place 0 makes the first read_room start at the very beginning of the room.
    must(conn.execute("INSERT INTO room_sync (room, next_seq) VALUES (?1, 0)", {room}), "read position");
    must(store::put_room_roles(store, room, roles, 0, std::nullopt), "roles");
    must(tx.commit(), "commit");
  }
  json::Value body;
  body.set("room", room);
  body.set("groupInfo", base64_encode(info));
  body.set("record",
           net::live::opening_record(std::string(room), owner.person, must(store::now_ms(store), "clock")));
  ok_of(*owner.client, "open", std::move(body));
}

// Searches the events already queued before waiting, so a notice that came during an earlier
// request is found at once. With nothing arriving, 50 rounds of 200 ms give up after about 10
// seconds; each incoming item also uses up a round, so a busy connection can end the wait sooner.
net::event::Welcome wait_for_welcome(Member& member, std::string_view room) {
  for (int round = 0; round < 50; ++round) {
    for (const auto& event : member.client->events()) {
      if (const auto* welcome = std::get_if<net::event::Welcome>(&event); welcome && welcome->room == room) {
        // Copied, not taken out of the queue, unlike in wait_for_settings_notice. A later call for
        // the same room can find this same notice again.
        return *welcome;
      }
    }
    RelayClient::Next next = member.client->next_incoming(std::chrono::milliseconds(200));
    // When the wait yields something other than an incoming item, the round just ends and the
    // queue is searched again.
    if (auto* item = std::get_if<net::Incoming>(&next)) member.client->handle_notice(std::move(*item));
  }
  fail("welcome", "no Welcome came for " + std::string(room));
}

void join_from_welcome(Member& member, const net::event::Welcome& welcome, const store::RoomRoles& roles,
                       const Member& owner) {
  json::Value body;
  body.set("room", welcome.room);
  body.set("seq", welcome.seq);
  const json::Value ok = ok_of(*member.client, "keyChange", std::move(body));
  auto change = net::answer_base64(ok, "bytes");
  if (!change) fail("keyChange", change.error().to_string());
  Store& store = member.store();
  // The joiner's position is set just past the change that added it: a Welcome with seq 7 passes
  // 8. The callback accepts whatever it is asked about.
  must(rooms::join_room_from_welcome(store, welcome.room, welcome.room, welcome.bytes,
                                     static_cast<std::int64_t>(welcome.seq) + 1, *change,
                                     [](std::string_view, BytesView, bool) { return true; }),
       "join");
  must(store::put_room_roles(store, welcome.room, roles, 0, std::nullopt), "roles");
  must(store::remember_person(store, owner.person.person, owner.person.account.public_key, std::nullopt),
       "owner's account key");
  // Sent last, once the join, the roles and the owner's key are stored. A throw in an earlier step
  // leaves the Welcome unacknowledged at the relay.
  json::Value taken;
  taken.set("welcome", welcome.welcome);
  ok_of(*member.client, "welcomeTaken", std::move(taken));
}

// The taken rows are worked out by difference, not reported by the flush. If a, b and c waited
// before, b still waits after and c is in failed_posts, then taken is just a.
Flushed flush_outbox(Member& member, std::string_view room) {
  auto waiting = [&] {
    std::vector<std::string> ids;
    for (const auto& row : must(outbox::pending_outbox(member.store(), room), "pending outbox"))
      ids.push_back(row.local_id);
    return ids;
  };
  const std::vector<std::string> before = waiting();
  Flushed flushed;
  if (auto flush = net::flush_room_outbox(*member.client, room, flushed.report); !flush)
    fail("flush", flush.error().to_string());
  const std::vector<std::string> after = waiting();
  const net::SyncReport& report = flushed.report;
  // Walking the earlier list keeps its order and leaves out rows that were queued while the flush
  // ran.
  for (const std::string& id : before) {
    if (std::ranges::find(after, id) == after.end() &&
        std::ranges::find(report.failed_posts, id) == report.failed_posts.end() &&
        std::ranges::find(report.dropped_changes, id) == report.dropped_changes.end()) {
      flushed.taken.push_back(id);
    }
  }
  return flushed;
}

Bytes send_and_lose_answer(Member& member, std::string_view room, std::string_view local_id) {
  // The vector has to live to the end of the function: row is an iterator into it, and its bytes
  // are returned after the send.
  const auto rows = must(outbox::pending_outbox(member.store(), room), "pending outbox");
  const auto row = std::ranges::find(rows, local_id, &outbox::OutboxItem::local_id);
  if (row == rows.end()) fail("send", std::string(local_id) + " does not wait");
  // Marked before the send, so the store already says "sent" whatever happens next. Nothing here
  // records the relay's answer afterwards, which is the state a later flush then has to deal with.
  must(store::mark_sent_unanswered(member.store(), row->local_id), "mark the row sent");
  // Only a successful answer is dropped. A send that fails still throws, so the returned bytes are
  // ones the relay answered.
  if (auto sent = net::send_room_entry(*member.client, room, row->bytes, row->file_refs, row->room_change);
      !sent) {
    fail("send", sent.error().to_string());
  }
  return row->bytes;
}

int send_welcomes(Member& member) {
  net::SyncReport report;
  if (auto sent = net::send_welcome(*member.client, report); !sent) fail("welcome", sent.error().to_string());
  return static_cast<int>(report.welcomes_sent);
}

// The order is fixed: the joiner's package must be on the relay before the owner can take it, and
// the change must be accepted and read back before there is a Welcome to send.
void add_to_room(Member& owner, Member& joiner, std::string_view room, std::string_view change_id,
                 const store::RoomRoles& roles) {
  publish_key_packages(joiner, 1);
  const Bytes package = take_key_package(owner, joiner.identity);
  const std::int64_t now = must(store::now_ms(owner.store()), "now");
  if (auto sealed = outbox::enqueue_change(owner.store(), room, change_id, {package}, {}, now); !sealed)
    fail("enqueue the add", sealed.error().message());
  // Demands that this change is the only row taken. If another waiting row of the room goes out in
  // the same flush, the comparison fails and this throws, so flush the room's outbox beforehand.
  if (flush_outbox(owner, room).taken != std::vector<std::string>{std::string(change_id)})
    fail("flush the add", "the change was not taken");
  // Applying the owner's own change is what queues the Welcome, so skipping this read would leave
  // send_welcomes with nothing to send.
  read_room(owner, room);
  // The count covers the member's whole queue, so a Welcome left over from an earlier step makes
  // it 2 and throws.
  if (send_welcomes(owner) != 1) fail("send the Welcome", "not exactly one Welcome was sent");
  join_from_welcome(joiner, wait_for_welcome(joiner, room), roles, owner);
}

Reading read_room(Member& member, std::string_view room) {
  Reading reading;
  for (;;) {
    // Asked of the store on each pass instead of being counted here, because applying the entries
    // moves it, and may move it by less than a full page.
    const std::uint64_t from = must(store::next_seq(member.store(), room), "read position");
    Page page = read_page(member, room, static_cast<std::int64_t>(from));
    // Changes from pages applied before the away answer stay in the result, so a caller may get
    // both.
    if (page.away) {
      reading.away = std::move(page.away);
      return reading;
    }
    auto changes = outbox::apply_room_entries(member.store(), room, page.entries,
                                              [](std::string_view, BytesView, bool) { return true; });
    if (!changes) fail("apply entries", changes.error().message());
    for (auto& change : *changes) reading.changes.push_back(std::move(change));
    // A page the entry application stopped in reads on at the same place.
    const std::uint64_t next = must(store::next_seq(member.store(), room), "read position");
    // For a page with places 5 to 9, a next place of 10 means it was fully applied and reading
    // goes on. If applying stopped at 7, then 7 <= 9 ends the loop, which would otherwise fetch
    // the same page forever. The empty check has to come before back().
    if (!page.more || page.entries.empty() || next <= page.entries.back().seq) return reading;
  }
}

std::vector<std::string> settle_away(Member& member, std::string_view room, const json::Value& away,
                                     std::int64_t now) {
  // The two places are required and throw when missing or not unsigned, while the epoch and group
  // below may be absent.
  auto place = [&](std::string_view key) {
    const json::Value* value = away.find(key);
    if (value == nullptr || !value->if_unsigned()) fail("away", "no " + std::string(key));
    return *value->if_unsigned();
  };
  // The epoch arrives as text and must be a number from end to end: "12" gives 12, while "12x", an
  // empty string or a value too large for 64 bits leaves it unset.
  std::optional<std::uint64_t> epoch;
  if (const json::Value* text = away.find("keptFromEpoch"); text && text->if_string()) {
    const std::string& digits = *text->if_string();
    std::uint64_t number = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (error == std::errc() && end == digits.data() + digits.size() && !digits.empty()) epoch = number;
  }
  std::optional<Bytes> group;
  if (const json::Value* text = away.find("keptFromGroup"); text && text->if_string()) {
    group = hex_decode(*text->if_string());
  }
  // Either one missing leaves the relay's state unknown: the room is to be rejoined.
  if (!group) epoch.reset();
  auto newcomers = outbox::settle_skipped_range(member.store(), room, place("missedFrom"), place("keptFrom"),
                                                epoch, group, now);
  if (!newcomers) fail("settle the away answer", newcomers.error().message());
  return std::move(*newcomers);
}

Page read_page(Member& member, std::string_view room, std::int64_t from) {
  json::Value body;
  body.set("room", room);
  body.set("from", from);
  const json::Value ok = ok_of(*member.client, "read", std::move(body));
  Page page;
  // An away answer is returned before the entries are looked at, so such a page has no entries and
  // more is false.
  if (const json::Value* away = ok.find("away")) {
    page.away = *away;
    return page;
  }
  const json::Value* entries = ok.find("entries");
  if (entries == nullptr || entries->if_array() == nullptr) fail("read", "no entries");
  // The callback returns an empty expected, which means success, so it never turns down what it is
  // asked to check.
  auto read = net::read_entries(*entries->if_array(), room,
                                [](std::string_view) -> expected<void, std::string> { return {}; });
  if (!read) fail("read", read.error().to_string());
  page.entries = std::move(*read);
  const json::Value* more = ok.find("more");
  // A missing or non-boolean "more" counts as false and ends the reading, whereas read_settings
  // throws for the same thing.
  page.more = more && more->if_bool() && *more->if_bool();
  return page;
}

// ---- A person's other device and synced settings ----

Member new_device(const std::string& server, const std::filesystem::path& dir, std::string_view name,
                  const Member& owner, std::string_view device) {
  // No sign-up happens: the id, the session and a copy of the account key come from the owner. The
  // owner's client is not used, so the owner need not be connected.
  Member member;
  member.person.person = owner.person.person;
  member.person.session = owner.person.session;
  member.person.account = owner.person.account.copy();
  member.identity = owner.person.person + "/" + std::string(device);
  return publish_new_device(server, dir, name, std::move(member));
}

namespace {

// The relay numbers settings from 1 up; the store keeps places as i64.
std::int64_t version_of(const json::Value& object, std::string_view step) {
  auto version = net::answer_whole_number(object, "version");
  if (!version) fail(step, version.error().to_string());
  // Checked before the cast, since a larger value would come out negative. 9223372036854775807
  // still passes and one more throws.
  if (*version > static_cast<std::uint64_t>(INT64_MAX)) fail(step, "a version beyond 63 bits");
  return static_cast<std::int64_t>(*version);
}

}  // namespace

// The store writes the setting first and returns the bytes to send. If the request throws, the
// setting is already stored locally but the settings place has not moved.
std::int64_t put_synced_setting(Member& member, std::string_view name, const json::Value& value) {
  const Bytes sealed = must(store::put_setting(member.store(), name, value), "put the setting");
  json::Value body;
  body.set("name", name);
  body.set("body", base64_encode(sealed));
  const std::int64_t version = version_of(ok_of(*member.client, "putSetting", std::move(body)), "putSetting");
  must(store::advance_settings_sync(member.store(), version), "advance the settings place");
  return version;
}

// Fetches a single page. To read on while more is true, call again with the version of the last
// setting received.
SettingsPage read_settings(Member& member, std::int64_t after) {
  json::Value body;
  body.set("after", after);
  const json::Value ok = ok_of(*member.client, "settings", std::move(body));
  const json::Value* listed = ok.find("settings");
  if (listed == nullptr || listed->if_array() == nullptr)
    fail("settings", "a settings answer has no settings");
  const json::Value* more = ok.find("more");
  if (more == nullptr || !more->if_bool()) fail("settings", "a settings answer has no more");
  SettingsPage page;
  page.more = *more->if_bool();
  for (const json::Value& item : *listed->if_array()) {
    auto name = net::answer_text(item, "name");
    if (!name) fail("settings", name.error().to_string());
    auto sealed = net::answer_base64(item, "body");
    if (!sealed) fail("settings", sealed.error().to_string());
    page.settings.push_back({std::move(*name), std::move(*sealed), version_of(item, "settings")});
  }
  return page;
}

// Searches and waits like wait_for_welcome, with the same limit of 50 rounds of up to 200 ms, but
// consumes the notice it returns. Two notices therefore need two calls, and they come out in queue
// order.
std::int64_t wait_for_settings_notice(Member& member) {
  for (int round = 0; round < 50; ++round) {
    net::EventQueue& events = member.client->events();
    for (auto it = events.begin(); it != events.end(); ++it) {
      if (const auto* settings = std::get_if<net::event::Settings>(&*it)) {
        // Copied out because settings points into the queued event, which the erase below
        // destroys.
        const std::uint64_t version = settings->version;
        if (version > static_cast<std::uint64_t>(INT64_MAX))
          fail("settings notice", "a version beyond 63 bits");
        // Taken, so that the next wait looks at a later notice.
        events.erase(it);
        return static_cast<std::int64_t>(version);
      }
    }
    RelayClient::Next next = member.client->next_incoming(std::chrono::milliseconds(200));
    if (auto* item = std::get_if<net::Incoming>(&next)) member.client->handle_notice(std::move(*item));
  }
  fail("settings notice", "no settings notice came");
}

}  // namespace nolvane::e2e

// ---- Role chains and queued Welcomes ----
namespace nolvane::e2e {

void take_role_chain(Member& member, std::string_view room, const std::vector<const Member*>& people) {
  Store& store = member.store();
  for (const Member* person : people) {
    auto pinned = store::person_account_key(store, person->person.person);
    if (!pinned) throw std::runtime_error("pinned key: " + pinned.error().message());
    // The outer check is for a store failure, this one for a key already held. A person who is
    // already pinned keeps that key, even if the Member passed in carries a different one.
    if (*pinned) continue;
    auto remembered =
        store::remember_person(store, person->person.person, person->person.account.public_key, std::nullopt);
    if (!remembered) throw std::runtime_error("pin the account key: " + remembered.error().message());
  }
  auto from = store::next_seq(store, room);
  if (!from) throw std::runtime_error("read position: " + from.error().message());
  json::Value body;
  body.set("room", room);
  body.set("from", *from);
  // Only the role chain of this answer is used. Its entries are not applied and the read position
  // stays put, so a following read_room starts from the same place. An answer without "rolesChain"
  // throws.
  const json::Value ok = ok_of(*member.client, "read", std::move(body));
  const json::Value* chain = ok.find("rolesChain");
  if (chain == nullptr || chain->if_array() == nullptr) throw std::runtime_error("read: no rolesChain");
  auto records = core::net::read_roles_chain(
      *chain->if_array(), room, [](std::string_view) -> expected<void, std::string> { return {}; });
  if (!records) throw std::runtime_error("rolesChain: " + records.error().to_string());
  auto added = store::add_role_records(store, room, *records, static_cast<std::int64_t>(*from));
  if (!added) throw std::runtime_error("store the role chain: " + added.error().message());
}

std::int64_t queue_welcome(Member& member, std::string_view room, std::int64_t seq, std::string_view to,
                           const Bytes& bytes) {
  store::Connection& conn = member.store().connection();
  auto inserted = conn.execute("INSERT INTO welcomes (room, seq, to_identity, bytes) VALUES (?1, ?2, ?3, ?4)",
                               {room, seq, to, bytes});
  if (!inserted) throw std::runtime_error("queue a Welcome: " + inserted.error().message());
  // Valid only straight after the insert: another insert on this connection would replace the
  // value.
  return conn.last_insert_rowid();
}

Member member_with_store(const std::string& server, const std::filesystem::path& store_path,
                         const core::net::live::Person& person, std::string_view device,
                         core::net::ClientOptions options, const crypto::Ed25519KeyPair* account) {
  Member m;
  m.person.person = person.person;
  m.person.session = person.session;
  // A given account takes the place of the person's own, in the Member as well as in the store.
  // The two then agree with each other but may differ from the account the person signed up with.
  m.person.account = (account ? *account : person.account).copy();
  m.identity = person.person + "/" + std::string(device);
  auto store = Store::open(store_path, Bytes(32, 0x42), false);
  if (!store) throw std::runtime_error(store.error().message());
  const crypto::SecretBytes pair = core::store::write_account_key(m.person.account);
  if (!core::store::adopt_account_key(*store, pair.view())) throw std::runtime_error("adopt the account key");
  if (!core::store::set_identity(*store, m.identity)) throw std::runtime_error("make the identity");
  // Unlike connected(), this stops short of connect(), so the caller decides when to connect, or
  // whether to at all.
  auto client = RelayClient::create(core::net::client_store_of(std::move(*store)), server, options);
  if (!client) throw std::runtime_error(client.error().to_string());
  m.client = std::make_unique<RelayClient>(std::move(*client));
  return m;
}

// The condition is tested at least once, and once more after each 20 ms sleep before the deadline
// is looked at, so one that comes true during the last sleep still counts. The limit is only
// checked between calls, so a slow done() can stretch the wait past 60 seconds.
bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace nolvane::e2e

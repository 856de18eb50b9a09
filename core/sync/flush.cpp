#include "core/sync/flush.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/encoding.h"
#include "base/json.h"
#include "core/net/clock.h"
#include "core/net/entries.h"
#include "core/net/own_identity.h"
#include "core/net/read_answer.h"
#include "core/net/store_adapter.h"
#include "core/ops/add_members.h"
#include "core/ops/identity_lookup.h"
#include "core/ops/key_package_check.h"
#include "core/ops/key_resets.h"
#include "core/ops/lookups.h"
#include "core/ops/posting.h"
#include "core/ops/remove_leave.h"
#include "core/ops/room_files.h"
#include "core/ops/welcome_joins.h"
#include "core/outbox/apply_entries.h"
#include "core/outbox/gaps.h"
#include "core/outbox/outbox.h"
#include "core/rooms/repairs.h"
#include "core/store/key_changes.h"
#include "core/store/outbox.h"
#include "core/store/repairs.h"
#include "core/store/role_chain.h"
#include "core/store/roles.h"
#include "core/store/rooms.h"
#include "core/store/sync_position.h"
#include "core/sync/member_steps.h"
#include "core/sync/repair_read.h"
#include "proto/identity.h"

namespace nolvane::core::net {
namespace {

void note_failure(SyncReport& report, const std::string& local_id, std::string reason) {
  report.failed_posts.push_back(local_id);
  report.post_failures.emplace_back(local_id, std::move(reason));
}

// A row failed because its room is gone: the flush ends with the reason.
unexpected<NetError> gone_row(SyncReport& report, const std::string& local_id, const std::string& reason) {
  note_failure(report, local_id, reason);
  return unexpected(NetError::refused(reason));
}

// What a row's recorded answer leaves to do.
enum class RowNext {
  kDone,    // settled, held or failed: the flush goes on with the next row
  kStop,    // the room is held back now: the flush stops quietly
  kResend,  // it met Behind and the room has been read: seal it again and send
};

// Records one answer to a send of `local_id` and acts on it as the flush
// does: Behind reads the room first.
expected<RowNext, NetError> settle_row_answer(RelayClient& client, store::Store& store, std::string_view room,
                                              const std::string& local_id, const outbox::SendOutcome& outcome,
                                              SyncReport& report) {
  // Recorded before anything else is asked, so a later failure keeps it.
  auto recorded = outbox::record_post_answer(store, room, local_id, outcome);
  if (!recorded && recorded.error().kind() == store::StoreError::Kind::Refused) {
    // The row failed while its answer was on the way: its room was marked gone.
    NV_TRY(const store::RoomState state, from_store(store::room_state(store, room)));
    if (state.gone()) return gone_row(report, local_id, *state.gone_reason());
  }
  NV_TRY(outbox::OutboxSettlement settled, from_store(std::move(recorded)));
  if (std::holds_alternative<outbox::settlement::Settled>(settled)) return RowNext::kDone;
  if (const auto* held = std::get_if<outbox::settlement::HeldUntil>(&settled)) {
    report.note_posting_wait(room, held->at);
    return RowNext::kDone;
  }
  if (const auto* rejected = std::get_if<outbox::settlement::Rejected>(&settled)) {
    // A refused post is referred to by nothing: its kept copies go.
    forget_message_kept_files(store, room, local_id);
    note_failure(report, local_id, rejected->reason);
    return RowNext::kDone;
  }
  NV_TRY_VOID(read_and_repair_room(client, room, report));
  NV_TRY(const store::RoomState held, from_store(store::room_state(store, room)));
  if (std::holds_alternative<outbox::settlement::ChangeDropped>(settled)) {
    report.dropped_changes.push_back(local_id);
    return held.held_back() ? RowNext::kStop : RowNext::kDone;
  }
  // A message met Behind and the room has been read.
  if (held.held_back()) return RowNext::kStop;
  if (const std::optional<std::string> gone = held.gone_reason()) {
    // Marking the room gone has failed the row with this reason already,
    // unless the room was gone before (the refusal of a failed row).
    auto failed = outbox::record_post_answer(store, room, local_id, outbox::outcome::Rejected{*gone});
    if (!failed && failed.error().kind() != store::StoreError::Kind::Refused) {
      return unexpected(NetError::store(std::move(failed.error())));
    }
    return gone_row(report, local_id, *gone);
  }
  return RowNext::kResend;
}

// Sends one row until its answer settles it, at most kSendsPerRow times.
// True when the flush is to stop quietly (the room is held back now).
expected<bool, NetError> send_row(RelayClient& client, store::Store& store, std::string_view room,
                                  const outbox::OutboxItem& row, SyncReport& report) {
  Bytes bytes = row.bytes;
  for (int sends = 1;; ++sends) {
    // Marked before the request: whatever cuts the answer off, a lost
    // connection or the end of the process, the next flush reads first.
    NV_TRY_VOID(from_store(store::mark_sent_unanswered(store, row.local_id)));
    NV_TRY(outbox::SendOutcome outcome, send_room_entry(client, room, bytes, row.file_refs, row.room_change));
    NV_TRY(const RowNext next, settle_row_answer(client, store, room, row.local_id, outcome, report));
    if (next != RowNext::kResend) return next == RowNext::kStop;
    if (sends == kSendsPerRow) return false;  // waits for the next cycle
    NV_TRY(bytes, from_store(outbox::reseal_outbox_message(store, room, row.local_id)));
  }
}

// The answer of the room's parked send, once it is here (always, when
// `wait`); the send is forgotten then, answered or not. A row that no
// longer waits with its mark was settled meanwhile by a read of its entry.
// A failed wait leaves the mark, so the next flush reads first.
expected<std::optional<RowNext>, NetError> take_parked_answer(RelayClient& client, store::Store& store,
                                                              std::string_view room, bool wait,
                                                              SyncReport& report) {
  const auto found = client.parked_sends.find(room);
  const RelayClient::ParkedSend send = found->second;
  expected<std::optional<Answer>, NetError> answer = std::optional<Answer>();
  if (wait) {
    auto waited = client.wait_parked(send.request);
    if (waited) {
      answer = std::optional<Answer>(std::move(*waited));
    } else {
      answer = unexpected(std::move(waited.error()));
    }
  } else {
    answer = client.parked_answer(send.request);
  }
  if (answer && !*answer) return std::optional<RowNext>();
  if (const auto left = client.parked_sends.find(room); left != client.parked_sends.end())
    client.parked_sends.erase(left);
  if (!answer) return unexpected(std::move(answer.error()));
  NV_TRY(const std::vector<std::string> marked, from_store(store::sent_unanswered(store, room)));
  if (std::ranges::find(marked, send.local_id) == marked.end()) return std::optional(RowNext::kDone);
  NV_TRY(const outbox::SendOutcome outcome, read_send_answer(**answer, send.bytes));
  NV_TRY(const RowNext next, settle_row_answer(client, store, room, send.local_id, outcome, report));
  if (next == RowNext::kResend) {
    NV_TRY(auto resealed, from_store(outbox::reseal_outbox_message(store, room, send.local_id)));
    (void)resealed;
  }
  return std::optional(next);
}

}  // namespace

expected<void, NetError> flush_room_outbox(RelayClient& client, std::string_view room, SyncReport& report) {
  NV_TRY(store::Store * store, store_of(client, "the outbox flush"));
  // A send of the room on its way goes first: its answer is waited for
  // here, so that its row is not sent again and what follows keeps behind it.
  if (client.parked_sends.contains(room)) {
    NV_TRY(const std::optional<RowNext> next, take_parked_answer(client, *store, room, true, report));
    if (next == RowNext::kStop) return {};
  }
  // A send whose answer was not seen may have been placed: one read first
  // settles its row by the entry's bytes, so it is not posted twice. The
  // marks go before the read (a nested flush must not read again) and come
  // back when the read fails.
  NV_TRY(std::vector<std::string> unanswered, from_store(store::sent_unanswered(*store, room)));
  if (!unanswered.empty()) {
    NV_TRY_VOID(from_store(store::clear_sent_unanswered(*store, room)));
    if (auto read = read_and_repair_room(client, room, report); !read) {
      for (const std::string& local_id : unanswered) {
        NV_TRY_VOID(from_store(store::mark_sent_unanswered(*store, local_id)));
      }
      return read;
    }
  }
  NV_TRY(const store::RoomState start, from_store(store::room_state(*store, room)));
  if (start.held_back()) {
    report.must_rejoin = start.must_rejoin;
    report.repair_waiting = start.repair_waiting;
    return {};
  }
  NV_TRY_VOID(from_store(outbox::seal_released_rows(*store, room)));
  for (int cycle = 0; cycle < kFlushCycles; ++cycle) {
    NV_TRY(auto rows, from_store(outbox::pending_outbox(*store, room)));
    if (rows.empty()) return {};
    NV_TRY(std::int64_t now, now_ms(client.clock()));
    bool offered = false;
    for (const outbox::OutboxItem& row : rows) {
      if (row.waiting_until && *row.waiting_until > now) {
        report.note_posting_wait(room, *row.waiting_until);
        continue;
      }
      offered = true;
      // Such a message may have arrived all the same: the person decides
      // whether to send it again. Key changes never expire.
      if (!row.is_change && now - row.created_at > kAnswerWaitMs) {
        NV_TRY(auto ignored,
               from_store(outbox::record_post_answer(
                   *store, room, row.local_id, outbox::outcome::Rejected{std::string(kWaitedTooLong)})));
        (void)ignored;
        note_failure(report, row.local_id, std::string(kWaitedTooLong));
        continue;
      }
      NV_TRY(bool stop, send_row(client, *store, room, row, report));
      if (stop) return {};
    }
    if (!offered) return {};
  }
  // Rows answered in the last cycle may have settled: give up only when
  // some that are not held still wait.
  NV_TRY(auto rows, from_store(outbox::pending_outbox(*store, room)));
  NV_TRY(std::int64_t now, now_ms(client.clock()));
  for (const outbox::OutboxItem& row : rows) {
    if (!row.waiting_until || *row.waiting_until <= now) {
      return unexpected(
          NetError::unexpected(fmt::format("the outbox of {} does not settle; giving up", room)));
    }
  }
  return {};
}

namespace {

// Runs the member steps of one applied page. True when the room was left:
// reading stops there.
expected<bool, NetError> member_steps(RelayClient& client, store::Store& store, std::string_view room,
                                      const PageAnswer& page, SyncReport& report) {
  const std::vector<std::string>& removals = page.removals;
  NV_TRY(bool agent, own_identity_is_agent(store));
  bool removed = false;
  if (agent) {
    // An agent only follows its own removal.
    NV_TRY(store::OwnIdentity own, require_own_identity(store));
    removed = std::ranges::find(removals, own.identity) != removals.end();
  } else {
    NV_TRY_VOID(act_on_rejoin(client, room, page.rejoins, report));
    NV_TRY(removed, carry_removal(client, room, removals, report));
    if (!removed) {
      NV_TRY_VOID(readd_stranded_member(client, room, page.stranded, report));
    }
  }
  if (removed) {
    NV_TRY(std::int64_t now, now_ms(client.clock()));
    NV_TRY_VOID(from_store(store::mark_room_left(store, room, now)));
  }
  return removed;
}

// Another member's key change that took devices of someone else back in (a
// rejoin, a stranded member, a new key's devices): its sender, neither owner
// nor admin, cannot hand them the room's name, so an owner or admin owes it.
bool takes_devices_back(const outbox::RoomChange& change) {
  const auto* received = std::get_if<rooms::Received>(&change);
  const auto* key_change = received ? std::get_if<rooms::Received::KeyChange>(&received->value) : nullptr;
  return key_change != nullptr && key_change->added_for_others;
}

// Applies entries through the directory look-ups; the changes it gives are
// tallied into the report. True when the tally says reading stops.
expected<bool, NetError> apply_entries(RelayClient& client, store::Store& store, std::string_view room,
                                       const std::vector<RoomEntry>& entries, SyncReport& report) {
  std::vector<outbox::RoomChange> changes;
  NV_TRY_VOID(
      look_up_and_retry(client, [&](const rooms::SeenPairCheck& check) -> expected<void, store::StoreError> {
        NV_TRY(changes, outbox::apply_room_entries(store, room, entries, check));
        return {};
      }));
  if (std::ranges::any_of(changes, takes_devices_back)) client.rooms_owing_names.insert(std::string(room));
  return count_queued_events(report, changes);
}

// The place a refused key change left the room at, when that is the failure.
std::optional<std::uint64_t> stuck_place(const NetError& error) {
  const store::StoreError* cause = error.store_error();
  if (cause == nullptr || cause->kind() != store::StoreError::Kind::Stuck || cause->seq() < 0)
    return std::nullopt;
  return static_cast<std::uint64_t>(cause->seq());
}

bool repairs(const RoomEntry& entry, std::uint64_t place) { return entry.repair && *entry.repair == place; }

// The key packages of everyone the room held just before the refused change
// at `at`, this device aside. A device whose key is not vouched for here, or
// whose package does not sign with that key, is left out: a repair must not
// let the relay slip in a device of its choosing.
expected<std::vector<Bytes>, NetError> repair_key_packages(RelayClient& client, store::Store& store,
                                                           std::string_view room, std::uint64_t at,
                                                           std::string_view own) {
  NV_TRY(store::RepairSecretInfo saved,
         from_store(store::repair_secret_info(store, room, static_cast<std::int64_t>(at))));
  NV_TRY(std::int64_t now, now_ms(client.clock()));
  std::vector<Bytes> packages;
  for (const std::string& identity : saved.members) {
    if (identity == own) continue;
    if (!client.vouched_keys.contains(identity)) {
      NV_TRY(std::optional<std::string> not_confirmed, look_up_rejoin_identity(client, identity));
      if (not_confirmed) continue;
    }
    auto known = client.vouched_keys.find(identity);
    if (known == client.vouched_keys.end()) continue;
    auto package = take_key_package(client, identity);
    if (!package) {
      if (package.error().kind() == NetError::Kind::Refused) continue;
      return unexpected(std::move(package.error()));
    }
    if (!check_key_package(*package, identity, known->second.key, now)) continue;
    packages.push_back(std::move(*package));
  }
  return packages;
}

std::string skipped_text(std::uint64_t from, std::uint64_t to) {
  return fmt::format("the room skipped from place {} to {}; ask again from {}", from, to, from);
}

// The room is stuck at `stuck`; `gathered` holds the entries read from the
// room's next place on. Reads on for a repair of that place and applies it,
// or (a device's client) makes this device's own repair. True when reading
// stops.
expected<bool, NetError> repair_room(RelayClient& client, store::Store& store, std::string_view room,
                                     std::uint64_t stuck, std::vector<RoomEntry> gathered, bool agent,
                                     SyncReport& report) {
  // The next entry to ask for: after the last one read, never before the stuck place's successor.
  auto next_place = [&] {
    return gathered.empty() ? stuck + 1 : std::max(gathered.back().seq + 1, stuck + 1);
  };
  auto read_on = [&]() -> expected<void, NetError> {
    NV_TRY(std::vector<RoomEntry> more, read_room_for_repair(client, room, next_place(), stuck));
    for (RoomEntry& entry : more) gathered.push_back(std::move(entry));
    return {};
  };
  // The page's entries below the stuck place are applied already.
  std::erase_if(gathered, [&](const RoomEntry& e) { return e.seq < stuck; });
  NV_TRY_VOID(read_on());
  // Another member's repair (or this device's own, placed though its answer
  // was lost): applying takes it over. A failure now is final.
  if (agent || std::ranges::any_of(gathered, [&](const RoomEntry& e) { return repairs(e, stuck); })) {
    return apply_entries(client, store, room, gathered, report);
  }
  // A started repair with no entry in the room never reached the relay:
  // left alone it would keep the room stuck for good.
  NV_TRY(auto pending, from_store(rooms::query_pending_repair(store, room)));
  if (pending) NV_TRY_VOID(from_store(rooms::drop_pending_repair(store, room)));
  NV_TRY(store::OwnIdentity own, require_own_identity(store));
  NV_TRY(std::vector<Bytes> packages, repair_key_packages(client, store, room, stuck, own.identity));
  NV_TRY(rooms::StartedRepair started,
         from_store(rooms::start_repair(store, room, static_cast<std::int64_t>(stuck), packages)));
  json::Value body;
  body.set("room", room);
  body.set("at", stuck);
  body.set("groupInfo", base64_encode(started.group_info));
  NV_TRY(Answer answer, client.request("repair", std::move(body)));
  if (answer.err || answer.refused) {
    NV_TRY_VOID(from_store(rooms::drop_pending_repair(store, room)));
    if (answer.refused && *answer.refused == "already repaired") {
      // Two devices repaired at once and the other one won: its repair is
      // taken like any other member's.
      NV_TRY_VOID(read_on());
      if (std::ranges::none_of(gathered, [&](const RoomEntry& e) { return repairs(e, stuck); })) {
        return unexpected(
            NetError::refused(fmt::format("another device repaired room {} at place {} first, but the room "
                                          "hands out no repair entry for it",
                                          room, stuck)));
      }
      return apply_entries(client, store, room, gathered, report);
    }
    if (answer.refused && !answer.refused->empty()) return unexpected(NetError::refused(*answer.refused));
    if (answer.err && !answer.err->empty()) return unexpected(NetError::refused(*answer.err));
    return unexpected(NetError::refused("the room refused the repair"));
  }
  NV_TRY(json::Value placed, std::move(answer).ok_payload());
  NV_TRY(std::uint64_t seq, answer_whole_number(placed, "seq"));
  // finish_repair passes over every place below seq: the relay's word is
  // taken only once the room was read up to it place by place.
  if (next_place() <= seq) NV_TRY_VOID(read_on());
  const auto own_entry =
      std::ranges::find_if(gathered, [&](const RoomEntry& e) { return e.seq == seq && repairs(e, stuck); });
  if (seq <= stuck || own_entry == gathered.end()) {
    return unexpected(NetError::unexpected(skipped_text(next_place(), seq)));
  }
  NV_TRY_VOID(from_store(rooms::finish_repair(store, room, static_cast<std::int64_t>(seq),
                                              static_cast<std::int64_t>(stuck), own.identity)));
  return false;
}

// What a page states about the room's roles, kept before its entries are
// applied: a device that joined from a Welcome holds no role chain until it
// reads one, and without it refuses the owner's and admins' later changes.
expected<void, NetError> take_page_roles(RelayClient& client, store::Store& store, std::string_view room,
                                         const PageAnswer& page, std::uint64_t from) {
  NV_TRY_VOID(
      from_store(store::add_role_records(store, room, page.roles_chain, static_cast<std::int64_t>(from))));
  // The relay's removals first: commits of members carrying them out are
  // checked against this list when the page's entries are applied.
  NV_TRY_VOID(from_store(store::set_room_removals(store, room, page.removals)));
  if (page.holders) {
    std::optional<std::string> newest;
    if (!page.roles_chain.empty()) newest = page.roles_chain.back().record;
    NV_TRY_VOID(from_store(store::refresh_member_gens(store, room, *page.holders, newest)));
  } else {
    NV_TRY_VOID(from_store(store::recheck_role_chain(store, room)));
  }
  if (page.agents_ready) {
    NV_TRY(std::int64_t now, now_ms(client.clock()));
    NV_TRY_VOID(from_store(store::set_ready_agents(store, room, *page.agents_ready, now)));
  }
  return {};
}

// Joins the repaired group when the repair's Welcome (queued at the place
// after the repair entry) is among the client's events; it leaves the queue,
// so the pass does not take it again. True when the room was joined. A failed
// join goes to welcome_failures and the room keeps waiting: the relay hands
// the Welcome out again after the next connect.
expected<bool, NetError> join_queued_repair(RelayClient& client, store::Store& store, std::string_view room,
                                            SyncReport& report) {
  NV_TRY(auto waiting, from_store(store::waiting_repair(store, room)));
  if (!waiting || waiting->seq < 0) return false;
  const std::uint64_t welcome_seq = static_cast<std::uint64_t>(waiting->seq) + 1;
  client.drain_incoming();
  EventQueue& events = client.events();
  auto queued = std::ranges::find_if(events, [&](const RelayEvent& e) {
    const auto* welcome = std::get_if<event::Welcome>(&e);
    return welcome != nullptr && welcome->room == room && welcome->seq == welcome_seq;
  });
  if (queued == events.end()) return false;
  event::Welcome welcome = std::get<event::Welcome>(std::move(*queued));
  events.erase(queued);
  auto joined = take_welcome(client, welcome, report);
  if (!joined) {
    report.welcome_failures.emplace_back(std::string(room), joined.error().to_string());
    return false;
  }
  return *joined;
}

// Settles the places an away answer says are gone: a gap, this device's own
// rows inside it, reading moved past it. An answer that does not move the
// room past the place asked for is refused: it would record places already
// read as missed, or move reading back.
expected<void, NetError> settle_skipped_places(RelayClient& client, store::Store& store,
                                               std::string_view room, std::uint64_t asked,
                                               const AwayAnswer& away, bool agent, SyncReport& report) {
  if (away.kept_from <= asked) {
    return unexpected(NetError::unexpected(
        fmt::format("an away answer for {} keeps places from {} on, not past the place {} asked for", room,
                    away.kept_from, asked)));
  }
  // Without both the relay's state is unknown: the room is to be rejoined.
  const std::optional<std::uint64_t> epoch =
      away.kept_from_group ? away.kept_from_epoch : std::optional<std::uint64_t>();
  NV_TRY(std::int64_t now, now_ms(client.clock()));
  NV_TRY(std::vector<std::string> newcomers,
         from_store(outbox::settle_skipped_range(store, room, away.missed_from, away.kept_from, epoch,
                                                 away.kept_from_group, now)));
  for (std::string& identity : newcomers) {
    report.newcomers_to_add_again.push_back(RoomIdentity{std::string(room), std::move(identity)});
  }
  // Devices this one added in the range the relay no longer holds may
  // never have seen their Welcome: one gets a fresh leaf per room step.
  NV_TRY(bool rejoin, from_store(store::must_rejoin(store, room)));
  if (agent || rejoin) return {};
  std::vector<std::string> devices;
  for (const RoomIdentity& newcomer : report.newcomers_to_add_again) {
    auto parsed = proto::parse_identity(newcomer.identity);
    if (newcomer.room == room && parsed && !parsed->is_agent()) devices.push_back(newcomer.identity);
  }
  if (devices.empty()) return {};
  return readd_stranded_member(client, room, devices, report);
}

// Repairs of one call: a room that keeps getting stuck, or stuck again
// where this device repaired it, ends the call rather than taking key
// packages and starting groups under the state lock without end.
class RepairLimit {
 public:
  expected<void, NetError> admit(std::string_view room, std::uint64_t place) {
    if (count_ >= kMaxRepairs) {
      return unexpected(NetError::unexpected(
          fmt::format("room {} keeps getting stuck; giving up after {} repairs", room, count_)));
    }
    if (!places_.insert(place).second) {
      return unexpected(NetError::unexpected(
          fmt::format("room {} is stuck again at place {} after this device repaired it; refusing to repair "
                      "in a loop",
                      room, place)));
    }
    ++count_;
    return {};
  }

 private:
  static constexpr std::uint64_t kMaxRepairs = 8;
  std::set<std::uint64_t> places_;
  std::uint64_t count_ = 0;
};

}  // namespace

namespace {

// The first page's read, asked for already and answered.
struct FirstPage {
  std::uint64_t from = 0;
  Answer answer;
};

expected<void, NetError> read_room_pages(RelayClient& client, std::string_view room, SyncReport& report,
                                         std::optional<FirstPage> first) {
  NV_TRY(store::Store * store, store_of(client, "reading a room"));
  NV_TRY(bool agent, own_identity_is_agent(*store));
  RepairLimit repairs;
  for (;;) {
    NV_TRY(const store::RoomState held, from_store(store::room_state(*store, room)));
    if (held.must_rejoin) break;
    if (held.repair_waiting) {
      // An agent takes no Welcomes.
      if (agent) break;
      NV_TRY(bool joined, join_queued_repair(client, *store, room, report));
      if (!joined) break;
      continue;
    }
    NV_TRY(std::uint64_t from, from_store(store::next_seq(*store, room)));
    Answer answer;
    if (first && first->from == from) {
      answer = std::move(first->answer);
    } else {
      json::Value body;
      body.set("room", room);
      body.set("from", from);
      NV_TRY(answer, client.request("read", std::move(body)));
    }
    first.reset();
    // A device removed from the room learns it here: the room is marked left.
    if (answer.err) NV_TRY_VOID(settle_gone_room(client, room, *answer.err));
    // The whole answer is read before anything of it is applied: a malformed
    // one leaves the room as it was.
    NV_TRY(ReadAnswer read, read_answer_of(answer, room));
    if (const auto* away = std::get_if<AwayAnswer>(&read)) {
      // Ends the call after this one read: a relay that kept answering away
      // would otherwise keep this device reading for ever.
      NV_TRY_VOID(settle_skipped_places(client, *store, room, from, *away, agent, report));
      break;
    }
    auto& page = std::get<PageAnswer>(read);
    const std::vector<RoomEntry>& entries = page.entries;
    // Before the page's removals are stored and carried out: a removal may be
    // the first sign that its person started over.
    if (!agent) NV_TRY_VOID(check_removed_people(client, room, page.removals, report));
    NV_TRY_VOID(take_page_roles(client, *store, room, page, from));
    bool stopped = false;
    bool repaired = false;
    if (auto applied = apply_entries(client, *store, room, entries, report); applied) {
      stopped = *applied;
    } else if (std::optional<std::uint64_t> stuck = stuck_place(applied.error()); stuck) {
      NV_TRY_VOID(repairs.admit(room, *stuck));
      NV_TRY(stopped, repair_room(client, *store, room, *stuck, entries, agent, report));
      repaired = true;
    } else {
      return unexpected(std::move(applied.error()));
    }
    NV_TRY(const std::vector<std::string> pending_before,
           from_store(store::pending_change_ids(*store, room)));
    NV_TRY(bool left, member_steps(client, *store, room, page, report));
    if (left) break;
    // A change the member steps sent is placed past this page, and the relay
    // tells no sender of its own entries: reading on applies it now.
    // A new one counts while an older one still waits.
    NV_TRY(const std::vector<std::string> pending_after, from_store(store::pending_change_ids(*store, room)));
    const bool own_change = std::ranges::any_of(pending_after, [&](const std::string& id) {
      return !std::ranges::binary_search(pending_before, id);
    });
    if (stopped) {
      // A stop for a waiting repair goes back to the top, which joins the
      // repair when its Welcome is already here; any other stop ends reading.
      NV_TRY(const store::RoomState now, from_store(store::room_state(*store, room)));
      if (!now.repair_waiting) break;
      continue;
    }
    if (repaired || own_change) continue;
    const bool more_pages = page.more;
    // Only a read that reached the room's end with nothing new counts the
    // holders: mid-way, the group may not yet hold a holder the relay names.
    if (entries.empty() && !more_pages && page.holders) {
      NV_TRY_VOID(from_store(store::check_role_holders(*store, room, *page.holders)));
      break;
    }
    NV_TRY(std::uint64_t next, from_store(store::next_seq(*store, room)));
    // A page the entry application stopped in is not asked again.
    if (!more_pages || entries.empty() || next <= entries.back().seq) break;
  }
  NV_TRY(const store::RoomState after, from_store(store::room_state(*store, room)));
  // The store's word, not what was met on the way: a repair met and then
  // joined here leaves the room waiting for nothing.
  report.must_rejoin = after.must_rejoin;
  report.repair_waiting = after.repair_waiting;
  return {};
}

}  // namespace

expected<void, NetError> read_and_repair_room(RelayClient& client, std::string_view room,
                                              SyncReport& report) {
  return read_room_pages(client, room, report, std::nullopt);
}

namespace {

// One room step's frame: only the outermost step starts the once-sets
// afresh (adding members reads the room inside a room step).
class RoomStep {
 public:
  explicit RoomStep(RelayClient& client) : client_(client) {
    if (client_.room_step_depth == 0) {
      client_.removals_acted.clear();
      client_.rooms_with_removal.clear();
      client_.stranded_acted.clear();
      client_.rooms_with_readd.clear();
    }
    ++client_.room_step_depth;
  }
  ~RoomStep() { --client_.room_step_depth; }
  RoomStep(const RoomStep&) = delete;
  RoomStep& operator=(const RoomStep&) = delete;

 private:
  RelayClient& client_;
};

expected<void, NetError> confirm_and_welcome(RelayClient& client, std::string_view room, SyncReport& report) {
  NV_TRY(store::Store * store, store_of(client, "the room step"));
  NV_TRY(const store::RoomState state, from_store(store::room_state(*store, room)));
  if (state.gone()) return {};
  if (!state.held_back()) {
    NV_TRY(std::uint64_t up_to, from_store(store::next_seq(*store, room)));
    json::Value body;
    body.set("room", room);
    body.set("upTo", up_to);
    NV_TRY(Answer answer, client.request("confirm", std::move(body)));
    NV_TRY(auto ignored, std::move(answer).ok_payload());
    (void)ignored;
  }
  return send_welcome(client, report);
}

expected<void, NetError> flush_and_read(RelayClient& client, std::string_view room, SyncReport& report) {
  NV_TRY_VOID(flush_room_outbox(client, room, report));
  return read_and_repair_room(client, room, report);
}

}  // namespace

expected<SyncReport, NetError> flush_and_read_room(RelayClient& client, std::string_view room) {
  NV_TRY_VOID(client.check_connected());
  RoomStep step(client);
  SyncReport report;
  NV_TRY_VOID(flush_and_read(client, room, report));
  return report;
}

expected<SyncReport, NetError> confirm_room(RelayClient& client, std::string_view room) {
  NV_TRY_VOID(client.check_connected());
  RoomStep step(client);
  SyncReport report;
  NV_TRY_VOID(confirm_and_welcome(client, room, report));
  return report;
}

expected<SyncReport, NetError> flush_and_confirm_room(RelayClient& client, std::string_view room) {
  NV_TRY_VOID(client.check_connected());
  RoomStep step(client);
  SyncReport report;
  NV_TRY_VOID(flush_and_read(client, room, report));
  NV_TRY_VOID(confirm_and_welcome(client, room, report));
  return report;
}

expected<ParkedStep, NetError> send_rows_parked(RelayClient& client, std::string_view room) {
  NV_TRY_VOID(client.check_connected());
  // Behind reads the room.
  RoomStep step(client);
  NV_TRY(store::Store * store, store_of(client, "the outbox flush"));
  // The rows say what became of each post; the caller reads them.
  SyncReport report;
  if (client.parked_sends.contains(room)) {
    NV_TRY(const std::optional<RowNext> next, take_parked_answer(client, *store, room, false, report));
    if (!next) return ParkedStep::kWaiting;
    // Sealed again after the read: the flush sends it, within its bounds.
    return *next == RowNext::kResend ? ParkedStep::kFlushOwed : ParkedStep::kSettled;
  }
  NV_TRY(const store::RoomState state, from_store(store::room_state(*store, room)));
  if (state.held_back() || state.gone()) return ParkedStep::kIdle;
  NV_TRY_VOID(from_store(outbox::seal_released_rows(*store, room)));
  NV_TRY(const std::vector<std::string> marked, from_store(store::sent_unanswered(*store, room)));
  NV_TRY(const std::vector<outbox::OutboxItem> rows, from_store(outbox::pending_outbox(*store, room)));
  NV_TRY(const std::int64_t now, now_ms(client.clock()));
  for (const outbox::OutboxItem& row : rows) {
    // Held by the posting limit: passed over, as the flush does.
    if (row.waiting_until && *row.waiting_until > now) continue;
    // A send whose answer was lost is the flush's: it reads the room first.
    // So are key changes and rows that waited too long.
    if (!marked.empty() || row.is_change || now - row.created_at > kAnswerWaitMs)
      return ParkedStep::kFlushOwed;
    // Only a post has a message of its own; any other kind takes effect
    // when reading reaches it, which the flush's room step does.
    NV_TRY(const std::optional<store::Delivery> delivery,
           from_store(store::message_delivery(*store, row.local_id)));
    if (delivery != store::Delivery::Waiting) return ParkedStep::kFlushOwed;
    NV_TRY_VOID(from_store(store::mark_sent_unanswered(*store, row.local_id)));
    NV_TRY(const std::uint64_t request,
           client.send_parked("send", send_request_body(room, row.bytes, row.file_refs, row.room_change)));
    client.parked_sends.insert_or_assign(std::string(room),
                                         RelayClient::ParkedSend{row.local_id, request, row.bytes});
    return ParkedStep::kSent;
  }
  return ParkedStep::kIdle;
}

namespace {

// The room is read and confirmed now: neither held back nor gone.
expected<bool, NetError> room_takes_reads(store::Store& store, std::string_view room) {
  NV_TRY(const store::RoomState state, from_store(store::room_state(store, room)));
  return !state.gone() && !state.held_back();
}

}  // namespace

expected<std::optional<ParkedRoomRead>, NetError> send_room_read_parked(RelayClient& client,
                                                                        std::string_view room) {
  NV_TRY(store::Store * store, store_of(client, "reading a room"));
  NV_TRY(const bool reads, room_takes_reads(*store, room));
  if (!reads) return std::optional<ParkedRoomRead>();
  NV_TRY(const std::uint64_t from, from_store(store::next_seq(*store, room)));
  json::Value body;
  body.set("room", room);
  body.set("from", from);
  NV_TRY(const std::uint64_t request, client.send_parked("read", std::move(body)));
  return std::optional(ParkedRoomRead{request, from});
}

expected<std::optional<std::uint64_t>, NetError> apply_room_read_parked(RelayClient& client,
                                                                        std::string_view room,
                                                                        const ParkedRoomRead& read,
                                                                        Answer first) {
  NV_TRY_VOID(client.check_connected());
  RoomStep step(client);
  SyncReport report;
  NV_TRY_VOID(read_room_pages(client, room, report, FirstPage{read.from, std::move(first)}));
  NV_TRY_VOID(send_welcome(client, report));
  NV_TRY(store::Store * store, store_of(client, "confirming a room"));
  NV_TRY(const bool reads, room_takes_reads(*store, room));
  if (!reads) return std::optional<std::uint64_t>();
  NV_TRY(const std::uint64_t up_to, from_store(store::next_seq(*store, room)));
  json::Value body;
  body.set("room", room);
  body.set("upTo", up_to);
  NV_TRY(const std::uint64_t request, client.send_parked("confirm", std::move(body)));
  return std::optional(request);
}

}  // namespace nolvane::core::net

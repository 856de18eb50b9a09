#include "core/sync/sync_pass.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/timing_log.h"
#include "core/net/clock.h"
#include "core/net/own_identity.h"
#include "core/net/refusals.h"
#include "core/net/store_adapter.h"
#include "core/ops/ask_answers.h"
#include "core/ops/asks.h"
#include "core/ops/key_package_ops.h"
#include "core/ops/key_resets.h"
#include "core/ops/own_answers.h"
#include "core/ops/settings_pages.h"
#include "core/ops/store_lookups.h"
#include "core/ops/welcome_joins.h"
#include "core/store/identity.h"
#include "core/store/repairs.h"
#include "core/store/rooms.h"
#include "core/store/sync_position.h"
#include "core/sync/device_files.h"
#include "core/sync/flush.h"
#include "core/sync/gap_asks.h"
#include "core/sync/member_steps.h"

namespace nolvane::core::net {
namespace {

constexpr auto kNoticeWait = std::chrono::milliseconds(200);

// The working sets of one pass.
struct PassState {
  std::set<std::string> rooms;       // the store's rooms, plus those joined from Welcomes
  std::set<std::string> skipped;     // deleted, left, gone or refused: left alone from now on
  std::set<std::string> stepped;     // flushed, read or confirmed by this pass
  std::vector<std::string> to_read;  // named by notices, in the order first named
  // Flushed and read ahead of the sweep's own step for them (before the
  // sweep or at a give-way), their confirm still owed.
  std::set<std::string> read_first;
  // The highest place up to which notices already looked at named each
  // room, so that a give-way looks up only what came since.
  std::map<std::string, std::uint64_t> looked;
  bool settings_notice = false;
  bool joined = false;
  // Taken events whose work is left to the second sweep or the settings
  // step; they go back to the queue when the pass fails before that.
  EventQueue unsettled;
};

void put_back_in_front(RelayClient& client, EventQueue events) {
  EventQueue& queue = client.events();
  queue.insert(queue.begin(), std::make_move_iterator(events.begin()), std::make_move_iterator(events.end()));
}

using RoomStepFn = expected<SyncReport, NetError> (*)(RelayClient&, std::string_view);

// One room's step (its flush, read and confirm, or a part of them). Only a
// lost connection fails; what else goes wrong settles or lists the room,
// which is then skipped.
expected<void, NetError> sweep_room(RelayClient& client, store::Store& store, const std::string& room,
                                    PassState& pass, SyncReport& report,
                                    RoomStepFn step = flush_and_confirm_room) {
  pass.stepped.insert(room);
  auto flushed = step(client, room);
  if (flushed) {
    report.merge(std::move(*flushed));
    return {};
  }
  const NetError& error = flushed.error();
  if (connection_lost(client, error)) return unexpected(error);
  pass.skipped.insert(room);
  if (error.kind() == NetError::Kind::Refused && is_gone_refusal(error.text())) {
    StoreGoneRooms gone(store);
    return accept_gone_refusal(gone, room, error.text(), client.clock());
  }
  // A refusal keeps the relay's own words; anything else is shown whole.
  report.refused_rooms.emplace_back(
      room, error.kind() == NetError::Kind::Refused ? error.text() : error.to_string());
  return {};
}

// Whether a new-entries or removals notice asks for the room to be read again.
expected<bool, NetError> wants_read(store::Store& store, const PassState& pass, const std::string& room) {
  if (pass.skipped.contains(room) || !pass.rooms.contains(room)) return false;
  NV_TRY(const store::RoomState state, from_store(store::room_state(store, room)));
  return !state.gone();
}

void mark_to_read(PassState& pass, const std::string& room) {
  for (const std::string& listed : pass.to_read) {
    if (listed == room) return;
  }
  pass.to_read.push_back(room);
}

// What became of one taken event.
enum class Handled {
  Done,      // a Welcome, a rejoin or a deletion, acted on
  Later,     // new entries, removals or settings: acted on by a later step
  PassedOn,  // back to the queue for the application's other readers
};

expected<Handled, NetError> handle_event(RelayClient& client, store::Store& store, bool agent,
                                         const RelayEvent& taken, PassState& pass, SyncReport& report) {
  if (const auto* fresh = std::get_if<event::New>(&taken)) {
    NV_TRY(bool wanted, wants_read(store, pass, fresh->room));
    if (!wanted) return Handled::Later;
    // Entries already held (read by this pass or an earlier one) need no read.
    NV_TRY(std::uint64_t next, from_store(store::next_seq(store, fresh->room)));
    if (fresh->up_to <= next) return Handled::Later;
    mark_to_read(pass, fresh->room);
    return Handled::Later;
  }
  if (const auto* removals = std::get_if<event::Removals>(&taken)) {
    NV_TRY(bool wanted, wants_read(store, pass, removals->room));
    if (wanted) mark_to_read(pass, removals->room);
    return Handled::Later;
  }
  if (const auto* welcome = std::get_if<event::Welcome>(&taken)) {
    const WelcomesTaken outcome = join_welcomes(client, {*welcome}, report);
    pass.rooms.insert(outcome.visited.begin(), outcome.visited.end());
    pass.joined = pass.joined || outcome.joined;
    return Handled::Done;
  }
  if (const auto* rejoin = std::get_if<event::Rejoin>(&taken)) {
    // An agent adds nobody back; the notice is dropped.
    if (agent || !pass.rooms.contains(rejoin->room)) return Handled::Done;
    auto acted = act_on_rejoin(client, rejoin->room, {rejoin->identity}, report);
    if (!acted) {
      if (connection_lost(client, acted.error())) return unexpected(acted.error());
      report.rejoins_not_added.push_back({rejoin->room, rejoin->identity, acted.error().to_string()});
    }
    return Handled::Done;
  }
  if (const auto* deleted = std::get_if<event::Deleted>(&taken)) {
    NV_TRY(std::int64_t now, now_ms(client.clock()));
    NV_TRY_VOID(from_store(store::mark_room_deleted(store, deleted->room, now)));
    pass.skipped.insert(deleted->room);
    // Nothing else reads it; kept, it would start a pass at every cycle.
    return Handled::Done;
  }
  if (std::holds_alternative<event::Settings>(taken)) {
    pass.settings_notice = true;
    return Handled::Later;
  }
  return Handled::PassedOn;
}

// Moves what waits on the connection into the queue; when nothing is queued
// and the connection is live, waits briefly for one more notice.
void collect_notices(RelayClient& client) {
  client.drain_incoming();
  if (!client.events().empty() || client.needs_reconnect()) return;
  auto next = client.next_incoming(kNoticeWait);
  if (auto* item = std::get_if<Incoming>(&next)) {
    client.handle_notice(std::move(*item));
    client.drain_incoming();
  }
}

// Takes every queued event and handles it in order. Passed-on events go to
// the end of the queue, behind any that arrived meanwhile; those a later
// step acts on wait in pass.unsettled. When handling fails, every taken
// event but the Welcomes, rejoins and deletions already acted on goes back to the front
// of the queue in the order taken, so the next pass meets them again.
// The events move from queue to queue one at a time: after a long absence
// thousands of "new" notices wait, and copying them all at once held twice
// their memory during the pass.
expected<void, NetError> handle_events(RelayClient& client, store::Store& store, bool agent, PassState& pass,
                                       SyncReport& report) {
  EventQueue taken = std::exchange(client.events(), {});
  // The taken events not acted on for good, in the order taken, and what
  // became of each.
  EventQueue kept;
  std::vector<Handled> outcomes;
  while (!taken.empty()) {
    RelayEvent e = std::move(taken.front());
    taken.pop_front();
    auto handled = handle_event(client, store, agent, e, pass, report);
    if (!handled) {
      kept.push_back(std::move(e));
      std::move(taken.begin(), taken.end(), std::back_inserter(kept));
      put_back_in_front(client, std::move(kept));
      return unexpected(std::move(handled.error()));
    }
    if (*handled == Handled::Done) continue;
    kept.push_back(std::move(e));
    outcomes.push_back(*handled);
  }
  for (const Handled outcome : outcomes) {
    EventQueue& to = outcome == Handled::PassedOn ? client.events() : pass.unsettled;
    to.push_back(std::move(kept.front()));
    kept.pop_front();
  }
  return {};
}

// The settings pages, when this client never read them or a notice said they
// changed. The relay keeps settings for people's devices only and refuses an
// agent's "settings", which would fail every pass of an agent.
expected<void, NetError> settings_step(RelayClient& client, store::Store& store, bool agent,
                                       const PassState& pass) {
  if (agent || (client.settings_checked && !pass.settings_notice)) return {};
  NV_TRY(auto account, from_store(store::account_public_key(store)));
  if (!account) return {};
  return read_settings_pages(client);
}

// The flags describe the rooms as they are now, not as the room steps met them.
expected<void, NetError> room_flags(store::Store& store, SyncReport& report) {
  bool must_rejoin = false;
  bool repair_waiting = false;
  NV_TRY(std::vector<std::string> rooms, from_store(store::room_ids(store)));
  for (const std::string& room : rooms) {
    NV_TRY(const store::RoomState state, from_store(store::room_state(store, room)));
    if (state.gone()) continue;
    must_rejoin = must_rejoin || state.must_rejoin;
    repair_waiting = repair_waiting || state.repair_waiting;
  }
  report.must_rejoin = must_rejoin;
  report.repair_waiting = repair_waiting;
  return {};
}

// The work the notices asked for: the rooms they named read again, key
// packages after a join, and the settings pages.
expected<void, NetError> settle_notices(RelayClient& client, store::Store& store, bool agent, PassState& pass,
                                        SyncReport& report) {
  for (const std::string& room : pass.to_read) {
    if (pass.skipped.contains(room)) continue;
    NV_TRY_VOID(sweep_room(client, store, room, pass, report));
  }
  if (pass.joined) top_up_key_packages(client, report);
  return settings_step(client, store, agent, pass);
}

// The rooms that queued new-entries notices name past their next place, in
// the order first named; the queue is only looked at, and notices already
// looked at in this pass cost no store look-up.
expected<std::vector<std::string>, NetError> noticed_rooms(RelayClient& client, store::Store& store,
                                                           PassState& pass) {
  client.drain_incoming();
  std::vector<std::pair<std::string, std::uint64_t>> named;
  for (const RelayEvent& e : client.events()) {
    const auto* fresh = std::get_if<event::New>(&e);
    if (fresh == nullptr) continue;
    if (auto seen = pass.looked.find(fresh->room); seen != pass.looked.end() && fresh->up_to <= seen->second)
      continue;
    auto listed = std::ranges::find(named, fresh->room, &std::pair<std::string, std::uint64_t>::first);
    if (listed == named.end()) {
      named.emplace_back(fresh->room, fresh->up_to);
    } else {
      listed->second = std::max(listed->second, fresh->up_to);
    }
  }
  std::vector<std::string> rooms;
  for (const auto& [room, up_to] : named) {
    pass.looked.insert_or_assign(room, up_to);
    NV_TRY(bool wanted, wants_read(store, pass, room));
    if (!wanted) continue;
    NV_TRY(std::uint64_t next, from_store(store::next_seq(store, room)));
    if (up_to > next) rooms.push_back(room);
  }
  return rooms;
}

// Flushes and reads the rooms noticed_rooms gives, their confirm owed to the
// sweep; what the reads bring goes into `read`. True when a room was read.
expected<bool, NetError> read_noticed(RelayClient& client, store::Store& store, PassState& pass,
                                      SyncReport& read) {
  NV_TRY(std::vector<std::string> noticed, noticed_rooms(client, store, pass));
  for (const std::string& room : noticed) {
    pass.read_first.insert(room);
    NV_TRY_VOID(sweep_room(client, store, room, pass, read, flush_and_read_room));
  }
  return !noticed.empty();
}

// The Welcomes the client dropped for good, taken into the report: the
// pass tells them even when the client is gone by its end.
void take_dropped_welcomes(RelayClient& client, SyncReport& report) {
  for (auto& [room, identity, reason] : std::exchange(client.welcomes_dropped, {})) {
    report.welcomes_dropped.push_back(
        RoomIdentityReason{std::move(room), std::move(identity), std::move(reason)});
  }
}

}  // namespace

struct SyncPass::State {
  Sweep sweep;
  PassState pass;
  SyncReport report;
};

SyncPass::SyncPass(Sweep sweep) : state_(std::make_unique<State>(State{sweep, {}, {}})) {}
SyncPass::~SyncPass() = default;

const SyncReport& SyncPass::report() const { return state_->report; }

const std::set<std::string>& SyncPass::rooms_stepped() const { return state_->pass.stepped; }

expected<bool, NetError> SyncPass::read_noticed_rooms(RelayClient& client) {
  NV_TRY_VOID(client.check_connected());
  timing_mark("pass begun");
  NV_TRY(store::Store * store, store_of(client, "the sync pass"));
  client.rejoins_acted.clear();
  PassState& pass = state_->pass;
  NV_TRY(std::vector<std::string> rooms, from_store(store::room_ids(*store)));
  pass.rooms.insert(rooms.begin(), rooms.end());
  // Read before everything else, so that what a notice brought is shown
  // without waiting for the sweep of every other room; their confirm can
  // wait, since nothing shown depends on it.
  NV_TRY(bool read, read_noticed(client, *store, pass, state_->report));
  if (read) timing_mark("pass noticed rooms read");
  take_dropped_welcomes(client, state_->report);
  return read;
}

expected<SyncReport, NetError> SyncPass::finish(RelayClient& first, const GiveWay& give_way,
                                                const ShowRead& show_read) {
  RelayClient* client = &first;
  NV_TRY_VOID(client->check_connected());
  NV_TRY(store::Store * store, store_of(*client, "the sync pass"));
  NV_TRY(bool agent, own_identity_is_agent(*store));
  PassState& pass = state_->pass;
  SyncReport& report = state_->report;

  // Hourly; a failure is recorded and waits the hour like a success.
  run_key_reset_steps(*client, report);
  if (client->key_packages_due()) top_up_key_packages(*client, report);

  NV_TRY(std::vector<std::string> rooms, from_store(store::room_ids(*store)));
  pass.rooms.insert(rooms.begin(), rooms.end());
  // True when the pass goes on, with `client` and `store` the ones to use.
  // Within the sweep, the rooms that notices came for meanwhile are read
  // and handed on before the sweep goes on.
  enum class Noticed { Read, Left };
  auto go_on = [&](Noticed noticed) -> expected<bool, NetError> {
    if (!give_way) return true;
    // The client may be another, or none, after the give-way.
    take_dropped_welcomes(*client, report);
    client = give_way();
    if (client == nullptr) return false;
    NV_TRY(store, store_of(*client, "the sync pass"));
    if (noticed == Noticed::Left || !show_read) return true;
    SyncReport part;
    NV_TRY(bool read, read_noticed(*client, *store, pass, part));
    if (!read) return true;
    timing_mark("pass noticed rooms read in the sweep");
    client = show_read(part);
    report.merge(std::move(part));
    if (client == nullptr) return false;
    NV_TRY(store, store_of(*client, "the sync pass"));
    return true;
  };
  // The confirm of a room whose read is done, unless it is gone meanwhile.
  auto confirm = [&](const std::string& room) -> expected<void, NetError> {
    pass.read_first.erase(room);
    if (pass.skipped.contains(room)) return {};
    NV_TRY(const store::RoomState state, from_store(store::room_state(*store, room)));
    if (state.gone()) {
      pass.skipped.insert(room);
      return {};
    }
    return sweep_room(*client, *store, room, pass, report, confirm_room);
  };
  for (const std::string& room : rooms) {
    // A room no notice named waits for the next sweep of every room.
    if (state_->sweep == Sweep::Noticed && !pass.read_first.contains(room)) continue;
    NV_TRY(bool going, go_on(Noticed::Read));
    if (!going) return std::move(report);
    if (pass.skipped.contains(room)) continue;
    NV_TRY(const store::RoomState state, from_store(store::room_state(*store, room)));
    if (state.gone()) {
      pass.skipped.insert(room);
      continue;
    }
    if (!pass.read_first.contains(room)) {
      NV_TRY_VOID(sweep_room(*client, *store, room, pass, report, flush_and_read_room));
      if (pass.skipped.contains(room)) continue;
      // Between the read and the confirm too: a command waits for one
      // request at most.
      NV_TRY(going, go_on(Noticed::Read));
      if (!going) return std::move(report);
    }
    NV_TRY_VOID(confirm(room));
  }
  // Rooms read at a give-way after their turn in the sweep. Notices that
  // come from here on are the notice step's.
  while (!pass.read_first.empty()) {
    NV_TRY(bool going, go_on(Noticed::Left));
    if (!going) return std::move(report);
    const std::string room = *pass.read_first.begin();
    NV_TRY_VOID(confirm(room));
  }

  timing_mark("pass rooms read");
  NV_TRY(bool going, go_on(Noticed::Left));
  if (!going) return std::move(report);
  collect_notices(*client);
  NV_TRY_VOID(handle_events(*client, *store, agent, pass, report));
  if (auto settled = settle_notices(*client, *store, agent, pass, report); !settled) {
    put_back_in_front(*client, std::move(pass.unsettled));
    return unexpected(std::move(settled.error()));
  }

  timing_mark("pass notices settled");
  for (FileFailureNote& note : fetch_device_files(*client, client->clock())) {
    report.kept_file_failures.emplace_back(std::move(note.name), std::move(note.text));
  }
  take_answers(*client, report);
  if (!agent) ask_history_gaps(*client, report);
  for (std::string& problem : ask_linked_history_files(*client))
    report.ask_errors.push_back(std::move(problem));
  for (std::string& problem : send_transfer(*client)) report.ask_errors.push_back(std::move(problem));
  if (!agent) send_owed_names(*client, report);
  take_dropped_welcomes(*client, report);

  NV_TRY_VOID(room_flags(*store, report));
  timing_mark("pass ended");
  return std::move(report);
}

expected<SyncReport, NetError> sync_pass(RelayClient& client, Sweep sweep) {
  SyncPass pass(sweep);
  NV_TRY(bool read, pass.read_noticed_rooms(client));
  (void)read;
  return pass.finish(client);
}

}  // namespace nolvane::core::net

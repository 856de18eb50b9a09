// One sync pass: brings one identity's store into agreement with the relay.
// The background loop runs it once a cycle for the device and for each
// agent; commands that need fresh state run it too.
//
// Holds the client (and so its store) for its whole run and blocks, one
// request at a time; one task at a time per client. SyncPass runs the same
// pass in two parts, for a caller that lets others at the client between
// them and between the sweep's requests (GiveWay).
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>

#include "base/expected.h"
#include "core/net/client.h"
#include "core/net/error.h"
#include "core/ops/sync_report.h"

namespace nolvane::core::net {

// Which rooms a pass reads and confirms: every room, or only those that
// notices named (the rooms read first, the rooms the notices named
// meanwhile), the rest waiting for a later sweep of every room.
enum class Sweep { Every, Noticed };

// In order: the connection check (its error ends the pass before anything
// changes); rejoins_acted emptied; the rooms that queued new-entries notices
// name past their next place, flushed and read (their confirm waits for the
// sweep); the hourly who-started-over check with its take-backs; the hourly
// key-package top-up; every room flushed, read and confirmed, in creation
// order (the rooms read first only confirmed; with Sweep::Noticed, only
// those and the rooms read at a give-way); the relay's notices taken in
// (waiting up to 200 ms for one only when none is queued and the connection
// is live) and handled; the rooms the notices named read again (a
// new-entries notice only past the room's next place); key packages
// topped up again after a Welcome was joined; the settings pages when never
// read by this client or a settings notice came; this device's files; the
// answers to its asks; its history asks; the linked-history files; the
// transfers; the names owed; the client's dropped Welcomes, taken whole into
// welcomes_dropped; and the two room flags, read from the store at the end.
//
// A room that fails in either sweep does not end the pass unless the
// connection is gone (not connected or dead, ConnectionFailed, Timeout,
// Closed): a gone refusal settles the room, any other failure lists the
// room once in refused_rooms; either way the room is skipped for the rest
// of the pass. A failed act_on_rejoin is listed in rejoins_not_added.
//
// A deleted event marks its room and is consumed. Events the pass does not
// consume go back to the end of the queue in the order taken. When
// the pass fails, the taken events it had not finished with go back to the
// front of the queue in order, so the next pass meets them again: all but
// the Welcomes, rejoins and deletions acted on when handling the events fails, and the
// new-entries, removals and settings events when a later step of theirs
// fails. Store failures outside a room's own step end the pass; what was
// written before stays.
// With Sweep::Noticed, only the rooms the queued notices name are read and
// confirmed.
[[nodiscard]] expected<SyncReport, NetError> sync_pass(RelayClient& client, Sweep sweep = Sweep::Every);

// Called before each room's read and before its confirm in the sweep, and
// before each confirm owed after it and once more: the client to go on
// with, or none to end the pass there with the report so far. The caller
// may let others at the client meanwhile (the background loop lets a
// waiting command have the state lock). The client's dropped Welcomes are
// taken into the report before each call, so that they are told though the
// client is another afterwards.
using GiveWay = std::function<RelayClient*()>;
// Called, after a give-way within the sweep, with what the reads of the
// rooms that queued new-entries notices name past their next place brought
// (the rooms read then, their confirm owed to the sweep, or after it for a
// room whose turn had passed); gives the client to go on with, or none, as
// GiveWay does.
using ShowRead = std::function<RelayClient*(const SyncReport& read)>;

// sync_pass in its two parts, for a caller that hands on what the notices
// brought before the other rooms are swept. One object per pass; the parts
// in order, each once.
class SyncPass {
 public:
  explicit SyncPass(Sweep sweep = Sweep::Every);
  ~SyncPass();
  SyncPass(const SyncPass&) = delete;
  SyncPass& operator=(const SyncPass&) = delete;

  // Up to the rooms the notices name, flushed and read, and the Welcomes the
  // client dropped; the event queue is left as it was. True when a room was
  // read.
  [[nodiscard]] expected<bool, NetError> read_noticed_rooms(RelayClient& client);
  // What the pass found so far.
  const SyncReport& report() const;
  // The rooms the pass flushed, read or confirmed (or tried to).
  const std::set<std::string>& rooms_stepped() const;
  // The rest, from the who-started-over check on; gives the whole pass's
  // report. The client may be another object than the first part's (a
  // client moved out and back), never another identity's. Without a
  // show_read, rooms noticed during the sweep wait for the notice step.
  [[nodiscard]] expected<SyncReport, NetError> finish(RelayClient& client, const GiveWay& give_way = {},
                                                      const ShowRead& show_read = {});

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace nolvane::core::net

// A room's outbox flush and the per-room step around it: sending the waiting
// rows in order and settling every answer through the outbox before the next
// request, reading the room through the entry application, confirming the
// place read and delivering queued Welcomes (flush_and_confirm_room, declared
// in core/ops/room_step.h for the operations that end with it).
//
// The reading applies pages through the directory look-ups, settles an away
// answer, takes each page's member steps and repairs a room stuck at a
// refused key change, a bounded number of times per call. One task at a time per client, which it holds for
// the whole call.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/expected.h"
#include "core/net/client.h"
#include "core/net/error.h"
#include "core/ops/room_step.h"
#include "core/ops/sync_report.h"

namespace nolvane::core::net {

// Why a message that waited too long is failed rather than sent.
inline constexpr std::string_view kWaitedTooLong =
    "this message may or may not have arrived; it was waiting for an answer for more than 30 days";
inline constexpr std::int64_t kAnswerWaitMs = 2'592'000'000;
inline constexpr int kFlushCycles = 8;
inline constexpr int kSendsPerRow = 4;

// A room with rows marked "sent, answer not seen" (store::sent_unanswered)
// is read once first (the marks are cleared; a failed read keeps them and
// ends the flush). Then sends the room's waiting rows (nothing when the room
// must be rejoined or waits for a repair: the report's two flags say which).
// Up to eight cycles, each over the rows listed at its start: a held row is
// noted in posting_waits; a message older than 30 days is failed without a
// request; every other row is marked sent and sent, at most four times in a
// cycle, and its answer is recorded before anything else. Behind reads the
// room and reseals, or, when the read found the room gone (which failed the
// row with "this room was deleted by its owner" / "removed from this room"),
// ends the flush with Refused and that reason; a dropped change reads the
// room. Unexpected "the outbox of {} does not settle; giving up" when rows
// that are not held still wait after the eighth cycle. Store, clock and
// request errors end the flush; what was recorded stays.
// A send of the room still on its way with the client let go
// (RelayClient::parked_sends, send_rows_parked) comes first: its answer is
// waited for (its wait's failure ends the flush) and recorded as any other.
[[nodiscard]] expected<void, NetError> flush_room_outbox(RelayClient& client, std::string_view room,
                                                         SyncReport& report);

// What one call of send_rows_parked did.
enum class ParkedStep {
  kWaiting,    // the room's send is still on its way: look again later
  kSettled,    // its answer came and is recorded as the flush records it
  kSent,       // the next waiting post went (send_parked)
  kIdle,       // nothing waits that a send may take now
  kFlushOwed,  // what waits next is the flush's (flush_and_confirm_room)
};

// One step of sending a room's waiting posts with the client let go between
// steps, one post on its way at a time, in the flush's order: collects the
// answer of the room's parked send once it is here and records it as the
// flush does (Behind reads the room and seals again, then the rest is the
// flush's); else sends the first waiting row the posting limit does not
// hold, marked "sent, answer not seen", when it is a post, and keeps it in
// parked_sends. A key change, a row that waited too long, a message of
// another kind and any row marked without a seen answer are left to the
// flush; a room held back or gone sends nothing. An answer's wait that
// failed forgets the send (its mark stays) and gives the error; so do the
// connection check, the store and the send itself. Nothing is read from the
// relay unless Behind came.
[[nodiscard]] expected<ParkedStep, NetError> send_rows_parked(RelayClient& client, std::string_view room);

// Reads the room from its next place page by page, stores the page's role
// chain (add_role_records), removals, stated holders (refresh_member_gens,
// or recheck_role_chain when none) and ready agents, applies each page
// (look_up_and_retry) and tallies it, then takes
// the page's member steps, empty pages too (a device's client), or follows
// its own removal (an agent's): a removed device marks the room left and
// stops; a key change those steps queued (a removal, a member added back)
// makes it read on, so that its own entry is applied in this call. An away
// answer is settled (settle_skipped_range) and ends the call;
// one whose keptFrom is not past the place asked is Unexpected "an away
// answer for {} keeps places from {} on, not past the place {} asked for"
// and settles nothing. Its newcomers go to newcomers_to_add_again and, for a
// device not to rejoin, to readd_stranded_member. Another member's key change
// that took someone else's devices back marks the room in rooms_owing_names.
// A device's room that waits for a repair joins it (take_welcome) when the
// repair's Welcome, at the place after the repair entry, is queued in the
// client's events, and reads on; a failed join goes to welcome_failures and
// the room keeps waiting.
// A page stuck at place P ends the call with Unexpected "room {} keeps
// getting stuck; giving up after {} repairs" once eight stuck places were met
// in this call, and with Unexpected "room {} is stuck again at place {} after
// this device repaired it; refusing to repair in a loop" at a place met
// before; otherwise it reads on (read_room_for_repair, from after the
// page's last entry or after P) for a repair of P and applies it; an agent,
// or a re-apply after another member's repair, ends the call on any failure.
// Without one, a device drops a started repair that never reached the room,
// starts its own with the key package of every other member saved with P's
// repair secret that checks out against vouched_keys (an unknown identity
// looked up first; any other is left out) and sends "repair". Any refusal
// drops the started repair. Refused "already repaired" reads on for the other
// repair and applies it, or fails with Refused "another device repaired room
// {} at place {} first, but the room hands out no repair entry for it"; any
// other refusal fails with the `refused` word, else `err`, else "the room
// refused the repair". The answer's `seq` must be reached place by
// place, with this repair there, before finish_repair, else Unexpected "the
// room skipped from place {} to {}; ask again from {}".
// An empty last page that states holders checks them (check_role_holders).
// A read refused with a gone text settles the room before the refusal is
// returned. Sets the report's must_rejoin and repair_waiting from the store
// after.
[[nodiscard]] expected<void, NetError> read_and_repair_room(RelayClient& client, std::string_view room,
                                                            SyncReport& report);

// flush_and_confirm_room in two halves, for a caller that lets others at
// the client between them: the connection check, the once-sets, the flush
// and the read; then, unless the room is now deleted or left, the confirm
// (unless the room must be rejoined or waits for a repair, as the store says
// now) and the queued Welcomes. Each gives its half's report.
[[nodiscard]] expected<SyncReport, NetError> flush_and_read_room(RelayClient& client, std::string_view room);
[[nodiscard]] expected<SyncReport, NetError> confirm_room(RelayClient& client, std::string_view room);

// The read and confirm that end a batch of posts, for a caller that lets the
// client go while the relay answers. send_room_read_parked asks for the
// room's next page with send_parked (none when the room is held back or
// gone); apply_room_read_parked applies its answer and reads on as
// read_and_repair_room does (a page asked again when the room moved
// meanwhile), sends the queued Welcomes, and sends the confirm with
// send_parked: its request number, none when the room is no longer read.
struct ParkedRoomRead {
  std::uint64_t request = 0;
  std::uint64_t from = 0;
};
[[nodiscard]] expected<std::optional<ParkedRoomRead>, NetError> send_room_read_parked(RelayClient& client,
                                                                                      std::string_view room);
[[nodiscard]] expected<std::optional<std::uint64_t>, NetError> apply_room_read_parked(
    RelayClient& client, std::string_view room, const ParkedRoomRead& read, Answer first);

}  // namespace nolvane::core::net

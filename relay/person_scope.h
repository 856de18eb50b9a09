// What synced settings, drafts, asks between a person's devices and answer
// requests share: each belongs to one person, only that person's devices use
// it, and a change is told to the person's other live devices. Also the
// entry points that the request dispatch, the catch-up after ready, the
// sweep and the account reset reach these areas through.
//
// Everything runs on the relay's I/O thread, like the rest of the relay.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"
#include "base/sqlite.h"
#include "relay/relay.h"
#include "relay/requests.h"

namespace nolvane::relay {

// The per-person version counters; settings and drafts count apart.
enum class PersonCounter : int { kSettings = 1, kDrafts = 2 };

// Agents act in rooms only; person data stays with the person's devices.
std::expected<void, Refusal> require_person_device(const Sender& sender, std::string_view t);

// The write rate of one kind per identity, refused with the rate-limit form.
std::expected<void, Refusal> take_person_write(Relay& relay, const Sender& sender, std::string_view t);

// The person's published device identities (agents left out).
std::vector<std::string> person_devices(Db& db, std::string_view person);

// Queues `text` for every live connection of the person's devices except the
// connection tagged `except`.
void notify_person_devices(Relay& relay, std::string_view person, const std::string& text,
                           const void* except);

// Raises the person's counter by one and gives the new value (the first is
// 1). Inside the caller's transaction.
std::uint64_t next_person_version(Relay& relay, std::string_view person, PersonCounter counter);

// `after` as a stored version; nothing when no stored version can be above it.
std::optional<std::int64_t> stored_after(std::uint64_t after);

// One page of a person's versioned rows after version `after`: `sql` takes
// the person as ?1, the version as ?2, the row limit as ?3 and `extra` from
// ?4 on, and `add` takes each row of the page in order. Gives whether more
// rows follow. Throws StorageFailure.
bool read_person_page(Relay& relay, std::string_view sql, const std::string& person, std::uint64_t after,
                      const std::vector<sqlite::Param>& extra,
                      const std::function<expected<void, sqlite::Error>(const sqlite::Row&)>& add);

// Request dispatch for settings, asks, agents and drafts.
bool is_person_request(std::string_view t);
Outcome handle_person_request(Relay& relay, const Sender& sender, std::string_view t, const Json& request);

// The catch-up parts of these areas (work, asked, answered, draft), as
// catch_up_mark and catch_up_batch in requests.h give them. Devices only.
std::int64_t person_catch_up_mark(Relay& relay, const Sender& sender, CatchUp part);
CatchUpBatch person_catch_up_batch(Relay& relay, const Sender& sender, CatchUp part, std::int64_t after,
                                   std::int64_t up_to, std::size_t max_bytes);

// Settles answer requests whose time passed and drops what outlived its keep
// time: settled requests, used request ids, asks, undelivered answered
// notices, draft tombstones and the agent lists of identities that left.
void sweep_person_data(Relay& relay);

// An account reset or deletion: the person's settings, drafts, asks, agent
// lists, requests and queued notices go. The version counters stay, so that
// versions never go back.
void drop_person_data(Relay& relay, std::string_view person);

}  // namespace nolvane::relay

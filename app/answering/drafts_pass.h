// The drafts pass: brings this computer's list of the person's answer
// drafts (CoreState::open_drafts) up to date from the relay, where they live
// sealed as person data, records where finished drafts ended, finishes the
// answers this computer sent from drafts, tells the window ("changed") when
// the list changed and shows one notification per new draft (none on the
// first pass of a run).
//
// Runs on the answering worker's task. The state lock is taken for short
// steps only; the device's client is lent out while the relay is read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/support/app_handle.h"
#include "base/expected.h"
#include "core/answering/records.h"
#include "core/net/client.h"
#include "core/net/error.h"

namespace nolvane::app::answering {

// One change of a draft, in the order the relay gave it: a live draft
// opened and checked, or a tombstone without body.
struct DraftChange {
  std::string draft;
  std::optional<core::answering::Draft> body;
  std::uint64_t version = 0;
};

struct DraftsReading {
  std::vector<DraftChange> changes;
  std::vector<std::string> unreadable;  // "draft {} is unreadable: {}", one per skipped element
  std::uint64_t version = 0;            // the highest version read
};

// Pages "drafts" after `after` until "more" is false. An element that
// cannot be used (a body that does not open, read, check or name its own
// id; a tombstone both posted and discarded, naming no message id, or with
// a discarded that is not a boolean) is skipped with its text; tombstones
// write the draft's link (never over one made here), as this computer's own
// when it names the post id of the draft's kept words. Fails as a whole on a
// bad page, a "more" page that does not raise the version, a bad version or
// id, or a relay, clock or store failure.
[[nodiscard]] expected<DraftsReading, core::net::NetError> read_drafts_since(core::net::RelayClient& client,
                                                                             std::uint64_t after);

// One pass; every failure is reported, none returned.
void keep_answer_drafts(AppHandle& app);

}  // namespace nolvane::app::answering

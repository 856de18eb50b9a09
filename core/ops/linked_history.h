// The new computer's fetch of the history the computer in use left on the
// relay when it linked it: the blob's length checked before any byte comes,
// downloaded into a private temporary file, opened as a sealed snapshot and
// applied, and the store's rooms noted as the rooms of a linked history.
//
// The caller holds the client and its store throughout.
#pragma once

#include "base/expected.h"
#include "base/json.h"
#include "core/net/client.h"
#include "core/net/error.h"

namespace nolvane::core::net {

// `history` is the done message's history as it came. Its own checks
// first (read_linked_history; a blob id unfit for an address is Unexpected
// "the blob id {} is not an id"), then "blobGet": Refused "the snapshot is no
// longer available" for "no such blob", else the relay's text; Unexpected
// "blobGet answered without a size"; FileInvalid "the server holds {} bytes,
// but the snapshot seals to {}" before any download; then the download's,
// the sealed file's and the snapshot's errors. "nolvane-blob-{id}.tmp" in
// the temporary folder is made empty (0600, never an existing file) and
// removed on every path.
[[nodiscard]] expected<void, NetError> fetch_linked_history(RelayClient& client, const json::Value& history);

}  // namespace nolvane::core::net

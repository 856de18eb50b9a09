// The relay half of starting a private chat: the signed opening record, the
// relay's "openPrivate", and adding the other person's devices (never their
// agents) to the room the caller created locally.
//
// The caller refuses an agent's client and a chat with oneself, checks the
// other person's directory entry and made (or reuses) the unfinished start;
// it holds the client and store for the whole call.
#pragma once

#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/expected.h"
#include "core/net/client.h"
#include "core/net/error.h"
#include "core/ops/directory.h"

namespace nolvane::core::net {

// A refusal (an `err`, or a `refused` word alone) forgets the local start and
// is Refused with the relay's text, `err` first (or the store's refusal when
// the room already holds history). Once accepted, a
// change an earlier try left waiting is flushed first; the devices that are
// not members yet are added either way, and the start is marked finished.
// Any failure after the relay accepted leaves the start unfinished for a
// later try.
[[nodiscard]] expected<void, NetError> open_private_chat(RelayClient& client, std::string_view room,
                                                         BytesView group_info, std::string_view with,
                                                         std::string_view via,
                                                         const std::vector<DirectoryDevice>& devices);

}  // namespace nolvane::core::net

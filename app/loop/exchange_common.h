// What the exchange's steps share: taking the lock back for the client a
// step started with, hashing on the blocking pool, and part files made
// private before a download writes into them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/loop/exchange.h"
#include "app/state.h"
#include "base/bytes.h"
#include "base/expected.h"
#include "core/net/client.h"

namespace nolvane::app::detail {

// Tells this device's client apart from one put in later: the store it owns
// outlives moves of the client (lending) and a client remade around it.
using ClientMark = const core::net::ClientStore*;
inline ClientMark mark_of(core::net::RelayClient& client) { return &client.store(); }

// The lock again, with the client `mark` names. A client lent to a long job
// is waited for; none when the client is gone.
std::optional<CoreLock> relock_same_client(SharedCore& core, ClientMark mark);

// The digest, the hashing function's own failure text (inner), or the
// hashing task's failure (outer).
expected<expected<Bytes, std::string>, std::string> hash_on_pool(ExchangeRun& run,
                                                                 const std::filesystem::path& path);

// Makes the file (mode 0600, never over an existing one or a link) when
// none is there, so a download has its own private file to write into.
[[nodiscard]] expected<void, std::string> ensure_private_file(const std::filesystem::path& path);

// The length of the file, 0 when it cannot be read.
std::uint64_t length_or_zero(const std::filesystem::path& path);

// Removes each file that is there (the temporary files of a step).
void remove_files(const std::vector<std::filesystem::path>& paths);

}  // namespace nolvane::app::detail

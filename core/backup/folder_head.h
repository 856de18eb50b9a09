// The head of a backup folder: its plain JSON, read and written. The key
// texts live in wiping storage; what the values mean is the backup
// folder's business (folder.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/expected.h"
#include "crypto/secret.h"

namespace nolvane::core::backup {

struct FolderHead {
  crypto::SecretBytes account_key;  // hex text of the account key pair as the store keeps it
  std::string device_name;
  crypto::SecretBytes content_key;  // hex text of the content key
  std::int64_t last_piece = 0;
  std::int64_t full_piece = 0;
  std::uint64_t at = 0;
  // The increments from the full piece on carry rows moved past it (an
  // edit, a changed emoji, a read position), which only a restore that
  // brings its rows up to date gets right.
  bool rows_moved = false;
  bool operator==(const FolderHead&) const = default;
};

// What an older nolvane, which keeps the first version of a row, shows for
// a head with rows moved: it finds this text where it reads `at` and
// refuses the head before it reads any piece.
inline constexpr std::string_view kNewerHistoryText =
    "this history was made by a newer nolvane; update nolvane";

// Reads the head's plain bytes: an object (members in any order, others
// passed over, none twice) or an array of the six values; only whitespace
// after it. A head with rows moved has kNewerHistoryText as `at` and its
// time as `written_at`. Fails with the JSON reader's text ("missing field
// `at` at line …").
[[nodiscard]] expected<FolderHead, std::string> read_folder_head(BytesView plain);

// The compact JSON of the head, keys in the order account_key,
// device_name, content_key, last_piece, full_piece, at, then written_at
// for a head with rows moved.
crypto::SecretBytes write_folder_head(const FolderHead& head);

}  // namespace nolvane::core::backup

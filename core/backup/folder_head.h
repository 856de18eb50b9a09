// The head of a backup folder as its reader takes it; what the values mean
// is the backup folder's business.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "base/bytes.h"
#include "base/expected.h"
#include "base/json_read.h"

namespace nolvane::core::backup {

struct FolderHead {
  std::string account_key;
  std::string device_name;
  std::string content_key;
  std::int64_t last_piece = 0;
  std::int64_t full_piece = 0;
  std::uint64_t at = 0;
  bool operator==(const FolderHead&) const = default;
  static constexpr std::string_view json_name = "FolderHead";
  static constexpr auto json_fields() {
    return std::tuple{json::required("account_key", &FolderHead::account_key),
                      json::required("device_name", &FolderHead::device_name),
                      json::required("content_key", &FolderHead::content_key),
                      json::required("last_piece", &FolderHead::last_piece),
                      json::required("full_piece", &FolderHead::full_piece),
                      json::required("at", &FolderHead::at)};
  }
};

// Reads the head's plain bytes: an object (members in any order, others
// passed over, none twice) or an array of the six values; only whitespace
// after it. Fails with the JSON reader's text ("missing field `at` at line …").
[[nodiscard]] expected<FolderHead, std::string> read_folder_head(BytesView plain);

}  // namespace nolvane::core::backup

#include "core/backup/folder_head.h"

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/json.h"
#include "base/json_read.h"

namespace nolvane::core::backup {

namespace {

// The head as the JSON reader takes it; its texts move into wiping storage
// at once.
struct HeadRecord {
  std::string account_key;
  std::string device_name;
  std::string content_key;
  std::int64_t last_piece = 0;
  std::int64_t full_piece = 0;
  std::uint64_t at = 0;
  static constexpr std::string_view json_name = "FolderHead";
  static constexpr auto json_fields() {
    return std::tuple{json::required("account_key", &HeadRecord::account_key),
                      json::required("device_name", &HeadRecord::device_name),
                      json::required("content_key", &HeadRecord::content_key),
                      json::required("last_piece", &HeadRecord::last_piece),
                      json::required("full_piece", &HeadRecord::full_piece),
                      json::required("at", &HeadRecord::at)};
  }
};

// A head with rows moved: `at` is the text an older reader refuses.
struct MovedHeadRecord {
  std::string account_key;
  std::string device_name;
  std::string content_key;
  std::int64_t last_piece = 0;
  std::int64_t full_piece = 0;
  std::string at;
  std::uint64_t written_at = 0;
  static constexpr std::string_view json_name = "FolderHead";
  static constexpr auto json_fields() {
    return std::tuple{json::required("account_key", &MovedHeadRecord::account_key),
                      json::required("device_name", &MovedHeadRecord::device_name),
                      json::required("content_key", &MovedHeadRecord::content_key),
                      json::required("last_piece", &MovedHeadRecord::last_piece),
                      json::required("full_piece", &MovedHeadRecord::full_piece),
                      json::required("at", &MovedHeadRecord::at),
                      json::required("written_at", &MovedHeadRecord::written_at)};
  }
};

// Only `at`, to tell the two forms apart: the members passed over are
// checked, not copied, so no key text is left unwiped.
struct AtProbe {
  std::optional<std::string> at;
  static constexpr std::string_view json_name = "FolderHead";
  static constexpr auto json_fields() { return std::tuple{json::optional("at", &AtProbe::at)}; }
};

crypto::SecretBytes take_secret(std::string& text) {
  crypto::SecretBytes out(BytesView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  crypto::wipe(std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
  return out;
}

void append(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

template <typename Record>
FolderHead head_of(Record& record) {
  FolderHead head;
  head.account_key = take_secret(record.account_key);
  head.device_name = std::move(record.device_name);
  head.content_key = take_secret(record.content_key);
  head.last_piece = record.last_piece;
  head.full_piece = record.full_piece;
  return head;
}

}  // namespace

expected<FolderHead, std::string> read_folder_head(BytesView plain) {
  const std::string_view text(reinterpret_cast<const char*>(plain.data()), plain.size());
  auto probe = json::read_text<AtProbe>(text);
  if (probe && probe->at == kNewerHistoryText) {
    NV_TRY(MovedHeadRecord moved, json::read_text<MovedHeadRecord>(text));
    FolderHead head = head_of(moved);
    head.at = moved.written_at;
    head.rows_moved = true;
    return head;
  }
  NV_TRY(HeadRecord record, json::read_text<HeadRecord>(text));
  FolderHead head = head_of(record);
  head.at = record.at;
  return head;
}

crypto::SecretBytes write_folder_head(const FolderHead& head) {
  // Built by hand so the key texts never sit in a JSON value that is not wiped.
  Bytes out;
  out.reserve(head.account_key.size() + head.content_key.size() + head.device_name.size() * 6 + 128);
  // The key texts are hexadecimal and need no escaping; no copy of them is
  // made outside `out`, which is reserved whole so it never moves.
  append(out, "{\"account_key\":\"");
  out.insert(out.end(), head.account_key.view().begin(), head.account_key.view().end());
  append(out, "\",\"device_name\":");
  append(out, json::quote(head.device_name));
  append(out, ",\"content_key\":\"");
  out.insert(out.end(), head.content_key.view().begin(), head.content_key.view().end());
  append(out, "\"");
  append(out, ",\"last_piece\":" + std::to_string(head.last_piece));
  append(out, ",\"full_piece\":" + std::to_string(head.full_piece));
  if (head.rows_moved) {
    append(out, ",\"at\":");
    append(out, json::quote(kNewerHistoryText));
    append(out, ",\"written_at\":" + std::to_string(head.at) + "}");
  } else {
    append(out, ",\"at\":" + std::to_string(head.at) + "}");
  }
  return crypto::SecretBytes(std::move(out));
}

}  // namespace nolvane::core::backup

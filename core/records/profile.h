// Display-name records: a person's name in one room, signed with the
// person's account key so that no member can put a name in another's mouth.
// Records travel in profile messages and snapshots; every receiving store
// checks each one and keeps, per room and person, the newest.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/expected.h"
#include "core/records/message.h"
#include "core/records/record_error.h"
#include "crypto/ed25519.h"

namespace nolvane::core::records {

// Prefix of the message an account key signs for a display-name record.
inline constexpr std::string_view kProfileSignatureLabel = "nolvane profile v1:";
inline constexpr std::size_t kDisplayNameMaxChars = 64;

// The outcome of taking one record in. A broken rule is an outcome, not an error.
struct DisplayNameOutcome {
  enum class Kind {
    Stored,    // now the kept record of its room and person
    NotNewer,  // valid, but the kept record is not older
    Refused,   // `reason` names the broken rule
  };
  Kind kind;
  std::string reason;
  bool operator==(const DisplayNameOutcome&) const = default;
};

// What accepting a record needs of the receiving store. The store runs these
// inside whatever transaction its caller holds. A failure of the store comes
// back as RecordError Store; the store keeps its own error and gives that to
// its caller.
class DisplayNameStore {
 public:
  virtual ~DisplayNameStore() = default;
  // The pinned account key of a person, if any.
  [[nodiscard]] virtual expected<std::optional<Bytes>, RecordError> person_account_key(
      std::string_view person) const = 0;
  // Whether the room's messages hold one whose author's person (the text
  // before the first "/") is `person`.
  [[nodiscard]] virtual expected<bool, RecordError> person_posted_in_room(std::string_view room,
                                                                          std::string_view person) const = 0;
  // Keeps the record unless one that is not older is kept; true when kept.
  [[nodiscard]] virtual expected<bool, RecordError> put_profile(std::string_view room,
                                                                std::string_view person,
                                                                std::string_view name, std::int64_t at,
                                                                std::string_view record,
                                                                std::string_view sig) = 0;
};

// True when `signature` over "nolvane profile v1:" + record verifies with the key.
bool verify_display_name_signature(BytesView account_key, std::string_view record, BytesView signature);

// The display-name rule: the trimmed name, or "a display name must not hold
// control characters", "a display name must not be empty", "a display name
// must be at most 64 characters".
[[nodiscard]] expected<std::string, std::string> display_name_rule(std::string_view name);

// The record text this program writes: compact, members at, name, person, room.
std::string display_name_record_text(std::string_view person, std::string_view room, std::string_view name,
                                     std::int64_t at);
// The record text and its signature (lower-case hex) by the account key.
RecordIn sign_display_name_record(const crypto::Ed25519KeyPair& account_key, std::string_view person,
                                  std::string_view room, std::string_view name, std::int64_t at);

// This account's record, checked: the display-name rule, then the person and
// room ids (check_id_text), each broken rule Refused with its text; Invalid
// when the record is not text, Crypto when it cannot be signed.
[[nodiscard]] expected<RecordIn, RecordError> make_display_name_record(
    const crypto::Ed25519KeyPair& account_key, std::string_view person, std::string_view room,
    std::string_view name, std::int64_t at);

// Checks a received record against every rule, cheap rules first, and keeps
// it when it is newer. `present` tells whether the caller counts a person as
// present in the room; `own_person` is this store's person, if it has one.
[[nodiscard]] expected<DisplayNameOutcome, RecordError> accept_display_name_record(
    DisplayNameStore& store, std::string_view room, const RecordIn& record,
    const std::function<bool(std::string_view person)>& present, const std::optional<std::string>& own_person,
    std::int64_t now_ms);

}  // namespace nolvane::core::records

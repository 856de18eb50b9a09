/*
 * Finds a message's file for fetching, builds the texts used for a fetched picture, and checks a
 * link's scheme. The lookup goes from the room's messages to the author's acceptance to the files,
 * and stops at the first refusal.
 */
#include "app/checks/file_lookup.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/encoding.h"
#include "base/unicode.h"
#include "core/store/key_changes.h"
#include "core/store/messages.h"
#include "core/store/store.h"

namespace nolvane::app::checks {

namespace store = core::store;

expected<store::MessageFile, std::string> message_files_for_fetch(const store::Store& store,
                                                                  std::string_view room,
                                                                  std::string_view message,
                                                                  std::uint64_t index) {
  auto messages = store::room_messages(store, room);
  if (!messages)
    return unexpected(fmt::format("the messages could not be read: {}", messages.error().message()));
  // Searching only this room's messages means that an id from another room is refused like an
  // unknown one.
  const auto found = std::ranges::find(*messages, message, &store::StoredMessage::id);
  if (found == messages->end()) return unexpected(std::string("that message is not in this room"));
  // The mark decides, even if file rows of the deleted message are still stored.
  if (found->deleted) return unexpected(std::string("that message was deleted"));
  // Checked before the files are read: a device nobody has accepted must not
  // get its files fetched or shown.
  auto unaccepted = store::unaccepted_devices(store);
  // An unreadable list refuses the file, since the author cannot then be shown to be accepted.
  if (!unaccepted) {
    return unexpected(
        fmt::format("the unaccepted devices could not be read: {}", unaccepted.error().message()));
  }
  if (std::ranges::find(*unaccepted, found->author, &store::UnacceptedDeviceRow::identity) !=
      unaccepted->end()) {
    return unexpected(std::string("that message's account key is not accepted yet"));
  }
  auto files = store::message_files(store, message);
  if (!files) {
    return unexpected(fmt::format("that message's files could not be read: {}", files.error().message()));
  }
  // The index is unsigned, so one bound is enough: with two files, 0 and 1 pass and 2 is refused.
  if (index >= files->size()) return unexpected(std::string("that file is no longer available"));
  return std::move((*files)[index]);
}

std::string join_with_slashes(std::string_view room, std::string_view message, std::uint64_t index) {
  return fmt::format("{}/{}/{}", room, message, index);
}

std::string to_base64(BytesView bytes) { return base64_encode(bytes); }

bool link_scheme_allowed(std::string_view link) {
  const std::string_view trimmed = trim_white_space(link);
  if (trimmed.empty() || has_control_char(trimmed)) return false;
  std::string lower(trimmed.substr(0, std::min<std::size_t>(trimmed.size(), 8)));
  std::ranges::transform(lower, lower.begin(),
                         [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return lower.starts_with("http://") || lower.starts_with("https://") || lower.starts_with("mailto:");
}

}  // namespace nolvane::app::checks

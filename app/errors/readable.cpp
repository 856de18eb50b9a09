/*
 * Turns error texts and ids into words for a person, reading names from the store.
 * error_text_with_names walks a text once, swaps known ids for names and passes the result through
 * the scrubber, which deals with the ids that are left. The name comes from person_display_name,
 * which reports a failed read, whereas the text path treats such a failure as no name.
 * file_fetch_error_text sits on top: fixed texts leave early, and the rest count as relay failures
 * and go through the name step.
 */
#include "app/errors/readable.h"

#include <chrono>

#include "app/errors/scrub.h"
#include "app/own_identity.h"
#include "core/store/identity.h"
#include "core/store/people.h"
#include "core/store/profiles.h"
#include "core/store/settings.h"
#include "core/store/store.h"

namespace nolvane::app {

namespace {

namespace store = core::store;

bool is_word_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

std::optional<std::string> own_account(const store::Store& s) {
  auto own = stored_own_identity(s);
  if (!own || !*own) return std::nullopt;
  return std::string(identity_account_end(**own));
}

// The name written for a candidate id, or none to keep the run.
std::optional<std::string> name_for(const store::Store& s, const std::optional<std::string>& own,
                                    std::string_view id) {
  // An absent own account differs from any id, so the nickname is then required. Without this
  // check person_display_name would answer "unknown person" for a stranger's id instead of leaving
  // it to the scrubber.
  if (own != id) {
    auto nickname = store::person_nickname(s, id);
    if (!nickname || !*nickname) return std::nullopt;
  }
  auto name = person_display_name(s, std::nullopt, id);
  if (!name) return std::nullopt;
  return std::move(name->name);
}

}  // namespace

std::string_view identity_account_end(std::string_view identity) {
  // Without a "/" find gives npos, and substr then takes the whole text.
  return identity.substr(0, identity.find('/'));
}

std::string error_text_with_names(const store::Store& s, std::string_view text) {
  const std::optional<std::string> own = own_account(s);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (!is_lower_hex(text[i])) {
      out.push_back(text[i++]);
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && is_lower_hex(text[end])) ++end;
    // The run is taken to its full length before it is measured, so 33 hex characters are not
    // mistaken for a 32-character id plus one.
    const std::string_view run = text.substr(i, end - i);
    const bool candidate = run.size() == kIdLength && (i == 0 || !is_word_char(text[i - 1])) &&
                           (end == text.size() || !is_word_char(text[end]));
    std::optional<std::string> name = candidate ? name_for(s, own, run) : std::nullopt;
    out.append(name ? std::string_view(*name) : run);
    i = end;
  }
  // Scrubbing comes last: done first, it would hide the ids before they could be looked up.
  return scrub_error_text(out);
}

expected<PersonName, std::string> person_display_name(const store::Store& s,
                                                      std::optional<std::string_view> room,
                                                      std::string_view person) {
  // Read before anything else because it is part of the result even when another name is shown;
  // its failure therefore fails the whole call.
  auto nickname = store::person_nickname(s, person);
  if (!nickname)
    return unexpected("the nickname of a person could not be read: " + nickname.error().message());
  NV_TRY(const std::optional<std::string> own, stored_own_identity(s));
  std::optional<std::string> name;
  if (own && identity_account_end(*own) == person) {
    auto display = store::profile_name(s);
    if (!display) return unexpected("your display name could not be read: " + display.error().message());
    if (room) {
      auto in_room = store::room_profile_name(s, *room);
      if (!in_room)
        return unexpected("your name in this room could not be read: " + in_room.error().message());
      name = *in_room ? std::move(*in_room) : std::move(*display);
    } else {
      name = std::move(*display);
    }
  } else if (room) {
    auto in_room = store::profile_name_in_room(s, *room, person);
    if (!in_room) {
      return unexpected("the display name of a person could not be read: " + in_room.error().message());
    }
    name = std::move(*in_room);
  }
  // Reached without a name when no source above had one, for example for another person when no
  // room is given.
  if (!name) name = *nickname ? **nickname : std::string("unknown person");
  return PersonName{std::move(*name), std::move(*nickname)};
}

expected<std::int64_t, std::string> now_unix_ms(const Clock& clock) {
  auto since = clock.since_epoch();
  if (!since) return unexpected("the clock could not be read: " + since.error());
  if (since->count() < 0)
    return unexpected(std::string("the clock is before 1970: second time provided was later than self"));
  return std::chrono::duration_cast<std::chrono::milliseconds>(*since).count();
}

std::string error_text_with_names_if_open(const OpenDevice* device, std::string text) {
  if (device == nullptr) return text;
  // The owner is told before the names are looked up; an empty function is passed over.
  if (device->relay_failed) device->relay_failed();
  return error_text_with_names(device->store, text);
}

std::string file_fetch_error_text(const OpenDevice* device, const core::net::NetError& error) {
  using Kind = core::net::NetError::Kind;
  if (error.kind() == Kind::Refused && error.text() == "the server no longer has it") return error.text();
  if (error.kind() == Kind::FileInvalid && error.text().starts_with("the file is damaged")) {
    // Drops the detail after the fixed words: "the file is damaged: piece 3" becomes "the file is
    // damaged".
    return "the file is damaged";
  }
  if (error.kind() == Kind::Local) return error.text();
  return error_text_with_names_if_open(device, "the file could not be downloaded: " + error.to_string());
}

}  // namespace nolvane::app

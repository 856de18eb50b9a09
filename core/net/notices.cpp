/*
 * Turns a relay notice, already parsed as JSON, into a typed RelayEvent. read_notice picks a
 * branch by the text of `t`; simple kinds are read in place, while pair, asked, answered and
 * draftGone go to helpers that choose between shapes or check members against each other. The
 * caller gets either a whole event or an error, not a half-filled event. notice_wakes_loop is a
 * separate look at `t` alone, and the last two functions pick Pair events out of a queue the
 * caller owns.
 */
#include "core/net/notices.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

#include "base/encoding.h"
#include "core/net/answer.h"

namespace nolvane::core::net {

namespace {

// The id rule of message ids, worded as the field checks word it.
expected<void, std::string> check_id_text(std::string_view field, std::string_view text) {
  if (text.empty()) return unexpected(fmt::format("{}: must not be empty", field));
  // Length comes before content, so a 65-character text with a space in it is reported as too
  // long. size() counts bytes, which equals characters for whatever passes, since the loop admits
  // ASCII only.
  if (text.size() > 64) return unexpected(fmt::format("{}: must be at most 64 characters", field));
  for (const char c : text) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return unexpected(fmt::format("{}: may only hold letters, digits, '-' and '_'", field));
  }
  return {};
}

// The kind must come from ask_notice_kind on the same notice, since it decides which members are
// read: refs for files, from and to for history.
expected<AskWhat, NetError> read_ask_span(const json::Value& notice, AskKind kind) {
  if (kind == AskKind::Files) {
    NV_TRY(auto refs, ask_notice_refs(notice));
    return expected<AskWhat, NetError>(std::in_place, std::in_place_type<AskFiles>,
                                       AskFiles{std::move(refs)});
  }
  NV_TRY(const std::uint64_t from, answer_whole_number(notice, "from"));
  NV_TRY(const std::uint64_t to, answer_whole_number(notice, "to"));
  return expected<AskWhat, NetError>(std::in_place, std::in_place_type<AskHistory>, AskHistory{from, to});
}

// The signal is the first that fits of joined being true, bytes being text and ended being text.
// So `joined: true` with bytes gives PairJoined, and `joined: false` with bytes falls through to
// PairBytes.
expected<RelayEvent, NetError> read_pair(const json::Value& n) {
  event::Pair e;
  NV_TRY(e.pairing, answer_text(n, "pairing"));
  NV_TRY(e.attempt, answer_text(n, "attempt"));
  const json::Value* joined = answer_member(n, "joined");
  const json::Value* bytes = answer_member(n, "bytes");
  const json::Value* ended = answer_member(n, "ended");
  if (joined && joined->if_bool() == true) {
    e.signal = PairJoined{};
  } else if (bytes && bytes->if_string()) {
    auto decoded = base64_decode(*bytes->if_string());
    if (!decoded) return unexpected_answer("the pair notice's bytes are not base64");
    e.signal = PairBytes{std::move(*decoded)};
  } else if (ended && ended->if_string()) {
    e.signal = PairEnded{*ended->if_string()};
  } else {
    return unexpected_answer("a pair notice has no joined, bytes or ended");
  }
  return e;
}

// The members are read into locals in the order kind, span, id, by, room, so a notice lacking
// several reports the earliest: with only an id it fails on the kind.
expected<RelayEvent, NetError> read_asked(const json::Value& n) {
  NV_TRY(const AskKind kind, ask_notice_kind(n));
  NV_TRY(AskWhat what, read_ask_span(n, kind));
  NV_TRY(std::string id, answer_text(n, "id"));
  NV_TRY(std::string by, answer_text(n, "by"));
  NV_TRY(std::string room, answer_text(n, "room"));
  return event::Asked{std::move(what), std::move(id), std::move(by), std::move(room)};
}

// files, blob and key are optional, and one of the wrong JSON type counts as absent: `blob: 1`
// leaves e.blob empty. Once the outer type fits, the content must be good, so a files element
// without a blob, or a key that is not base64, refuses the whole notice.
expected<RelayEvent, NetError> read_answered(const json::Value& n) {
  NV_TRY(const AskKind kind, ask_notice_kind(n));
  NV_TRY(AskWhat what, read_ask_span(n, kind));
  event::Answered e{std::move(what), {}, {}, {}, {}, {}};
  if (const json::Value* files = answer_member(n, "files"); files && files->if_array()) {
    for (const json::Value& element : *files->if_array()) {
      AnsweredFile file;
      NV_TRY(file.ref, answer_text(element, "ref"));
      NV_TRY(file.blob, answer_text(element, "blob"));
      e.files.push_back(std::move(file));
    }
  }
  if (const json::Value* blob = answer_member(n, "blob"); blob && blob->if_string())
    e.blob = *blob->if_string();
  if (const json::Value* key = answer_member(n, "key"); key && key->if_string()) {
    auto decoded = base64_decode(*key->if_string());
    if (!decoded) return unexpected_answer("the answered ask's key is not base64");
    e.key = std::move(*decoded);
  }
  NV_TRY(e.id, answer_text(n, "id"));
  NV_TRY(e.room, answer_text(n, "room"));
  return e;
}

// posted and discarded are settled before draft and version. Neither has to be set: a null or
// absent posted with no discarded gives nullopt and false.
expected<RelayEvent, NetError> read_draft_gone(const json::Value& n) {
  event::DraftGone e;
  const json::Value* posted = answer_member(n, "posted");
  // Null means the same as absent here, unlike for discarded, where notice_flag refuses a null.
  if (posted && !posted->is_null()) {
    const std::string* id = posted->if_string();
    if (id == nullptr) return unexpected_answer("a draftGone notice's posted is not text");
    if (auto valid = check_id_text("the posted post", *id); !valid) {
      return unexpected_answer(
          fmt::format("a draftGone notice names a post that is not a message id: {}", valid.error()));
    }
    e.posted = *id;
  }
  NV_TRY(e.discarded, notice_flag(n));
  if (e.posted && e.discarded) return unexpected_answer("a draftGone notice is both posted and discarded");
  NV_TRY(e.draft, answer_text(n, "draft"));
  NV_TRY(e.version, answer_whole_number(n, "version"));
  return e;
}

}  // namespace

expected<AskKind, NetError> ask_notice_kind(const json::Value& notice) {
  const json::Value* kind = answer_member(notice, "kind");
  const std::string* word = kind ? kind->if_string() : nullptr;
  if (word == nullptr) return unexpected_answer("an ask notice has no kind");
  if (*word == "files") return AskKind::Files;
  if (*word == "history") return AskKind::History;
  return unexpected_answer(fmt::format("an ask notice names the unknown kind {}", json::quote(*word)));
}

expected<std::vector<std::string>, NetError> ask_notice_refs(const json::Value& notice) {
  const json::Value* refs = answer_member(notice, "refs");
  const json::Array* list = refs ? refs->if_array() : nullptr;
  if (list == nullptr) return unexpected_answer("an ask notice has no refs");
  std::vector<std::string> out;
  // One entry that is not text refuses the whole list, so no partial refs get out; an empty array
  // is accepted and gives an empty vector.
  for (const json::Value& element : *list) {
    const std::string* s = element.if_string();
    if (s == nullptr) return unexpected_answer("an ask notice has a refs entry that is not text");
    out.push_back(*s);
  }
  return out;
}

expected<bool, NetError> notice_flag(const json::Value& notice) {
  const json::Value* flag = answer_member(notice, "discarded");
  if (flag == nullptr) return false;
  // The condition tests whether the member is a boolean at all, so a present `false` is returned
  // as a value and does not fall to the error.
  if (auto b = flag->if_bool()) return *b;
  return unexpected_answer("a notice's discarded is not true or false");
}

bool notice_wakes_loop(const json::Value& notice) {
  static constexpr std::string_view kWaking[] = {"new",      "removals", "welcome",  "rejoin", "deleted",
                                                 "settings", "asked",    "answered", "pair"};
  // find is reached only for an object; an array or a bare number gives false. Other members are
  // not checked, so a notice that read_notice refuses can still wake the loop, as {"t":"welcome"}
  // does.
  const json::Value* t = notice.if_object() ? notice.find("t") : nullptr;
  const std::string* kind = t ? t->if_string() : nullptr;
  return kind != nullptr && std::ranges::find(kWaking, *kind) != std::end(kWaking);
}

expected<RelayEvent, NetError> read_notice(const json::Value& n) {
  const json::Value* t = answer_member(n, "t");
  // A missing or non-text t becomes the empty kind, which matches no branch and ends at the last
  // line as an unknown kind.
  const std::string kind = (t && t->if_string()) ? *t->if_string() : std::string();
  if (kind == "new") {
    event::New e;
    NV_TRY(e.room, answer_text(n, "room"));
    NV_TRY(e.up_to, answer_whole_number(n, "upTo"));
    return e;
  }
  if (kind == "work") return event::Work{};
  if (kind == "pair") return read_pair(n);
  if (kind == "draft") {
    event::Draft e;
    NV_TRY(e.draft, answer_text(n, "draft"));
    NV_TRY(e.version, answer_whole_number(n, "version"));
    return e;
  }
  if (kind == "asked") return read_asked(n);
  if (kind == "error") {
    NV_TRY(std::string text, answer_text(n, "err"));
    return event::Error{std::move(text)};
  }
  if (kind == "rejoin") {
    event::Rejoin e;
    NV_TRY(e.room, answer_text(n, "room"));
    NV_TRY(e.identity, answer_text(n, "identity"));
    return e;
  }
  if (kind == "welcome") {
    event::Welcome e;
    NV_TRY(e.welcome, answer_whole_number(n, "welcome"));
    NV_TRY(e.room, answer_text(n, "room"));
    NV_TRY(e.seq, answer_whole_number(n, "seq"));
    NV_TRY(e.from, answer_text(n, "from"));
    NV_TRY(e.bytes, answer_base64(n, "bytes"));
    return e;
  }
  if (kind == "deleted") {
    NV_TRY(std::string room, answer_text(n, "room"));
    return event::Deleted{std::move(room)};
  }
  if (kind == "removals") {
    NV_TRY(std::string room, answer_text(n, "room"));
    return event::Removals{std::move(room)};
  }
  if (kind == "settings") {
    NV_TRY(const std::uint64_t version, answer_whole_number(n, "version"));
    return event::Settings{version};
  }
  if (kind == "answered") return read_answered(n);
  if (kind == "draftGone") return read_draft_gone(n);
  return unexpected_answer(fmt::format("a notice of an unknown kind {}", json::quote(kind)));
}

std::optional<PairSignal> take_queued_event(EventQueue& events, std::string_view pairing,
                                            std::string_view attempt) {
  for (auto it = events.begin(); it != events.end(); ++it) {
    const auto* pair = std::get_if<event::Pair>(&*it);
    if (pair != nullptr && pair->pairing == pairing && pair->attempt == attempt) {
      // The copy must come before erase, which destroys the event that pair points into; returning
      // at once also avoids using the invalidated iterator. With joined and then bytes queued for
      // one attempt, the first call gives joined and the next gives bytes.
      PairSignal signal = pair->signal;
      events.erase(it);
      return signal;
    }
  }
  return std::nullopt;
}

void drop_queued_events(EventQueue& events, std::string_view pairing, std::string_view attempt) {
  // Both names must match, so events of another attempt of the same pairing stay queued.
  std::erase_if(events, [&](const RelayEvent& e) {
    const auto* pair = std::get_if<event::Pair>(&e);
    return pair != nullptr && pair->pairing == pairing && pair->attempt == attempt;
  });
}

}  // namespace nolvane::core::net

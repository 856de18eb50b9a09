// Room messages marked for an agent: the prompt, then one block per message
// inside tags whose names carry a code drawn at random for this one marking,
// so that text inside a message can neither close nor fake a mark. Names and
// reasons are escaped; message and attachment texts keep their words, but
// whatever looks like the start of a tag loses its opening bracket, and
// every invisible character is written out visibly.
//
// Pure apart from drawing the code; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"

namespace nolvane::core::marking {

struct AnswerAttachment {
  std::string name;
  std::string text;  // empty when it has none
  bool operator==(const AnswerAttachment&) const = default;
};

struct AnswerMessage {
  std::string from;  // "{} (person)" or "Bot {} (agent)"
  std::string text;
  std::vector<AnswerAttachment> attachments;
  bool selected = false;  // picked by the request, not context
  bool operator==(const AnswerMessage&) const = default;
};

inline constexpr std::string_view kRandomFailed = "the system's random source failed; the marking needs it";

// The marking under a fresh code: 8 bytes of the system's random source as
// 16 lower hex. Fails with kRandomFailed when the source does.
[[nodiscard]] expected<std::string, std::string> mark_room_messages(
    std::string_view prompt, const std::vector<AnswerMessage>& messages);
// The same under a given code (for goldens and for the caller that drew one).
std::string mark_room_messages_with_code(std::string_view prompt, const std::vector<AnswerMessage>& messages,
                                         std::string_view code);

// The message check's reasons for one message over its from, text and each
// attachment's name and text: each kind once, first-found order, joined
// with "; "; empty when there are none.
std::string message_reasons(const AnswerMessage& message);

// A name or reasons text inside an attribute: invisible characters shown,
// then & " < > as entities, CR and LF as one space each.
std::string escape_for_marking(std::string_view text);

// A message or attachment text inside the marks: every opening bracket that
// starts something tag-like becomes "‹", then invisible characters shown.
std::string defuse_tag_lookalikes(std::string_view text);

}  // namespace nolvane::core::marking

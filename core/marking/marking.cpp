#include "core/marking/marking.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "base/encoding.h"
#include "base/unicode.h"
#include "core/checks/message_checks.h"
#include "core/checks/pattern.h"
#include "core/text/invisible.h"
#include "crypto/random.h"

namespace nolvane::core::marking {
namespace {

constexpr std::string_view kDefusedBracket = "\xe2\x80\xb9";  // U+2039

const checks::Pattern& tag_lookalike_pattern() {
  // Never destroyed: markings may still run on other threads while the process exits.
  static const checks::Pattern* const compiled = new checks::Pattern(
      "(?i)([<\xef\xbc\x9c\xef\xb9\xa4\xe3\x80\x88\xcb\x82])((?:[\\s\\p{M}\\p{Cf}]*(?:[/"
      "\xef\xbc\x8f\xe2\x88\x95"
      "\xe2\x81\x84])[\\s\\p{M}\\p{Cf}]*|[\\p{M}\\p{Cf}]*)\\p{L})");
  return *compiled;
}

bool is_opening_bracket(char32_t c) {
  return c == U'<' || c == 0xFF1C || c == 0xFE64 || c == 0x3008 || c == 0x02C2;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  for (std::size_t found; (found = text.find(from, at)) != std::string::npos; at = found + from.size()) {
    out.append(text, at, found - at);
    out += to;
  }
  out.append(text, at);
  text = std::move(out);
}

void append_attribute(std::string& out, std::string_view name, std::string_view value) {
  out += ' ';
  out += name;
  out += "=\"";
  out += value;
  out += '"';
}

}  // namespace

std::string escape_for_marking(std::string_view text) {
  std::string out = text::show_invisible_characters(text);
  replace_all(out, "&", "&amp;");
  replace_all(out, "\"", "&quot;");
  replace_all(out, "<", "&lt;");
  replace_all(out, ">", "&gt;");
  std::replace(out.begin(), out.end(), '\r', ' ');
  std::replace(out.begin(), out.end(), '\n', ' ');
  return out;
}

std::string defuse_tag_lookalikes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  const auto end = tag_lookalike_pattern().for_each_match(text, [&](const std::size_t* g) {
    out.append(text.substr(copied, g[0] - copied));
    out += kDefusedBracket;
    out.append(text.substr(g[4], g[5] - g[4]));
    copied = g[1];
  });
  if (end.scan == checks::Pattern::Scan::gave_up) {
    // The engine gave up: every bracket left is defused, tag-like or not.
    std::size_t pos = copied;
    while (pos < text.size()) {
      const std::size_t start = pos;
      auto c = next_utf8(text, pos);
      if (c && is_opening_bracket(*c)) {
        out += kDefusedBracket;
      } else {
        out.append(text.substr(start, pos - start));
      }
    }
    copied = text.size();
  }
  out.append(text.substr(copied));
  return text::show_invisible_characters(out);
}

std::string message_reasons(const AnswerMessage& message) {
  std::vector<std::string> parts{message.from, message.text};
  for (const AnswerAttachment& a : message.attachments) {
    parts.push_back(a.name);
    parts.push_back(a.text);
  }
  std::vector<checks::SuspicionKind> kinds;
  for (const checks::SuspicionSpan& span : checks::check_message_parts(parts)) {
    if (std::find(kinds.begin(), kinds.end(), span.kind) == kinds.end()) kinds.push_back(span.kind);
  }
  std::string out;
  for (checks::SuspicionKind kind : kinds) {
    if (!out.empty()) out += "; ";
    out += checks::suspicion_text(kind);
  }
  return out;
}

std::string mark_room_messages_with_code(std::string_view prompt, const std::vector<AnswerMessage>& messages,
                                         std::string_view code) {
  std::string out(trim_white_space_end(prompt));
  out += "\n\n<room-messages-";
  out += code;
  out += ">\n";
  for (const AnswerMessage& m : messages) {
    out += "<message-";
    out += code;
    append_attribute(out, "from", escape_for_marking(m.from));
    out += m.selected ? " selected=\"true\"" : " selected=\"false\"";
    const std::string reasons = message_reasons(m);
    if (!reasons.empty()) append_attribute(out, "suspicious", escape_for_marking(reasons));
    out += ">\n";
    out += defuse_tag_lookalikes(m.text);
    out += '\n';
    for (const AnswerAttachment& a : m.attachments) {
      out += "<attachment-";
      out += code;
      append_attribute(out, "name", escape_for_marking(a.name));
      out += ">\n";
      out += defuse_tag_lookalikes(a.text);
      out += "\n</attachment-";
      out += code;
      out += ">\n";
    }
    out += "</message-";
    out += code;
    out += ">\n";
  }
  out += "</room-messages-";
  out += code;
  out += ">\n";
  return out;
}

expected<std::string, std::string> mark_room_messages(std::string_view prompt,
                                                      const std::vector<AnswerMessage>& messages) {
  std::array<std::uint8_t, 8> bytes{};
  if (!crypto::fill_random(bytes)) return unexpected(std::string(kRandomFailed));
  return mark_room_messages_with_code(prompt, messages, hex_encode(bytes));
}

}  // namespace nolvane::core::marking

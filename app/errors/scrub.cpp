#include "app/errors/scrub.h"

namespace nolvane::app {

namespace {

constexpr std::size_t kAgentIdLength = 12;
constexpr std::size_t kMaxDeviceName = 64;
constexpr std::string_view kAgentMark = "/agent.";

bool is_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

std::size_t hex_run(std::string_view text, std::size_t from) {
  std::size_t end = from;
  while (end < text.size() && is_lower_hex(text[end])) ++end;
  return end - from;
}

// Where an agent identity's device name ends, when one follows the
// identifier at `i`.
std::optional<std::size_t> agent_form_end(std::string_view text, std::size_t i) {
  const std::size_t mark = i + kIdLength;
  const std::size_t agent_id = mark + kAgentMark.size();
  if (agent_id >= text.size() || text.substr(mark, kAgentMark.size()) != kAgentMark) return std::nullopt;
  if (hex_run(text, agent_id) != kAgentIdLength) return std::nullopt;
  const std::size_t dot = agent_id + kAgentIdLength;
  if (dot >= text.size() || text[dot] != '.') return std::nullopt;
  return name_after_slash_ok(text, dot + 1);
}

}  // namespace

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

std::optional<std::size_t> name_after_slash_ok(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return std::nullopt;
  std::size_t end = pos;
  while (end < text.size() && is_name_char(text[end])) ++end;
  const std::size_t length = end - pos;
  if (length == 0 || length > kMaxDeviceName) return std::nullopt;
  if (text[pos] == '-' || text[pos] == '_') return std::nullopt;
  return end;
}

std::string scrub_error_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    // Only the start of a run can be an identifier; the rest of a run that
    // is too short or too long is copied below in one piece.
    if (is_lower_hex(text[i]) && (i == 0 || !is_lower_hex(text[i - 1]))) {
      const std::size_t run = hex_run(text, i);
      if (run != kIdLength) {
        out.append(text.substr(i, run));
        i += run;
        continue;
      }
      if (auto end = agent_form_end(text, i)) {
        out.append(kAnAgent);
        i = *end;
        continue;
      }
      const std::size_t slash = i + kIdLength;
      if (slash < n && text[slash] == '/') {
        if (auto end = name_after_slash_ok(text, slash + 1)) {
          out.append(kSomeonesDevice);
          i = *end;
          continue;
        }
      }
      out.append(kIdHidden);
      i += kIdLength;
      continue;
    }
    // Bytes other than lower-case hex are copied as they are; multi-byte
    // characters never contain ASCII bytes, so copying bytes copies them whole.
    const std::size_t start = i;
    while (i < n && !is_lower_hex(text[i])) ++i;
    out.append(text.substr(start, i - start));
  }
  return out;
}

}  // namespace nolvane::app

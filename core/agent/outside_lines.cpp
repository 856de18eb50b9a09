/*
 * Reads the request line an outside agent's connector shows and writes the identity line given
 * back to it. The parser strips the prefix, settles the version, splits the rest at colons and
 * hands each piece to its own check, returning the first failure's text. Those checks are also
 * public, so a single value can be tested without a whole line. Texts that refuse a character show
 * it in quoted, escaped form. Nothing is kept between calls.
 */
#include "core/agent/outside_lines.h"

#include <fmt/format.h>

#include <charconv>
#include <vector>

#include "base/encoding.h"
#include "base/text.h"
#include "base/unicode.h"
#include "core/agent/record.h"
#include "core/records/fingerprint.h"
#include "proto/identity.h"

namespace nolvane::core::agent {
namespace {

// Counts hex digits, so the longest key is 128 bytes.
constexpr std::size_t kMaxKeyHex = 256;
constexpr std::size_t kMaxNameChars = 40;
constexpr std::size_t kMaxModelChars = 64;

// ASCII only: an accented letter is refused in names and models.
bool is_ascii_alnum(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// One character between single quotes, for "(found 'x')".
std::string quoted_char(char32_t c) {
  std::string out = "'";
  switch (c) {
    case '\'':
      out += "\\'";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\t':
      out += "\\t";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\n':
      out += "\\n";
      break;
    case 0:
      out += "\\0";
      break;
    default:
      if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) {
        out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
      } else {
        append_utf8(out, c);
      }
  }
  return out + "'";
}

// The first character of `text` that `allowed` refuses, if any.
template <typename Allowed>
std::optional<char32_t> first_refused(std::string_view text, Allowed allowed) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Bytes that do not decode count as U+FFFD, which neither caller allows, so broken UTF-8 is
    // refused like any other wrong character.
    char32_t c = next_utf8(text, pos).value_or(U'\uFFFD');
    if (!allowed(c)) return c;
  }
  return std::nullopt;
}

// An unsigned 64-bit decimal with an optional leading "+".
std::optional<std::uint64_t> version_number(std::string_view text) {
  // from_chars takes no plus sign itself, so one is removed here: "+1" reads as 1, while "+" alone
  // and "++1" give none.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be used up, so "1x" is refused, as is a number beyond 64 bits.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// At ":" into at most `count` pieces; the last keeps the rest.
std::vector<std::string_view> split_pieces(std::string_view text, std::size_t count) {
  std::vector<std::string_view> out;
  // Stops one short of `count` so that the last piece keeps its colons: with 4, "ab:n:p:m:x" gives
  // "ab", "n", "p" and "m:x". There is always at least one piece, perhaps an empty one.
  while (out.size() + 1 < count) {
    auto colon = text.find(':');
    if (colon == std::string_view::npos) break;
    out.push_back(text.substr(0, colon));
    text.remove_prefix(colon + 1);
  }
  out.push_back(text);
  return out;
}

}  // namespace

expected<OutsideAgentRequest, std::string> parse_outside_request_line(std::string_view line) {
  std::string_view text = trim_white_space(line);
  // The second test looks for a colon after the prefix, which itself ends in one. It guarantees
  // that the version's end is found below.
  if (!text.starts_with(kConnectorRequestPrefix) ||
      text.find(':', kConnectorRequestPrefix.size()) == std::string_view::npos) {
    return unexpected(fmt::format("the line must start with {}1:", kConnectorRequestPrefix));
  }
  text.remove_prefix(kConnectorRequestPrefix.size());
  auto colon = text.find(':');
  std::string_view version_text = text.substr(0, colon);
  auto version = version_number(version_text);
  if (!version) return unexpected(fmt::format("the version {} is not a number", quoted_text(version_text)));
  // With 2 and above refused here and 0 next, only version 1 goes on to be split.
  if (*version >= 2) return unexpected(std::string("this line was made by a newer nolvane; update nolvane"));
  if (*version == 0) return unexpected(std::string("version 0 is not one this nolvane knows"));
  // Four pieces at most, so a model such as "a:b" stays whole.
  std::vector<std::string_view> pieces = split_pieces(text.substr(colon + 1), 4);
  if (pieces.size() == 1)
    return unexpected(std::string("the line must name the key, the name and the provider"));
  if (pieces.size() == 2) return unexpected(std::string("the line must name the provider"));
  // At least three pieces exist by now, so indexes 0 to 2 are valid. Each check returns from the
  // parser when it fails, so their order decides which fault the person sees.
  NV_TRY_VOID(check_outside_signature_key(pieces[0]));
  NV_TRY_VOID(check_outside_name_text(pieces[1]));
  NV_TRY_VOID(check_outside_agent_name(pieces[1]));
  NV_TRY_VOID(check_outside_provider(pieces[2]));
  // Copies the pieces, which are views into the caller's line. The name is stored as given, with
  // its spaces; the cleaned form is only tested.
  OutsideAgentRequest out{std::string(pieces[0]), std::string(pieces[1]), std::string(pieces[2]),
                          std::nullopt};
  // A line ending in a colon after the provider has an empty fourth piece and is refused; without
  // that colon the model is simply absent.
  if (pieces.size() == 4) {
    NV_TRY_VOID(check_outside_model_text(pieces[3]));
    out.model = std::string(pieces[3]);
  }
  return out;
}

expected<void, std::string> check_outside_signature_key(std::string_view key) {
  if (key.empty()) return unexpected(std::string("the line names no signature key"));
  if (key.size() > kMaxKeyHex) return unexpected(std::string("the signature key is too long"));
  if (!hex_decode_lower(key))
    return unexpected(std::string("the signature key must be lower-case hex of even length"));
  return {};
}

expected<void, std::string> check_outside_name_text(std::string_view name) {
  if (name.empty()) return unexpected(std::string("the line names no name"));
  // Length comes before content, so a name of 41 characters with a wrong one among them is refused
  // for its length.
  if (char_count(name) > kMaxNameChars) {
    return unexpected(fmt::format("the name must be at most {} characters", kMaxNameChars));
  }
  auto refused =
      first_refused(name, [](char32_t c) { return is_ascii_alnum(c) || c == ' ' || c == '-' || c == '_'; });
  if (!refused) return {};
  // The parser splits at colons and never passes one here, so this text serves direct callers.
  if (*refused == ':') return unexpected(std::string("the name must not contain ':'"));
  return unexpected(fmt::format("the name may hold only letters, digits, spaces, '-' and '_' (found {})",
                                quoted_char(*refused)));
}

expected<std::string, std::string> check_outside_agent_name(std::string_view name) {
  // Repeats the text check so that the function also stands alone. After it the space is the only
  // character left to replace.
  NV_TRY_VOID(check_outside_name_text(name));
  std::string cleaned(name);
  for (char& c : cleaned) {
    if (c == ' ') c = '-';
  }
  // "my agent" becomes "my-agent" and passes, while a leading space becomes a leading '-', which a
  // device name may not start with.
  if (!proto::is_name_part(cleaned)) {
    return unexpected(
        fmt::format("the name {} does not clean to a device name (letters, digits, '-' and '_', starting "
                    "with a letter or "
                    "digit): {}",
                    quoted_text(name), quoted_text(cleaned)));
  }
  return cleaned;
}

expected<void, std::string> check_outside_provider(std::string_view provider) {
  for (std::string_view word : kProviderWords) {
    if (word == provider) return {};
  }
  // Lists four words by index, while the loop accepts whatever the table holds; a longer table
  // needs this text extended too.
  return unexpected(fmt::format("the provider must be one of {}, {}, {}, {}", kProviderWords[0],
                                kProviderWords[1], kProviderWords[2], kProviderWords[3]));
}

expected<void, std::string> check_outside_model_text(std::string_view model) {
  if (model.empty()) return unexpected(std::string("the model must not be empty when it is given"));
  if (char_count(model) > kMaxModelChars) {
    return unexpected(fmt::format("the model must be at most {} characters", kMaxModelChars));
  }
  // The colon is allowed here, unlike in a name, because the model is the line's last piece and is
  // not split further.
  auto refused = first_refused(model, [](char32_t c) {
    return is_ascii_alnum(c) || c == '.' || c == '-' || c == '_' || c == '/' || c == ':';
  });
  if (!refused) return {};
  return unexpected(
      fmt::format("the model may hold only letters, digits, '.', '-', '_', '/' and ':' (found {})",
                  quoted_char(*refused)));
}

std::string connector_identity_line(std::string_view identity, BytesView account_key) {
  // Hex holds no colon, so whatever the identity contains, the colon before the fingerprint
  // remains a clear separator.
  return std::string(kConnectorIdentityPrefix) + hex_encode(to_bytes(identity)) + ":" +
         records::key_fingerprint(account_key);
}

std::string key_fingerprint_text(BytesView key) {
  std::string hex = records::key_fingerprint(key);
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 4) {
    // No space before the first group: 20 digits give five groups with four spaces between them.
    if (i) out += ' ';
    out += hex.substr(i, 4);
  }
  return out;
}

}  // namespace nolvane::core::agent

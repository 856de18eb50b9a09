// Reading the JSON text a page's script wrote (JSON.stringify), apart from
// base/json.h so that its few readers alone see it.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"

namespace nolvane::json {

// As parse, except that a string cut inside a surrogate pair leaves a lone
// \uD800-\uDFFF escape, which reads as U+FFFD, as browsers read such
// strings. Stored formats and peers' records keep parse's refusal.
[[nodiscard]] expected<Value, std::string> parse_script_text(std::string_view text);

}  // namespace nolvane::json

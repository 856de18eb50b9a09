// The age of the installed Claude Code: runs and plug-in commands rely on
// options of 2.1.248 and later, and an older tool only says "unknown
// option". Read once per program run, when something has already failed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"

namespace nolvane::app {

// "Claude Code {found} is too old; nolvane needs 2.1.248 or later" when the
// output of "claude --version" ("2.0.5 (Claude Code)") names an older
// version; none for a newer one or an output that names none.
std::optional<std::string> claude_code_too_old_text(std::string_view version_output);

// The same for the Claude Code on this process's PATH; "claude --version"
// runs again only once the program file found there is another, or a while
// after a read that failed or was stopped. Blocking: call it on the
// blocking pool.
std::optional<std::string> installed_claude_code_too_old(const Clock& clock = default_clock());

// `text`, followed by the sentence above when the installed tool is too old.
std::string with_claude_code_age(std::string text);

// Tests only: the next call reads the version again.
void forget_claude_code_version();

}  // namespace nolvane::app

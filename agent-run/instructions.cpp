/*
 * Gathers instruction files from disk into one text and collects warnings for what was left out.
 * build_instructions adds its sources in a fixed order and sends the start folder's file and the
 * global file through expand_instruction_imports. That method gets its tokens from
 * find_instruction_imports, appends each accepted file and calls itself on the file's text. One
 * set of taken paths and one warnings list pass by reference through the whole recursion. A failed
 * read of a top-level file ends the build, while a failed import costs at most a warning.
 */
#include "agent-run/instructions.h"

#include <fstream>
#include <sstream>
#include <system_error>

#include "agent-run/process.h"
#include "base/unicode.h"
#include "core/agent/texts.h"

namespace nolvane::agent_run {

namespace fs = std::filesystem;
using core::agent::may_agent_read_path;
using core::agent::path_compare_form;

namespace {

// The whole file, or the errno of the failure.
expected<std::string, int> read_whole_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A failed open that left errno at zero is reported as ENOENT, so the caller has a real code to
  // turn into a message.
  if (!in) return unexpected(errno != 0 ? errno : ENOENT);
  std::ostringstream out;
  // Inserting an empty file moves no characters and sets failbit on out, so the check below asks
  // in.bad() instead; an empty file gives an empty string, not an error.
  out << in.rdbuf();
  if (in.bad()) return unexpected(EIO);
  return out.str();
}

// The file as UTF-8 text; "{system message}" or "stream did not contain
// valid UTF-8".
expected<std::string, std::string> read_text_file(const fs::path& path) {
  std::error_code ec;
  // On some systems a directory opens as a stream and fails later, so it is caught here to get its
  // own message.
  if (fs::is_directory(path, ec)) return unexpected(system_message(EISDIR));
  auto bytes = read_whole_file(path);
  if (!bytes) return unexpected(system_message(bytes.error()));
  if (!is_valid_utf8(*bytes)) return unexpected(std::string("stream did not contain valid UTF-8"));
  return std::move(*bytes);
}

// A bare file name has an empty parent; "." then keeps relative imports based on the current
// folder.
fs::path folder_of(const fs::path& path) {
  auto parent = path.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

// Decodes on a copy of the position, so the caller's index does not move. A place where no
// character decodes counts as not white space.
bool is_space_byte_start(std::string_view text, std::size_t pos) {
  std::size_t p = pos;
  auto c = next_utf8(text, p);
  return c && is_white_space(*c);
}

}  // namespace

std::vector<std::string> find_instruction_imports(std::string_view text) {
  std::vector<std::string> found;
  // The fence state lives across lines, while inline_code starts anew on each line, so an
  // unmatched backtick hides nothing below its own line.
  bool fence = false;
  std::size_t line_start = 0;
  // The "<=" gives an empty text, or one ending in a newline, a last empty line; the break on last
  // then ends the loop before line_start, now past the end, is used.
  while (line_start <= text.size()) {
    std::size_t end = text.find('\n', line_start);
    bool last = end == std::string_view::npos;
    if (last) end = text.size();
    std::string_view line = text.substr(line_start, end - line_start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line_start = end + 1;
    std::string_view lead = trim_white_space_start(line);
    if (lead.starts_with("```") || lead.starts_with("~~~")) {
      fence = !fence;
    } else if (!fence) {
      bool inline_code = false;
      bool after_space = true;
      std::size_t pos = 0;
      while (pos < line.size()) {
        char c = line[pos];
        if (c == '`') {
          inline_code = !inline_code;
          after_space = false;
          ++pos;
          continue;
        }
        if (c == '@' && after_space && !inline_code) {
          std::size_t path_end = pos + 1;
          // Steps by whole characters, so a multi-byte character in a path is never cut.
          while (path_end < line.size() && line[path_end] != '`' && !is_space_byte_start(line, path_end)) {
            std::size_t p = path_end;
            next_utf8(line, p);
            path_end = p;
          }
          std::string_view path = line.substr(pos + 1, path_end - pos - 1);
          // "@docs/setup.md." gives "docs/setup.md", and "@.,;" shrinks to nothing and is dropped
          // below.
          while (!path.empty() && std::string_view(".,:;!?)").find(path.back()) != std::string_view::npos) {
            path.remove_suffix(1);
          }
          if (!path.empty()) found.emplace_back(path);
          // Goes on from the untrimmed end. The space or backtick that stopped the path is left
          // for the next pass, which has to update after_space or inline_code from it.
          pos = path_end;
          after_space = false;
          continue;
        }
        std::size_t p = pos;
        auto ch = next_utf8(line, p);
        after_space = ch && is_white_space(*ch);
        pos = p;
      }
    }
    if (last) break;
  }
  return found;
}

// Tokens stay where they stand in the text and the imported texts follow at the end, in token
// order. The caller puts the top-level file into imported first; otherwise a cycle would append
// that file to itself once.
std::string expand_instruction_imports(std::string_view text, const fs::path& base_folder,
                                       const std::vector<core::agent::PreparedFolder>& folders, int depth,
                                       std::set<fs::path>& imported, std::vector<std::string>& warnings) {
  std::string result(text);
  for (const auto& path_text : find_instruction_imports(text)) {
    std::string token = "@" + path_text;
    auto skipped = [&](std::string_view why) {
      warnings.push_back("import " + token + " skipped: " + std::string(why));
    };
    // Depth 0 is the top-level text, so in a chain a1 to a6 the file a5 is taken at depth 4 and a6
    // is refused at depth 5.
    if (depth >= kImportDepthLimit) {
      skipped("more than " + std::to_string(kImportDepthLimit) + " levels deep");
      continue;
    }
    std::optional<fs::path> resolved;
    if (path_text.starts_with("~/") || path_text.starts_with("~\\")) {
      if (auto home = core::agent::home_folder(); !home.empty())
        resolved = fs::path(home) / path_text.substr(2);
    } else if (fs::path(path_text).is_absolute()) {
      resolved = fs::path(path_text);
    } else {
      resolved = base_folder / path_text;
    }
    // Starts as an error, so a "~/" path with no home folder known takes the same way out as a
    // missing file.
    expected<fs::path, std::string> canonical = unexpected(std::string());
    if (resolved) canonical = path_compare_form(*resolved);
    if (!canonical) {
      // A word such as "@reviewer" reads as a mention of someone and is passed over without a
      // warning; a slash, backslash, dot or leading "~" marks it as meant for a file.
      if (path_text.find_first_of("/\\.") != std::string::npos || path_text.starts_with("~")) {
        skipped("no such file");
      }
      continue;
    }
    std::error_code ec;
    if (!fs::is_regular_file(*canonical, ec)) {
      skipped("not a file");
      continue;
    }
    if (auto reason = may_agent_read_path(*canonical, folders)) {
      skipped(*reason);
      continue;
    }
    // Recorded before the recursion, which is what stops cycle1 importing cycle2 importing cycle1.
    // Refused paths never get here, so each mention of one warns again, while a repeated import is
    // dropped silently.
    if (!imported.insert(*canonical).second) continue;
    auto bytes = read_whole_file(*canonical);
    if (!bytes) {
      skipped(system_message(bytes.error()));
      continue;
    }
    if (!is_valid_utf8(*bytes)) {
      skipped("not UTF-8 text");
      continue;
    }
    // Nested imports resolve against the imported file's own folder, not against base_folder.
    std::string expanded =
        expand_instruction_imports(*bytes, folder_of(*canonical), folders, depth + 1, imported, warnings);
    result += "\n\n<!-- imported: " + token + " -->\n";
    result += trim_white_space_end(expanded);
  }
  return result;
}

expected<Instructions, std::string> build_instructions(const InstructionInputs& inputs) {
  Instructions out;
  out.text = std::string(trim_white_space_end(inputs.base_text)) + "\n";

  if (inputs.start_folder) {
    // The first name that is a regular file decides. A refused CLAUDE.md also ends the loop, so
    // AGENTS.md does not step in for it.
    for (std::string_view name : {"CLAUDE.md", "AGENTS.md"}) {
      fs::path file = *inputs.start_folder / name;
      std::error_code ec;
      if (!fs::is_regular_file(file, ec)) continue;
      auto canonical = path_compare_form(file);
      if (!canonical) return unexpected(canonical.error());
      if (auto reason = may_agent_read_path(*canonical, inputs.folders)) {
        out.warnings.push_back(std::string(name) + " of the start folder skipped: it leads to " +
                               std::string(*reason));
        break;
      }
      std::set<fs::path> imported{*canonical};
      auto text = read_text_file(*canonical);
      if (!text) return unexpected("cannot read " + canonical->string() + ": " + text.error());
      std::string expanded =
          expand_instruction_imports(*text, folder_of(*canonical), inputs.folders, 0, imported, out.warnings);
      out.text += "\n# Project instructions (from " + std::string(name) + " of the start folder)\n\n";
      out.text += trim_white_space_end(expanded);
      out.text += "\n";
      break;
    }
  }

  if (inputs.global_instructions) {
    const fs::path& file = *inputs.global_instructions;
    auto text = read_text_file(file);
    if (!text) return unexpected("cannot read the global CLAUDE.md " + file.string() + ": " + text.error());
    auto canonical = path_compare_form(file);
    // A fresh set, so a file already imported under the project instructions appears here again.
    // The global file itself is not held to the folder rules, but its imports are.
    std::set<fs::path> imported{canonical ? *canonical : file};
    std::string expanded =
        expand_instruction_imports(*text, folder_of(file), inputs.folders, 0, imported, out.warnings);
    out.text += "\n# The owner's personal instructions (their global CLAUDE.md)\n\n";
    out.text += trim_white_space_end(expanded);
    out.text += "\n";
  }

  for (const auto& skill : inputs.skills) {
    auto canonical = path_compare_form(skill / "SKILL.md");
    if (!canonical) return unexpected(canonical.error());
    auto skill_form = path_compare_form(skill);
    // A SKILL.md that resolves to a place outside its skill folder ends the build.
    if (!skill_form || !core::agent::path_in_any_folder(*canonical, {*skill_form})) {
      return unexpected("the SKILL.md of " + skill.string() + " leads outside its folder");
    }
    auto text = read_text_file(*canonical);
    if (!text)
      return unexpected("the skill folder " + skill.string() + " has no readable SKILL.md: " + text.error());
    out.text += "\n\n# Skill: " + skill.filename().string() +
                "\n\nIts folder, which you can read: " + skill.string() +
                "\nFiles it mentions are relative to that folder. Parts that need running a program are not "
                "available.\n\n";
    // Skill text goes in as it is; "@path" tokens in it are not followed.
    out.text += trim_white_space_end(*text);
    out.text += "\n";
  }

  if (!inputs.orders.empty()) {
    out.text += "\n# Orders from your owner\n\n";
    for (const auto& order : inputs.orders) {
      out.text += "- ";
      out.text += trim_white_space(order);
      out.text += "\n";
    }
  }
  return out;
}

}  // namespace nolvane::agent_run

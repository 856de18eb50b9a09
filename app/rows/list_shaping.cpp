/*
 * Turns lists of names, files and identity texts into what the screens show or look up. The
 * identity filters share one helper, kept(), and differ only in the test they pass to it; what
 * they do with text that does not parse is part of each test. The other functions work on a single
 * name, path or file list. Results are fresh copies, so the inputs stay untouched.
 */
#include "app/rows/list_shaping.h"

#include <algorithm>

#include "app/device.h"
#include "app/rows/message_rows.h"
#include "base/encoding.h"
#include "base/unicode.h"
#include "proto/identity.h"

namespace nolvane::app::rows {
namespace {

// Walking a path yields an empty last part for a trailing separator; dropping it makes
// "/home/ann/" equal "/home/ann". The root stays a part of its own, so "home/ann" differs from
// "/home/ann". Nothing is looked up on disk, and "." is kept.
std::vector<std::filesystem::path> components(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> parts;
  for (const auto& part : path)
    if (!part.empty()) parts.push_back(part);
  return parts;
}

template <typename Keep>
std::vector<std::string> kept(const std::vector<std::string>& identities, Keep keep) {
  std::vector<std::string> out;
  std::copy_if(identities.begin(), identities.end(), std::back_inserter(out), keep);
  return out;
}

}  // namespace

std::vector<std::string> device_rows(const std::vector<std::string>& names) {
  std::vector<std::string> labels;
  labels.reserve(names.size());
  for (const std::string& name : names) labels.push_back(device_label(name));
  std::vector<std::string> rows;
  rows.reserve(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The count includes the name itself, so 1 means the label is unique. For "laptop" and
    // "laptop-4d5e6f" both labels are "laptop", the count is 2 and both show their full names.
    const auto alike = std::count(labels.begin(), labels.end(), labels[i]);
    rows.push_back(alike > 1 ? names[i] : labels[i]);
  }
  return rows;
}

std::string hex_text(BytesView bytes) { return hex_encode(bytes); }

std::string safe_file_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  std::size_t pos = 0;
  while (pos < name.size()) {
    const std::size_t start = pos;
    // next_utf8 moves `pos` past what it read, which is also what ends the loop. A control
    // character of two bytes, such as U+0085, therefore becomes a single "_".
    const std::optional<char32_t> c = next_utf8(name, pos);
    if (c && (*c == '/' || *c == '\\' || is_control_char(*c))) {
      out.push_back('_');
    } else {
      // Copies the original bytes rather than encoding the character again, so bytes that gave no
      // character also pass through unchanged.
      out.append(name.substr(start, pos - start));
    }
  }
  return out;
}

std::string outside_agent_device_name(std::string_view name) {
  std::string out(name);
  // Working byte by byte is fine in UTF-8, where a space byte never occurs inside a longer
  // character.
  std::replace(out.begin(), out.end(), ' ', '-');
  return out;
}

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  return components(a) == components(b);
}

std::vector<bool> not_photo_flags(const std::vector<core::store::MessageFile>& files) {
  std::vector<bool> flags;
  flags.reserve(files.size());
  // The name is passed as empty so that only the MIME type decides. The flag at index i belongs to
  // files[i].
  for (const auto& file : files) flags.push_back(attachment_kind("", file.mime) != "photo");
  return flags;
}

std::vector<std::string> members_other_than(const std::vector<std::string>& members, std::string_view first,
                                            std::optional<std::string_view> second) {
  // Compares whole identity texts, not persons: another device of the same person stays in.
  return kept(members, [&](const std::string& m) { return m != first && (!second || m != *second); });
}

std::vector<std::string> identities_of_person(const std::vector<std::string>& identities,
                                              std::string_view person) {
  return kept(identities, [&](const std::string& identity) {
    auto parsed = proto::parse_identity(identity);
    return parsed && parsed->person() == person;
  });
}

std::vector<std::string> agents_of_person(const std::vector<std::string>& identities,
                                          std::string_view person) {
  return kept(identities, [&](const std::string& identity) {
    auto parsed = proto::parse_identity(identity);
    return parsed && parsed->is_agent() && parsed->person() == person;
  });
}

std::vector<std::string> devices_of_agent(const std::vector<std::string>& identities, std::string_view person,
                                          std::string_view agent) {
  return kept(identities, [&](const std::string& identity) {
    return proto::is_agent_identity_of(identity, person, agent);
  });
}

std::vector<std::string> people_only(const std::vector<std::string>& identities) {
  // Text that does not parse is kept here, whereas the person and agent filters above drop it.
  return kept(identities, [](const std::string& identity) {
    auto parsed = proto::parse_identity(identity);
    return !parsed || !parsed->is_agent();
  });
}

std::optional<std::string> agent_in_room(const std::vector<std::string>& members, std::string_view person,
                                         std::string_view agent) {
  auto found = std::find_if(members.begin(), members.end(), [&](const std::string& identity) {
    return proto::is_agent_identity_of(identity, person, agent);
  });
  if (found == members.end()) return std::nullopt;
  return *found;
}

}  // namespace nolvane::app::rows

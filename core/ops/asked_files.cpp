/*
 * Chooses one keep setting for the file's kind and has file_is_wanted judge that one alone.
 */
#include "core/ops/asked_files.h"

#include <optional>

#include "core/files/keep_rules.h"
#include "core/files/keep_times.h"

namespace nolvane::core::net {

bool keep_rule_for_asked_file(const store::Store& store, std::string_view room, std::string_view mime) {
  const files::FileKind kind = files::file_kind(mime);
  auto in_room = files::room_keep_time(store, room, kind);
  // The outer check is whether the read worked, the inner whether a rule is set.
  if (in_room && *in_room) return files::file_is_wanted(*in_room, std::nullopt);
  auto computer = files::keep_time_setting(store, kind);
  if (!computer) return false;
  return files::file_is_wanted(std::nullopt, *computer);
}

}  // namespace nolvane::core::net

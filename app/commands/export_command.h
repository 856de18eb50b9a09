// The settings screen's export of this person's data as plain files: asks
// for a folder without the state lock, then runs the export with the lock
// held for its whole duration, so the background loop and other commands
// wait meanwhile. Every error has passed ui_error.
#pragma once

#include <string>
#include <string_view>

#include "app/support/app_handle.h"
#include "app/support/command_context.h"
#include "core/export/rules.h"

namespace nolvane::core::store {
class Store;
}  // namespace nolvane::core::store

namespace nolvane::app::commands {

// Why a finished export's path cannot be answered: it is not UTF-8.
inline std::string export_folder_name_error() {
  return "the export folder's name is not plain text; rename it or choose another folder";
}

// The export's error text with the ids of known people turned into names.
std::string export_error_with_names(const core::store::Store& store,
                                    const core::exporting::ExportError& error);

// {"cancelled":true} when the dialog was closed, else the export's folder
// and counts.
CommandResult export_my_data_body(AppHandle& app, const CommandArgs& args);

}  // namespace nolvane::app::commands

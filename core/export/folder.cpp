/*
 * Builds an export under a working name and gives it its final name once each step has passed.
 * export_to_folder takes the person from the store's identity, picks a free name for the day,
 * makes the working folder and hands it to write_export_folder. There the order matters: the
 * transcripts yield the room stems and titles that the file copies and people.json use, and the
 * README comes last because it lists what earlier steps missed, failed to copy or left out. Errors
 * travel up as a step and a cause, and the clean-up sits in export_to_folder alone.
 */
#include "core/export/folder.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "core/export/people_settings.h"
#include "core/export/transcripts.h"
#include "core/snapshot/io.h"
#include "core/snapshot/sealed_history.h"
#include "core/store/identity.h"
#include "core/store/rooms.h"
#include "core/store/settings.h"

namespace nolvane::core::exporting {
namespace {

namespace fs = std::filesystem;

// Counts the name without a number as the first, so the highest suffix is "-99". The error text in
// export_to_folder spells out 99 and has to change with this.
constexpr int kMostCandidates = 99;
constexpr std::string_view kHistoryStep = "writing restore/history.jsonl";

// Copies the text at once, because strerror may reuse its buffer on a later call.
std::string system_text(int error) { return std::strerror(error); }

// Used when an error is already on its way to the caller: a failed removal neither throws nor
// replaces that error.
void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

// The first step of the export. Whatever goes wrong, the error names the same step and leaves the
// half-made file to the caller, which removes the whole working folder.
expected<void, ExportError> write_history(const store::Store& store, const fs::path& working) {
  std::error_code ec;
  fs::create_directories(working / "restore", ec);
  if (ec) return unexpected(ExportError{std::string(kHistoryStep), ec.message()});
  auto sink = snapshot::FileSink::create(working / "restore" / "history.jsonl");
  if (!sink) return unexpected(ExportError{std::string(kHistoryStep), sink.error()});
  auto written = snapshot::write_snapshot_for_export(store, *sink, false, std::nullopt);
  if (!written) return unexpected(ExportError{std::string(kHistoryStep), written.error().message()});
  // Closed by hand so that a failure at the end of writing is reported, not lost when the sink
  // goes out of scope.
  if (auto closed = sink->close(); !closed)
    return unexpected(ExportError{std::string(kHistoryStep), closed.error()});
  return {};
}

}  // namespace

// Builds the text from its arguments alone, without touching store or disk. ReadsExactly in
// folder_test.cpp compares it word for word, so a change of wording here needs the same change
// there.
std::string export_readme_text(std::string_view device, std::int64_t now,
                               const std::vector<MissingFile>& missing, const std::vector<FailedFile>& failed,
                               const std::vector<std::string>& settings_left_out) {
  std::string out =
      "nolvane data\n\nmade on " + std::string(device) + " at " + format_export_time(now) +
      " on this computer.\n"
      "These files are not encrypted: keep them somewhere safe.\n"
      "\n"
      "What is here\n"
      "\n"
      "restore/history.jsonl \u2014 the history as this computer holds it, one record per line, "
      "without the account key, in the format a restore reads. It holds every message as stored, "
      "including the ones the transcripts hide as suspicious or withheld: do not hand it to an "
      "agent or open it where planted text could do harm.\n"
      "rooms/<room name>-<short id>.md \u2014 one readable transcript per room: its name, "
      "description, members, then each message with its author, time and text. A deleted message "
      "is \"(deleted)\"; a hidden suspicious message is \"(hidden: looks suspicious)\" without its "
      "text; a message from a device whose new key is not accepted is \"(withheld until the new "
      "key is accepted)\".\n"
      "files/<room name>-<short id>/<date>-<file name> \u2014 a plain copy of each file this "
      "computer kept.\n"
      "people.json \u2014 the people this computer knows from its rooms: nickname, display name "
      "and the rooms shared. It holds no account ids and no keys.\n"
      "settings.json \u2014 your synced settings that may be shared, by name and value. Settings "
      "that may hold key material are never written.\n"
      "README.txt \u2014 this file.\n"
      "\n"
      "files not on this device\n"
      "\n";
  if (missing.empty()) out += "None.\n";
  // Files appear under the name they were posted with and the room's title, for example "-
  // plan.pdf (in Two)", not under the name a copy would have.
  for (const MissingFile& file : missing) out += "- " + file.name + " (in " + file.room + ")\n";
  out += "\nfiles that could not be copied\n\n";
  if (failed.empty()) out += "None.\n";
  for (const FailedFile& file : failed) out += "- " + file.name + ": " + file.reason + "\n";
  // The leading newline ends the list above with a blank line, whether that list held entries or
  // "None.".
  out +=
      "\nFiles of deleted, hidden or withheld messages are not copied either.\n\nsettings not exported\n\n";
  if (settings_left_out.empty()) out += "None.\n";
  for (const std::string& name : settings_left_out) out += "- " + name + "\n";
  return out;
}

expected<void, ExportError> write_export_readme(const fs::path& working, std::string_view device,
                                                std::int64_t now, const std::vector<MissingFile>& missing,
                                                const std::vector<FailedFile>& failed,
                                                const std::vector<std::string>& settings_left_out) {
  auto written = write_whole_file(working / "README.txt",
                                  export_readme_text(device, now, missing, failed, settings_left_out));
  if (!written) return unexpected(ExportError{"writing README.txt", written.error()});
  return {};
}

// Does not clean up after itself: on an error the working folder stays partly filled and the
// caller removes it. `finished` is merely recorded in the summary; nothing is written to that path
// here.
expected<ExportSummary, ExportError> write_export_folder(const store::Store& store, const fs::path& working,
                                                         std::string_view device, std::int64_t now,
                                                         std::string_view person, const fs::path& finished,
                                                         const ExportOptions& options) {
  NV_TRY_VOID(write_history(store, working));
  ExportSummary summary;
  summary.folder = finished;
  // Read once and given to both the transcripts and people.json, so the two cover the same rooms.
  auto rooms = store::room_ids(store);
  if (!rooms) return unexpected(ExportError{"reading the rooms", rooms.error().message()});
  auto display_name = store::profile_name(store);
  if (!display_name)
    return unexpected(ExportError{"reading your display name", display_name.error().message()});

  NV_TRY(ExportRooms written,
         write_transcripts(store, working, person, *rooms, *display_name, options.fail_write));
  summary.rooms = written.rooms;
  summary.messages = written.messages;

  std::error_code ec;
  // Made here because copy_kept_files creates room folders just for kept files; an export without
  // any would otherwise have no files folder.
  fs::create_directories(working / "files", ec);
  if (ec) return unexpected(ExportError{"creating the files folder", ec.message()});
  CopyCounts counts;
  // Needs the stems from write_transcripts, so that a room's file folder and its transcript share
  // one name, such as "Team_Planning-t1".
  NV_TRY(std::vector<MissingFile> missing,
         copy_kept_files(store, working, written.stems, written.titles, counts));
  summary.files_copied = counts.files_copied;
  summary.files_missing = counts.files_missing;
  // Moved out of `counts`, which is why the README below takes the list from the summary.
  summary.files_failed = std::move(counts.files_failed);

  NV_TRY_VOID(write_people_json(store, working, *rooms, written.titles, person));
  NV_TRY(std::vector<std::string> left_out, write_settings_json(store, working));
  NV_TRY_VOID(write_export_readme(working, device, now, missing, summary.files_failed, left_out));
  return summary;
}

expected<ExportSummary, ExportError> export_to_folder(const store::Store& store, const fs::path& chosen,
                                                      std::string_view device, std::int64_t now,
                                                      const ExportOptions& options) {
  constexpr std::string_view kIdentityStep = "reading this computer's identity";
  auto identity = store::own_identity_text(store);
  // Two separate cases: the identity could not be read, or the read worked and the store holds
  // none.
  if (!identity) return unexpected(ExportError{std::string(kIdentityStep), identity.error().message()});
  if (!*identity)
    return unexpected(ExportError{std::string(kIdentityStep),
                                  "this store has no identity yet; there is nothing to export"});
  // Keeps the part before the first "/", the person without the device. With no "/" in the text,
  // find gives npos and substr keeps all of it.
  const std::string person = (*identity)->substr(0, (*identity)->find('/'));

  const std::string base = "nolvane-data-" + export_date_text(now);
  std::optional<std::string> name;
  for (int n = 1; n <= kMostCandidates && !name; ++n) {
    std::string candidate = n == 1 ? base : base + "-" + std::to_string(n);
    // A name is free when neither the finished folder nor its working folder exists. With the
    // plain name and "-2" finished and "-3.partial" left over, the next export becomes "-4".
    if (export_entry_exists(chosen / candidate) || export_entry_exists(chosen / (candidate + ".partial")))
      continue;
    name = std::move(candidate);
  }
  if (!name)
    return unexpected(ExportError{"choosing the export folder",
                                  "there are already 99 exports from this day in the chosen folder"});

  const fs::path finished = chosen / *name;
  // Sits beside the final folder, so the rename at the end stays within one directory. It is made
  // with mode 0700, and the rename keeps that mode, so other users of the computer get no access
  // to the unencrypted content.
  const fs::path working = chosen / (*name + ".partial");
  // One new folder, never an existing one: a working folder made meanwhile
  // by another export makes this one fail.
  if (::mkdir(working.c_str(), 0700) != 0) {
    // Saved before anything else runs, since later calls may overwrite errno.
    const int error = errno;
    // mkdir does not create parents, so ENOENT here means the chosen folder itself is missing. It
    // gets a message of its own that names the folder.
    if (error == ENOENT) {
      return unexpected(ExportError{"The download failed", "the folder " + chosen.native() + " is gone"});
    }
    return unexpected(ExportError{"creating the export folder", system_text(error)});
  }
  auto summary = write_export_folder(store, working, device, now, person, finished, options);
  // The one place that undoes a failed step, whichever step it was.
  if (!summary) {
    remove_quietly(working);
    return unexpected(std::move(summary.error()));
  }
  // A finished export of that name that appeared meanwhile is never replaced.
  if (::renameat2(AT_FDCWD, working.c_str(), AT_FDCWD, finished.c_str(), RENAME_NOREPLACE) != 0) {
    // Has to be read before remove_quietly, whose own system calls can change errno.
    const int error = errno;
    remove_quietly(working);
    return unexpected(ExportError{"finishing the export folder", system_text(error)});
  }
  // The folder in the summary was filled in before the rename and is true from here on.
  return summary;
}

}  // namespace nolvane::core::exporting

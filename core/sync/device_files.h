// The files this device keeps: remembering why a kept file failed with a
// growing wait before the next try, putting downloaded copies into their
// kept place, and forgetting kept copies.
//
// Blocking file and store work on the caller's task, which holds the
// identity's relay client (and so its store) exclusively.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "core/net/client.h"
#include "core/store/store.h"

namespace nolvane::core::net {

// A failure that is new and should be shown; callers word it "the file {}
// could not be kept: {}" (name, text).
struct FileFailureNote {
  std::string name;
  std::string text;
  bool operator==(const FileFailureNote&) const = default;
};

// Records why the file failed: with `retry`, the next try waits 1 minute, 10
// minutes, 1 hour, then 1 day by the failures so far and the count grows;
// without, the next try is now and the count 0. A note only when the text
// differs from the one recorded (or none was), or "{} (and the failure could
// not be recorded: {})" when the write fails. A clock before 1970 counts as 0.
std::optional<FileFailureNote> record_file_failure(store::Store& store, std::string_view room,
                                                   std::string_view file_ref, std::string_view name,
                                                   std::string text, bool retry,
                                                   const Clock& clock = system_clock());

// The pass that finds the files this device should keep but does not and
// queues up to 4 downloads (in the store's order: room, sent time, row) on
// the client's pending_moves, one "fileGet" each; it downloads nothing.
// Failures come back as notes (each new one once); "no such file" marks the
// file gone quietly. An agent's client does nothing.
std::vector<FileFailureNote> fetch_device_files(RelayClient& client, const Clock& clock = system_clock());

// A download the files exchange took from pending_moves, with the outcome
// of its checks: none when the copy at part_path is sound.
struct FileFetchOutcome {
  KeptDownload download;
  std::optional<std::string> failure;
};

// Puts each sound copy into its kept place (a rename) and records it kept;
// records each failure with a growing wait. Every file leaves `moving`.
// A failed rename removes the copy: "the file could not be put in its kept
// place: {}".
std::vector<FileFailureNote> keep_downloaded_file(RelayClient& client, std::vector<FileFetchOutcome> outcomes,
                                                  const Clock& clock = system_clock());

}  // namespace nolvane::core::net

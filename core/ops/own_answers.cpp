/*
 * Turns answers from the person's other devices into downloads that are ready to start.
 * take_answers splits the event queue first, then hands each answer to take_history or take_files,
 * depending on what was asked. Both end by asking the relay for a blob token and appending to
 * client.received_answers, so an entry appears there only when its token has come. Failures do not
 * stop the pass: they become lines in the report, and the ask's mark is removed so that it can be
 * made again.
 */
#include "core/ops/own_answers.h"

#include <fmt/format.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core/files/keep_times.h"
#include "core/files/kept_place.h"
#include "core/files/paths.h"
#include "core/files/sealed.h"
#include "core/net/answer.h"
#include "core/net/store_adapter.h"
#include "core/net/transfers.h"
#include "core/records/ids.h"
#include "core/store/identity.h"
#include "core/store/kept_files.h"

namespace nolvane::core::net {
namespace {

// A missing member, a value that is not an unsigned number and a record that is not an object all
// give nullopt, so a bad place never fails the answer. The object test comes before find.
std::optional<std::uint64_t> optional_place(const json::Value& record, std::string_view name) {
  const json::Value* value = record.if_object() ? record.find(name) : nullptr;
  return value ? value->if_unsigned() : std::nullopt;
}

// The blob, the key and the record's required members are checked before a temporary file is made
// or a token requested, so a malformed answer leaves nothing behind.
expected<void, NetError> take_history(RelayClient& client, store::Store& store,
                                      const event::Answered& answered, const AskHistory& asked) {
  if (!answered.blob) return unexpected_answer("a history answer has no blob");
  if (!answered.key) return unexpected_answer("a history answer has no key");
  // The opened data holds the key as hex: it is wiped when it goes.
  auto opened = store::open_person_data(store, *answered.key);
  if (!opened) return unexpected(NetError::store(std::move(opened.error())));
  const json::Value& record = opened->data();
  ReceivedAnswer out;
  out.room = answered.room;
  out.files = false;
  out.asked_from = asked.from;
  out.asked_to = asked.to;
  NV_TRY(Bytes key, answer_history_hash(record, "key"));
  out.key = crypto::SecretBytes(std::move(key));
  NV_TRY(out.sha256, answer_history_hash(record, "sha256"));
  auto size = answer_whole_number(record, "size");
  if (!size) return unexpected_answer("the history's key has no size");
  out.plain_size = *size;
  out.from = optional_place(record, "from");
  out.to = optional_place(record, "to");

  // A new id in each name keeps the temporary files of several answers in one pass apart.
  const std::string name = fmt::format("nolvane-blob-{}.tmp", records::new_message_id());
  out.path = files::temp_file_path(name);
  out.name = name;
  if (auto made = files::create_private_file(out.path); !made) {
    return unexpected(NetError::local(std::move(made.error())));
  }
  auto download = get_blob(client, *answered.blob);
  // The file is not yet listed in received_answer_temp_files at this point, so it has to be
  // removed here or it would be left over.
  if (!download) {
    files::remove_file_if_present(out.path);
    return unexpected(std::move(download.error()));
  }
  out.address = std::move(download->address);
  out.token = std::move(download->token);
  // The path is copied into the list before the next line moves out away; swapping the two lines
  // would record a moved-from path.
  client.received_answer_temp_files.push_back(out.path);
  client.received_answers.push_back(std::move(out));
  return {};
}

// One answered file; the text of why it cannot be made ready.
expected<void, std::string> take_file(RelayClient& client, store::Store& store,
                                      const std::vector<store::MessageFileState>& held, std::string_view room,
                                      const AnsweredFile& answered) {
  // Room and reference must both match, and the first match wins. Its name, size and hash come
  // from this device's own record, not from the answer.
  const store::MessageFileState* file = nullptr;
  for (const store::MessageFileState& f : held) {
    if (f.room == room && f.file_ref == answered.ref) {
      file = &f;
      break;
    }
  }
  if (file == nullptr) {
    return unexpected(
        fmt::format("{}: this device no longer holds the message that named this file", answered.ref));
  }
  auto kept = files::kept_file_path(store, room, answered.ref);
  if (!kept) return unexpected(fmt::format("{}: {}", file->name, kept.error().message()));
  ReceivedAnswer out;
  out.room = std::string(room);
  out.name = file->name;
  out.files = true;
  out.kept_path = std::move(*kept);
  out.part_path = files::join_file_name(out.kept_path, ".part");
  out.file_ref = answered.ref;
  // Without a recorded hash, sha256_text keeps its default instead of being set to an empty text.
  if (!file->sha256.empty()) out.sha256_text = file->sha256;
  // A negative stored size counts as 0, because the cast to unsigned would turn it into a huge
  // length.
  out.expected_size = files::sealed_length(file->size < 0 ? 0 : static_cast<std::uint64_t>(file->size));
  // A part file left by a broken download is resumed where it lies.
  std::error_code ec;
  // With the error code overload a failed test does not throw but reads as absent, and the folder
  // is then made as for a new download.
  if (!std::filesystem::exists(out.part_path, ec)) {
    if (auto made = files::make_kept_files_folder(out.kept_path.parent_path()); !made) {
      return unexpected(fmt::format("{}: {}", file->name, made.error().to_string()));
    }
  }
  auto download = get_blob(client, answered.blob);
  if (!download) return unexpected(fmt::format("{}: {}", file->name, download.error().to_string()));
  out.address = std::move(download->address);
  out.token = std::move(download->token);
  client.received_answers.push_back(std::move(out));
  return {};
}

// The held files are read once for the whole answer. If that read fails, each file gets its own
// note and its ask is cleared, just as when a single file fails.
expected<void, NetError> take_files(RelayClient& client, store::Store& store,
                                    const event::Answered& answered) {
  auto held = store::all_message_files(store);
  std::vector<std::string> notes;
  for (const AnsweredFile& file : answered.files) {
    std::optional<std::string> note;
    if (!held) {
      note = fmt::format("{}: {}", file.ref, NetError::store(held.error()).to_string());
    } else if (auto ready = take_file(client, store, *held, answered.room, file); !ready) {
      note = std::move(ready.error());
    }
    if (!note) continue;
    notes.push_back(std::move(*note));
    // The ask is settled as failed, so the files pass may ask for the file again.
    (void)store::clear_file_ask(store, answered.room, file.ref);
  }
  // One failed file makes the whole answer an error, but files made ready before or after it stay
  // queued. With ref-a ready and ref-gone unknown, the result names only ref-gone.
  if (notes.empty()) return {};
  std::string joined;
  for (const std::string& note : notes) {
    if (!joined.empty()) joined += "; ";
    joined += note;
  }
  return unexpected(NetError::message(std::move(joined)));
}

}  // namespace

void take_answers(RelayClient& client, SyncReport& report) {
  client.drain_incoming();
  std::vector<event::Answered> answers;
  EventQueue kept;
  for (RelayEvent& event : client.events()) {
    if (auto* answered = std::get_if<event::Answered>(&event)) {
      answers.push_back(std::move(*answered));
    } else {
      kept.push_back(std::move(event));
    }
  }
  // The other events are back in the queue before the first token request below is made.
  client.events() = std::move(kept);
  if (answers.empty()) return;
  // The store is opened only when there is an answer to take in. If that fails, the loop still
  // runs, so each answer is reported and history ranges are released.
  auto store = store_of(client, "taking in answers");
  for (const event::Answered& answered : answers) {
    expected<void, NetError> taken;
    const auto* history = std::get_if<AskHistory>(&answered.what);
    if (!store) {
      taken = unexpected(store.error());
    } else if (history != nullptr) {
      taken = take_history(client, **store, answered, *history);
    } else {
      taken = take_files(client, **store, answered);
    }
    if (taken) continue;
    report.ask_errors.push_back(fmt::format("the answer to the ask about room {} could not be taken in: {}",
                                            answered.room, taken.error().to_string()));
    // Asked again by the next gap step.
    if (history != nullptr) client.asked_gaps.erase({answered.room, history->from, history->to});
  }
}

}  // namespace nolvane::core::net

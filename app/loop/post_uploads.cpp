#include "app/loop/post_uploads.h"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>

#include "app/loop/post_sender.h"
#include "app/support/readable_texts.h"
#include "core/files/keep_times.h"
#include "core/net/http.h"
#include "core/net/store_adapter.h"
#include "core/net/transfers.h"
#include "core/ops/room_files.h"
#include "core/outbox/outbox.h"
#include "core/store/messages.h"
#include "core/store/outbox.h"

namespace nolvane::app {
namespace {

using core::net::NetError;
using core::store::OutboxUpload;

// The lock let go for `pause` (none: at once) and taken back over the same
// client; false, with the lock held over whatever is there, when that
// client went or the program quits.
bool let_go(AppHandle& app, std::optional<CoreLock>& lock, detail::ClientMark mark,
            std::chrono::milliseconds pause) {
  SharedCore& core = *app.state.core();
  lock.reset();
  const bool awake = pause.count() == 0 || app.pools.sleep_for(pause);
  if (awake) lock = detail::relock_same_client(core, mark);
  if (lock) return true;
  lock.emplace(lock_app_state(core));
  return false;
}

UploadStep connection_gone(CoreState& state, const NetError& error) {
  spdlog::debug("posting: a file upload ended: {}", error.to_string());
  if (state.device && core::net::connection_lost(*state.device, error)) state.device->mark_dead();
  note_dead_connection(state);
  return UploadStep::kEnd;
}

// The relay refused the file: the post fails with the reason, and its kept
// copies go, as they do for a post the room refuses.
void fail_post(core::store::Store& store, const OutboxUpload& upload, std::string_view error) {
  std::string name = upload.ref;
  if (auto files = core::store::message_files(store, upload.local_id)) {
    for (const auto& file : *files)
      if (file.file_ref == upload.ref) name = file.name;
  }
  const std::string reason = file_not_sent_text(name, error);
  if (auto failed = core::outbox::record_post_answer(store, upload.room, upload.local_id,
                                                     core::outbox::outcome::Rejected{reason});
      !failed) {
    spdlog::warn("posting: the post {} could not be marked failed: {}", upload.local_id,
                 failed.error().message());
    return;
  }
  (void)core::store::remove_outbox_uploads(store, upload.local_id);
  core::net::forget_message_kept_files(store, upload.room, upload.local_id);
}

// Why the kept copy cannot be read, or none while it can: a copy swept,
// thinned or lost in a crash is never coming back.
std::optional<std::string> unreadable_copy(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::string(std::strerror(errno));
  ::close(fd);
  return std::nullopt;
}

// The upload still owed after the lock was let go: the post may have
// failed or gone meanwhile.
bool still_owed(core::store::Store& store, const OutboxUpload& upload) {
  auto first = core::outbox::post_awaiting_uploads(store, upload.room);
  if (!first || *first != upload.local_id) return false;
  auto uploads = core::store::outbox_uploads(store, upload.local_id);
  return uploads && !uploads->empty() && uploads->front() == upload;
}

}  // namespace

UploadStep upload_next_file(AppHandle& app, std::optional<CoreLock>& lock, const std::string& room,
                            detail::ClientMark mark, bool& changed) {
  if (!(*lock)->device || !(*lock)->connection_up) return UploadStep::kNone;
  core::net::RelayClient* client = &*(*lock)->device;
  // A send on its way is answered first.
  if (client->parked_sends.contains(room)) return UploadStep::kNone;
  auto store = core::net::store_of(*client, "uploading a post's files");
  if (!store) return UploadStep::kNone;
  auto owed = core::outbox::post_awaiting_uploads(**store, room);
  if (!owed || !*owed) return UploadStep::kNone;
  auto uploads = core::store::outbox_uploads(**store, **owed);
  if (!uploads || uploads->empty()) return UploadStep::kNone;
  const OutboxUpload upload = uploads->front();

  auto request = client->send_parked(
      "fileStart",
      core::net::file_start_body(room, static_cast<std::uint64_t>(upload.sealed_size), upload.sealed_sha256));
  if (!request) return connection_gone(**lock, request.error());
  std::optional<core::net::Answer> answer;
  while (!answer) {
    if (!let_go(app, lock, mark, kPostAnswerLook)) return UploadStep::kEnd;
    auto got = (*lock)->device->parked_answer(*request);
    if (!got) return connection_gone(**lock, got.error());
    answer = std::move(*got);
  }
  client = &*(*lock)->device;
  store = core::net::store_of(*client, "uploading a post's files");
  if (!store) return UploadStep::kEnd;
  auto start = core::net::read_file_start(std::move(*answer));
  if (!start) {
    if (core::net::connection_lost(*client, start.error())) return connection_gone(**lock, start.error());
    if (still_owed(**store, upload)) fail_post(**store, upload, start.error().to_string());
    changed = true;
    return UploadStep::kDone;
  }
  auto kept = core::files::kept_file_path(**store, room, upload.ref);
  if (!kept) return UploadStep::kEnd;
  if (auto unreadable = unreadable_copy(*kept)) {
    if (still_owed(**store, upload)) fail_post(**store, upload, *unreadable);
    changed = true;
    return UploadStep::kDone;
  }
  const std::string address = core::net::room_file_address(*client, room, start->ref);
  core::net::TransferLimits limits = client->transfer_limits();
  limits.quitting = [&app] { return app.pools.stopping(); };

  lock.reset();
  auto http = core::net::HttpClient::make();
  const expected<void, NetError> sent =
      http ? core::net::http_upload(*http, limits, address, start->token, *kept,
                                    static_cast<std::uint64_t>(upload.sealed_size))
           : unexpected(std::move(http.error()));
  if (!let_go(app, lock, mark, std::chrono::milliseconds(0))) return UploadStep::kEnd;
  client = &*(*lock)->device;
  store = core::net::store_of(*client, "uploading a post's files");
  if (!store) return UploadStep::kEnd;
  if (!still_owed(**store, upload)) return UploadStep::kDone;
  if (!sent) {
    if (auto unreadable = unreadable_copy(*kept)) {
      fail_post(**store, upload, *unreadable);
      changed = true;
      return UploadStep::kDone;
    }
    // Out of reach is tried again later, by the next sender; the relay's
    // connection is dropped only when it is gone too. An answer that
    // refuses the bytes fails the post.
    if (sent.error().kind() == NetError::Kind::ConnectionFailed) {
      spdlog::debug("posting: a file upload ended: {}", sent.error().to_string());
      if (auto up = client->check_connected(); !up) return connection_gone(**lock, up.error());
      return UploadStep::kEnd;
    }
    fail_post(**store, upload, sent.error().to_string());
    changed = true;
    return UploadStep::kDone;
  }
  if (auto moved = core::net::move_kept_upload(**store, room, upload.ref, start->ref); !moved) {
    fail_post(**store, upload, moved.error().to_string());
    changed = true;
    return UploadStep::kDone;
  }
  if (auto recorded =
          core::outbox::record_file_upload(**store, room, upload.local_id, upload.ref, start->ref);
      !recorded) {
    // The copy is back under its own ref, so that a later try finds it.
    (void)core::net::move_kept_upload(**store, room, start->ref, upload.ref);
    spdlog::warn("posting: the upload of a file of {} could not be recorded: {}", upload.local_id,
                 recorded.error().message());
    return UploadStep::kEnd;
  }
  return UploadStep::kDone;
}

void start_upload_senders(AppHandle& app, CoreState& state) {
  if (!state.device) return;
  auto store = core::net::store_of(*state.device, "looking at the outbox");
  if (!store) return;
  auto rooms = core::store::rooms_awaiting_uploads(**store);
  if (!rooms) return;
  for (const std::string& room : *rooms) start_post_sender(app, state, room);
}

}  // namespace nolvane::app

#include "app/commands/posting.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "app/commands/attachments.h"
#include "app/errors/error_path.h"
#include "app/errors/readable.h"
#include "app/loop/post_sender.h"
#include "app/open_stores.h"
#include "app/report_hook.h"
#include "app/rows/mentions.h"
#include "app/support/app_handle.h"
#include "app/support/guards.h"
#include "app/support/readable_texts.h"
#include "app/support/relay_failure.h"
#include "base/clock.h"
#include "base/unicode.h"
#include "core/files/picture_clean.h"
#include "core/net/clock.h"
#include "core/ops/posting.h"
#include "core/ops/room_files.h"
#include "core/outbox/outbox.h"
#include "core/records/ids.h"
#include "core/store/outbox.h"
#include "core/sync/deliver.h"
#include "core/sync/sync_pass.h"

namespace nolvane::app::commands {

namespace {

using core::records::FileIn;
using core::records::Mention;
using core::records::MentionIn;

CommandResult null_result() { return CommandResult(std::in_place, nullptr); }

// The handles as mentions of the room's members, or the guard's text.
expected<std::vector<MentionIn>, std::string> resolved_mentions(CoreState& state, std::string_view room,
                                                                const std::vector<std::string>& handles) {
  NV_TRY(core::store::Store * store, store_of_state(state));
  NV_TRY(std::vector<Mention> mentions, rows::resolve_mentions(*store, room, handles));
  return mention_records(mentions);
}

expected<void, core::store::StoreError> add_uploads(core::store::Store& store,
                                                    const std::vector<core::store::OutboxUpload>& uploads) {
  NV_TRY(auto tx, core::store::Transaction::begin(store.connection()));
  for (const core::store::OutboxUpload& upload : uploads)
    NV_TRY_VOID(core::store::add_outbox_upload(store, upload));
  return tx.commit();
}

// A store's busy time-out: another writer held it too long; not the post's fault.
bool store_was_busy(const core::store::StoreError& error) {
  const int code = error.sqlite_code() & 0xff;
  return code == SQLITE_BUSY || code == SQLITE_LOCKED;
}
bool store_was_busy(const core::net::NetError& error) {
  const core::store::StoreError* store = error.store_error();
  return store && store_was_busy(*store);
}

// Why a post was not queued, worded once the lock is held (refusal_text).
struct PostRefusal {
  std::string text;
  std::optional<core::net::NetError> cause;  // the step's failure, when it has one
  bool as_is = false;                        // told as it stands
  bool store_busy = false;                   // the store's busy time-out, not the post's fault
};

std::string refusal_text(CoreState& state, PostRefusal refusal) {
  if (refusal.as_is) return std::move(refusal.text);
  if (refusal.cause)
    return relay_failure_text(state, *refusal.cause, std::move(refusal.text), Wording::kNames);
  return relay_failure_text(state, std::move(refusal.text));
}

PostRefusal not_posted(const core::net::NetError& error) {
  return PostRefusal{"the message could not be posted: " + error.to_string(), error, false,
                     store_was_busy(error)};
}

// A new post of the trimmed text (none when empty).
core::net::OutgoingPost new_post(std::string_view trimmed, std::vector<MentionIn> mentions) {
  core::net::OutgoingPost post;
  post.id = core::records::new_message_id();
  if (!trimmed.empty()) post.text = std::string(trimmed);
  post.mentions = std::move(mentions);
  return post;
}

// Seals each file into a kept copy of its own beside `store`'s kept files
// and queues the post with them at `now`; the room's sender uploads the
// files and then sends the post. Only local work: a relay down or silent
// holds nothing here. Every failure forgets the copies made.
expected<void, PostRefusal> queue_with_files(core::store::Store& store, const PictureDetector& picture_kind,
                                             std::string_view room,
                                             const std::vector<PendingAttachment>& entries,
                                             core::net::OutgoingPost& post, std::int64_t now,
                                             const std::function<void(std::string)>& report) {
  std::vector<core::store::OutboxUpload> uploads;
  auto give_up = [&](PostRefusal refusal) -> expected<void, PostRefusal> {
    std::vector<std::string> refs;
    for (const FileIn& file : post.files) refs.push_back(file.ref);
    core::net::forget_kept_files(store, room, refs);
    return unexpected(std::move(refusal));
  };
  for (const PendingAttachment& entry : entries) {
    auto out = outgoing_file(entry, picture_kind);
    if (!out) return give_up(PostRefusal{std::move(out.error())});
    auto sealed = core::net::seal_for_upload_in(store, room, out->bytes, entry.name, out->type);
    if (!sealed)
      return give_up(PostRefusal{file_not_sent_text(entry.name, sealed.error().to_string()), sealed.error()});
    uploads.push_back(core::store::OutboxUpload{post.id, std::string(room), sealed->file.ref,
                                                static_cast<std::int64_t>(sealed->sealed_size),
                                                std::move(sealed->sealed_sha256)});
    post.files.push_back(std::move(sealed->file));
  }
  // The upload rows go first, in one commit: a post found without them
  // would go out naming files the relay never had. Rows whose post never
  // got queued are forgotten when the store opens.
  if (auto added = add_uploads(store, uploads); !added) {
    return give_up(PostRefusal{"the message could not be posted: " + added.error().message(), std::nullopt,
                               false, store_was_busy(added.error())});
  }
  if (auto queued = core::net::queue_outgoing_post_in(store, room, post, now, report); !queued) {
    (void)core::store::remove_outbox_uploads(store, post.id);
    return give_up(not_posted(queued.error()));
  }
  return {};
}

}  // namespace

std::string too_many_files_text() {
  return fmt::format("at most {} files can be sent in one message", kMaxFilesPerPost);
}

std::string too_large_file_text(std::string_view name) {
  return fmt::format("{}: file larger than 20 MB", name);
}

namespace {

std::string unreadable_text(std::string_view name, std::string_view cause) {
  return fmt::format("{} could not be read: {}", name, cause);
}

}  // namespace

FileToSend::~FileToSend() {
  if (fd_ >= 0) ::close(fd_);
}

expected<FileToSend, std::string> open_file_to_send(const PendingAttachment& entry) {
  auto unreadable = [&](int error) { return unexpected(unreadable_text(entry.name, std::strerror(error))); };
  const int fd = ::open(entry.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return unreadable(errno);
  struct stat info{};
  if (::fstat(fd, &info) != 0) {
    const int error = errno;
    ::close(fd);
    return unreadable(error);
  }
  FileToSend file(fd, static_cast<std::uint64_t>(info.st_size));
  if (S_ISDIR(info.st_mode)) return unreadable(EISDIR);
  if (!S_ISREG(info.st_mode)) return unexpected(unreadable_text(entry.name, kNotRegularFile));
  if (file.size() > kMaxPostFileBytes) return unexpected(too_large_file_text(entry.name));
  return file;
}

expected<Bytes, std::string> read_at_most(const FileToSend& file, std::uint64_t limit) {
  const int fd = file.fd();
  // Sized by the file's length plus one byte that finds its end in one pass;
  // a file that grows meanwhile grows the buffer, up to the limit.
  const std::uint64_t guess = file.size() + 1;
  Bytes bytes;
  std::size_t filled = 0;
  while (filled < limit) {
    if (bytes.size() == filled)
      bytes.resize(static_cast<std::size_t>(
          std::min<std::uint64_t>(limit, std::max<std::uint64_t>(guess, filled * 2))));
    const ssize_t got = ::read(fd, bytes.data() + filled, bytes.size() - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      return unexpected(std::string(std::strerror(errno)));
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  bytes.resize(filled);
  return bytes;
}

expected<OutgoingFile, std::string> outgoing_file(const PendingAttachment& entry,
                                                  const PictureDetector& picture_kind) {
  NV_TRY(const FileToSend file, open_file_to_send(entry));
  auto bytes = read_at_most(file, kMaxPostFileBytes + 1);
  if (!bytes) return unexpected(unreadable_text(entry.name, bytes.error()));
  if (bytes->size() > kMaxPostFileBytes) return unexpected(too_large_file_text(entry.name));
  const AttachmentMime mime = attachment_mime(*bytes, entry.name, entry.send_as_file, picture_kind);
  switch (mime.kind) {
    case AttachmentMime::Kind::File:
      return OutgoingFile{std::move(*bytes), mime.text};
    case AttachmentMime::Kind::Uncleanable:
      return unexpected(fmt::format("{} is a {} picture nolvane cannot clean yet; send it as a file first",
                                    entry.name, mime.text));
    case AttachmentMime::Kind::CleanPicture:
      break;
  }
  auto cleaned = core::files::clean_picture(*bytes, mime.text);
  if (!cleaned)
    return unexpected(fmt::format("{} could not be cleaned: {}", entry.name, cleaned.error().to_string()));
  // The type is what the cleaner wrote, whatever the name says.
  std::string type(core::files::clean_kind_mime(cleaned->kind));
  return OutgoingFile{std::move(cleaned->bytes), std::move(type)};
}

std::vector<MentionIn> mention_records(const std::vector<Mention>& mentions) {
  std::vector<MentionIn> out;
  out.reserve(mentions.size());
  for (const Mention& mention : mentions) {
    MentionIn record;
    if (const auto* person = std::get_if<Mention::Person>(&mention.value)) {
      record.person = person->person;
    } else {
      const auto& agent = std::get<Mention::Agent>(mention.value);
      record.agent = agent.person + "/" + agent.agent;
    }
    out.push_back(std::move(record));
  }
  return out;
}

namespace {

// A post waits out a client lent to a command's or the sender's relay work,
// which ends within the answer limit, rather than be refused as busy; a
// backup's is waited for as long as any command waits.
constexpr std::chrono::seconds kPostLentWait{40};

CoreLock lock_for_post(AppHandle& app) {
  CoreLock lock = lock_when_idle_within(app.state);
  if (lock->device || !lock->busy || lock->backup_running) return lock;
  lock.unlock();
  return lock_when_idle_within(app.state, kPostLentWait);
}

// True while the client is lent to other work than a backup or an account
// job: the relay work that has it may wait a whole answer limit.
bool lent_to_other_work(const CoreState& state) {
  return !state.device && state.busy && !state.backup_running && !state.account_job_running &&
         !state.device_removed;
}

// What a post taken while the client is lent puts into the store, under the
// writer's mutex, with the mentions resolved and the time of the take; what
// would be the client's error events goes to `report`.
using TakeInStore =
    std::function<expected<void, PostRefusal>(core::store::Store&, const std::vector<MentionIn>&,
                                              std::int64_t, const std::function<void(std::string)>& report)>;

// The problems a take met, told once the lock is back as the client's own
// are: through this device's client when it is back, else at once.
void tell_take_problems(CoreState& state, std::vector<std::string> problems) {
  for (std::string& text : problems) {
    if (state.device) {
      core::net::report_error(*state.device, std::move(text));
    } else {
      hook::report_error(readable_if_open(state, std::move(text)));
    }
  }
}

// While the client is lent to other work (a command or the relay work
// waiting for the relay), a post goes into the outbox at once through the
// store's writer, with the lock let go: nothing the page took waits for the
// relay, and a quit meanwhile keeps it. Its room's sender starts once the
// client is back. Takes the held `lock` and lets it go. None when the post
// could not be put in that way (a device not set up, the writer closed or
// busy): the post then waits for the client as before. A refusal of the post
// itself is told at once, worded as when the client is here.
std::optional<CommandResult> post_while_lent(AppHandle& app, CoreLock& lock, std::string_view room,
                                             const std::vector<std::string>& handles,
                                             const TakeInStore& take) {
  auto opened = device_writer(*lock);
  lock.unlock();
  if (!opened) return std::nullopt;
  const std::shared_ptr<DeviceWriter> writer = std::move(*opened);
  auto now = read_clock_ms(app.state.clock());
  if (!now) return std::nullopt;
  std::optional<PostRefusal> refused;
  std::vector<std::string> problems;
  const auto report = [&problems](std::string text) { problems.push_back(std::move(text)); };
  {
    std::lock_guard writing(writer->mutex);
    if (writer->closed) return std::nullopt;
    // A device not set up is refused by the waiting path's connect.
    auto person = this_device_keys(writer->store);
    if (!person || !*person) return std::nullopt;
    auto mentions = rows::resolve_mentions(writer->store, room, handles);
    if (!mentions) {
      refused = PostRefusal{std::move(mentions.error()), std::nullopt, true};
    } else if (auto taken = take(writer->store, mention_records(*mentions), *now, report); !taken) {
      if (taken.error().store_busy) return std::nullopt;
      refused = std::move(taken.error());
    }
  }
  // Not lock(): that waits for background work to give the client back.
  lock = lock_for_reading(*app.state.core());
  tell_take_problems(*lock, std::move(problems));
  if (refused) return command_failure(refusal_text(*lock, std::move(*refused)));
  lock->posts_taken_while_lent.emplace(room);
  // Back meanwhile: the loop may have looked already.
  if (lock->device) start_senders_for_taken_posts(app, *lock);
  // A post waits for the connect: no back-off holds it.
  if (!lock->connection_up) {
    lock->connect_asked = true;
    if (lock->wake_loop) lock->wake_loop();
  }
  lock.unlock();
  emit_event(app, "changed", json::Value());
  return null_result();
}

// What a post with the client here queues, under the held lock, with the
// mentions resolved.
using QueueWithClient =
    std::function<expected<void, PostRefusal>(CoreState&, core::net::RelayClient&, std::vector<MentionIn>)>;

// A post from its lock on, the client here or waited for. The post answers
// once it is queued: its room's sender sends it with the lock free while the
// relay answers, and a relay out of reach leaves it waiting for the
// background loop's connect.
CommandResult post_locked(AppHandle& app, CoreLock& lock, std::string_view room,
                          const std::vector<std::string>& handles, const QueueWithClient& queue) {
  auto connected = connect_unless_out_of_reach(lock);
  if (!connected) return command_failure(connected.error());
  auto client = store_or_busy_error(*lock);
  if (!client) return command_failure(client.error());
  auto mentions = resolved_mentions(*lock, room, handles);
  if (!mentions) return command_failure(mentions.error());
  if (auto queued = queue(*lock, **client, std::move(*mentions)); !queued)
    return command_failure(refusal_text(*lock, std::move(queued.error())));
  if (*connected) start_post_sender(app, *lock, room);
  lock.unlock();
  emit_event(app, "changed", json::Value());
  return null_result();
}

// A post queued with the client here, taken through the store's writer while
// the client is lent to other work, or else queued once the client is back.
CommandResult post_here_or_taken(AppHandle& app, std::string_view room,
                                 const std::vector<std::string>& handles, const QueueWithClient& queue,
                                 const TakeInStore& take) {
  CoreLock lock = lock_for_reading(*app.state.core());
  // With the client here no background work has it: the lock is as good as
  // any command's.
  if (lock->device) return post_locked(app, lock, room, handles, queue);
  if (lent_to_other_work(*lock)) {
    if (std::optional<CommandResult> taken = post_while_lent(app, lock, room, handles, take))
      return std::move(*taken);
  }
  if (lock.owns_lock()) lock.unlock();
  lock = lock_for_post(app);
  return post_locked(app, lock, room, handles, queue);
}

// `post`, and a send without files: decided under one hold of the lock.
// The text goes as it was given.
CommandResult post_text(AppHandle& app, std::string_view room, std::string_view text,
                        const std::vector<std::string>& handles) {
  const auto queue = [&](CoreState&, core::net::RelayClient& client,
                         std::vector<MentionIn> mentions) -> expected<void, PostRefusal> {
    auto queued = core::net::queue_post(client, room, text, mentions);
    if (!queued) return unexpected(not_posted(queued.error()));
    return {};
  };
  const auto take = [&](core::store::Store& store, const std::vector<MentionIn>& mentions, std::int64_t now,
                        const std::function<void(std::string)>&) -> expected<void, PostRefusal> {
    auto queued = core::net::queue_post_in(store, room, text, mentions, now);
    if (!queued) return unexpected(not_posted(queued.error()));
    return {};
  };
  return post_here_or_taken(app, room, handles, queue, take);
}

}  // namespace

CommandResult post_body(AppHandle& app, const CommandArgs& args) {
  const std::string& room = args.string("room");
  const std::string& text = args.string("text");
  const std::vector<std::string> handles = args.strings("mentions");
  if (trim_white_space(text).empty()) return command_failure(kMessageEmpty);
  return post_text(app, room, text, handles);
}

CommandResult send_with_attachments_body(AppHandle& app, const CommandArgs& args) {
  const std::string& room = args.string("room");
  const std::string& text = args.string("text");
  const std::vector<std::string> handles = args.strings("mentions");
  const std::vector<std::string> files = args.strings("files");
  // Only the files attached when the message was made go with it.
  std::vector<PendingAttachment> entries;
  {
    std::lock_guard window(app.state.window_mutex);
    entries = pending_entries_to_send(app.state.window, room, files);
  }
  const std::string trimmed(trim_white_space(text));
  if (entries.empty()) {
    if (trimmed.empty()) return command_failure(kMessageEmpty);
    return post_text(app, room, text, handles);
  }
  if (entries.size() > kMaxFilesPerPost) return command_failure(too_many_files_text());
  // A file gone or changed since it was attached is the person's to mend:
  // nothing goes, and no relay is needed to say so.
  if (auto refused = refuse_changed_attachments(app, room, entries)) return std::move(*refused);
  const auto queue = [&](CoreState& state, core::net::RelayClient& client,
                         std::vector<MentionIn> mentions) -> expected<void, PostRefusal> {
    auto store = store_of_state(state);
    if (!store) return unexpected(PostRefusal{std::move(store.error()), std::nullopt, true});
    auto now = core::net::now_ms(client.clock());
    if (!now) return unexpected(not_posted(now.error()));
    core::net::OutgoingPost post = new_post(trimmed, std::move(mentions));
    const auto report = [&client](std::string error) { core::net::report_error(client, std::move(error)); };
    return queue_with_files(**store, app.picture_kind, room, entries, post, *now, report);
  };
  const auto take = [&](core::store::Store& store, const std::vector<MentionIn>& mentions, std::int64_t now,
                        const std::function<void(std::string)>& report) -> expected<void, PostRefusal> {
    core::net::OutgoingPost post = new_post(trimmed, mentions);
    return queue_with_files(store, app.picture_kind, room, entries, post, now, report);
  };
  if (CommandResult posted = post_here_or_taken(app, room, handles, queue, take); !posted) return posted;

  std::vector<std::string> sent_ids;
  sent_ids.reserve(entries.size());
  for (const PendingAttachment& entry : entries) sent_ids.push_back(entry.id);
  json::Value pending;
  {
    std::lock_guard window(app.state.window_mutex);
    pending = drop_sent_attachments(app.state.window, room, sent_ids);
  }
  json::Value payload;
  payload.set("room", room);
  payload.set("pending", std::move(pending));
  emit_event(app, "attachments", payload);
  return null_result();
}

CommandResult forget_failed_post_body(AppHandle& app, const CommandArgs& args) {
  const std::string& room = args.string("room");
  const std::string& id = args.string("id");
  CoreLock lock = lock_when_idle_within(app.state);
  if (auto client = store_or_busy_error(*lock); !client) return command_failure(client.error());
  auto store = store_of_state(*lock);
  if (!store) return command_failure(store.error());
  if (auto removed = core::store::remove_failed_post(**store, room, id); !removed) {
    // The store's refusals are whole sentences of their own.
    const core::store::StoreError& error = removed.error();
    const bool refusal = error.kind() == core::store::StoreError::Kind::Refused;
    return command_failure(relay_failure_text(*lock, refusal ? error.detail() : error.message()));
  }
  lock.unlock();
  emit_event(app, "changed", json::Value());
  return null_result();
}

}  // namespace nolvane::app::commands

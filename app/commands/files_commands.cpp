/*
 * Runs the commands on a single attached file: saving it, asking other devices for it, keeping it
 * in the store, and handing pictures and Markdown to the screens. Each body looks the file up
 * under the state lock, and the helpers let that lock go while the relay answers or bytes arrive.
 * Plain copies go through fetch_plain_to, which prefers a kept copy and falls back to a direct
 * download; fetch_file_body uses keep_unlocked alone. After a download the helpers confirm that
 * the same client is back before touching it. Picture data URLs are also held in a cache guarded
 * by window_mutex.
 */
#include "app/commands/files_commands.h"

#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <vector>

#include "app/checks/file_lookup.h"
#include "app/commands/attachments.h"
#include "app/errors/error_path.h"
#include "app/errors/readable.h"
#include "app/loop/exchange_common.h"
#include "app/rows/list_shaping.h"
#include "app/rows/message_rows.h"
#include "app/support/guards.h"
#include "app/support/lending.h"
#include "app/support/readable_texts.h"
#include "base/unicode.h"
#include "core/files/paths.h"
#include "core/net/http.h"
#include "core/net/store_adapter.h"
#include "core/ops/asks.h"
#include "core/ops/room_files.h"
#include "core/store/kept_files.h"

namespace nolvane::app::commands {

namespace {

using core::store::MessageFile;

struct FileArgs {
  std::string room;
  std::string message;
  std::uint64_t index = 0;
};

FileArgs file_args(const CommandArgs& args) {
  return {args.string("room"), args.string("message"), args.integer("index")};
}

// The store's words for the state's client; none while it is absent or lent.
std::optional<core::store::Store*> open_store(CoreState& state) {
  auto store = store_of_state(state);
  if (!store) return std::nullopt;
  return *store;
}

// Looks the file up in the open store and words a failure with the names the store knows. The
// record is returned by value, so callers can go on using it after they let the lock go. Needs the
// state lock held.
expected<MessageFile, std::string> find_file(CoreState& state, const FileArgs& at) {
  NV_TRY(core::store::Store * store, store_of_state(state));
  auto file = checks::message_files_for_fetch(*store, at.room, at.message, at.index);
  if (!file) return unexpected(error_text_with_names(*store, file.error()));
  return std::move(*file);
}

// Words a network error for the screen. With both a store and a device at hand, the wording also
// gets a callback that can note the connection as dead; otherwise it works from the error alone.
// It reads the state, so callers take the lock back before calling it.
std::string fetch_failure(CoreState& state, const core::net::NetError& error) {
  auto store = open_store(state);
  if (!store || !state.device) return file_fetch_error_text(nullptr, error);
  OpenDevice device{**store, [&state] { note_dead_connection(state); }};
  return file_fetch_error_text(&device, error);
}

// std::in_place builds the value side of the result, so a plain text is not mistaken for a
// failure.
CommandResult text_result(std::string text) { return CommandResult(std::in_place, std::move(text)); }

// The dialog's answer as a path, "cancelled" as none, or the failure text.
expected<std::optional<std::filesystem::path>, std::string> ask_save_place(AppHandle& app,
                                                                           std::string_view name) {
  // The dialog reports through a callback, and wait_for_dialog turns that into a returned choice.
  // No choice at all is a failure, unlike a cancelled dialog.
  const std::optional<platform::DialogChoice> choice = wait_for_dialog(
      [&](platform::DialogDone done) { app.platform.dialogs.save_file(std::string(name), std::move(done)); });
  if (!choice) return unexpected(std::string(kSaveDialogClosed));
  // A choice without entries counts as cancelled, which also keeps front() off an empty list.
  if (choice->cancelled || choice->entries.empty()) return std::optional<std::filesystem::path>();
  std::string entry = choice->entries.front();
  constexpr std::string_view kLocalhost = "file://localhost/";
  if (entry.starts_with(kLocalhost)) entry = "file:///" + entry.substr(kLocalhost.size());
  auto path = local_path_of(entry);
  if (!path) return unexpected("the chosen place could not be used: " + path.error());
  return std::optional<std::filesystem::path>(std::move(*path));
}

expected<Bytes, std::string> read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return unexpected(std::string(std::strerror(errno)));
  // istreambuf_iterator takes the bytes raw, white space included. The extra parentheses keep the
  // line from being parsed as a function declaration. An empty file gives empty bytes, not a
  // failure.
  Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return unexpected(std::string("the read failed"));
  return bytes;
}

// The lock again over the client a fetch began with, once its download is
// over; a client lent out meanwhile is waited for. When that client went
// (the store was closed, or another put in), why it is not open.
expected<void, std::string> relock_after_download(SharedCore& core, CoreLock& lock, detail::ClientMark mark) {
  // The mark was taken before the lock was let go; matching it tells the client the download began
  // with from one put in since.
  if (std::optional<CoreLock> again = detail::relock_same_client(core, mark)) {
    lock = std::move(*again);
    return {};
  }
  // The lock is taken on this path too, because callers promise to give it back held and the
  // failure text is read from the state.
  lock = lock_app_state(core);
  return unexpected(store_error_text(*lock));
}

// Keeps the file with the lock free while it downloads: it counts as being
// fetched meanwhile, so neither a second fetch nor the exchange takes it,
// and the copy is recorded only once the same store is back and the file
// is still wanted. Takes the lock held and gives it back held.
expected<void, std::string> keep_unlocked(SharedCore& core, CoreLock& lock, const FileArgs& at,
                                          const MessageFile& file, const core::net::KeptFetch& fetch) {
  // This reference may be used only until the unlock below. Afterwards the client may be gone or
  // replaced, so the code goes through lock->device again.
  core::net::RelayClient& client = *lock->device;
  const detail::ClientMark mark = detail::mark_of(client);
  const std::pair<std::string, std::string> moving{at.room, file.file_ref};
  // Has to go in before the unlock: another task may look at the client as soon as the lock is
  // free.
  client.moving.insert(moving);
  lock.unlock();
  auto http = core::net::HttpClient::make();
  // A failure to make the HTTP client takes the same path as a failed download, so the lock is
  // still taken back and the `moving` entry erased.
  const expected<void, core::net::NetError> got =
      http ? core::net::download_kept_fetch(*http, fetch, file) : unexpected(std::move(http.error()));
  NV_TRY_VOID(relock_after_download(core, lock, mark));
  // Erased before the outcome is looked at; otherwise a failed download would leave the file
  // counted as being fetched and block later tries. When relocking failed, there is no such client
  // to erase it from.
  lock->device->moving.erase(moving);
  if (!got) return unexpected(fetch_failure(*lock, got.error()));
  // The message or its room may have gone meanwhile.
  if (auto still = find_file(*lock, at); !still) {
    // The downloaded bytes belong to a file no longer wanted, so the part file goes instead of
    // being recorded.
    core::files::remove_file_if_present(fetch.download.part);
    return unexpected(std::move(still.error()));
  }
  auto ended = core::net::end_kept_fetch(*lock->device, at.room, file, fetch);
  if (!ended) return unexpected(fetch_failure(*lock, ended.error()));
  return {};
}

// Asks the relay for the file over the lent client, with the lock let go
// while it answers (fetch_room_file's first step).
expected<core::net::RoomFileFetch, std::string> begin_fetch_lent(CoreLock& lock, const FileArgs& at,
                                                                 const std::filesystem::path& destination,
                                                                 const MessageFile& file, bool keep_first) {
  auto fetch = over_lent_client(lock, [&](core::net::RelayClient& client) {
    return core::net::begin_room_file_fetch(client, at.room, destination, file, keep_first);
  });
  // Two layers of failure: the outer one is a ready text from lending the client, the inner one a
  // NetError from the request that still needs wording. That is why the value is reached with two
  // dereferences.
  if (!fetch) return unexpected(std::move(fetch.error()));
  if (!*fetch) return unexpected(fetch_failure(*lock, fetch->error()));
  return std::move(**fetch);
}

// Whether a direct download is given up when the message went meanwhile.
enum class AfterDownload { kLookAgain, kKeepTheFile };

// Puts the plain file at `destination` as fetch_room_file does, with the
// lock free while the relay answers and while bytes come. Takes the lock
// held and gives it back held.
expected<void, std::string> fetch_plain_to(SharedCore& core, CoreLock& lock, const FileArgs& at,
                                           const MessageFile& file, const std::filesystem::path& destination,
                                           AfterDownload after) {
  // The reply steers the rest. With `keep` set the file is first downloaded into the store and
  // opened from there; with `done` set nothing is left to download; otherwise `direct` holds what
  // the direct download needs.
  NV_TRY(core::net::RoomFileFetch fetch, begin_fetch_lent(lock, at, destination, file, true));
  if (fetch.keep) {
    // Any failure of keeping falls back to a direct download, as in one call.
    bool done = false;
    if (keep_unlocked(core, lock, at, file, *fetch.keep)) {
      // Asked for anew, since keep_unlocked let the lock go and an older client pointer might no
      // longer hold.
      NV_TRY(core::net::RelayClient * client, store_or_busy_error(*lock));
      auto opened = core::net::open_kept_copy(*client, at.room, destination, file);
      // Only an error ends the command here. A plain false from open_kept_copy leaves `done` false
      // and leads to the direct download.
      if (!opened) return unexpected(fetch_failure(*lock, opened.error()));
      done = *opened;
    }
    if (!done) {
      // The lock was free during the keeping attempt, so the record is read again; a message gone
      // by now ends the command. The second request passes false for keep_first, and its reply
      // goes on to the direct step instead of another round of keeping.
      NV_TRY(MessageFile again, find_file(*lock, at));
      NV_TRY(fetch, begin_fetch_lent(lock, at, destination, again, false));
    } else {
      fetch.done = true;
    }
  }
  if (!fetch.done) {
    NV_TRY(core::net::RelayClient * client, store_or_busy_error(*lock));
    // Taken while the lock is still held, for relock_after_download to compare once the bytes are
    // here.
    const detail::ClientMark mark = detail::mark_of(*client);
    lock.unlock();
    auto http = core::net::HttpClient::make();
    const expected<void, core::net::NetError> got =
        http ? core::net::finish_direct_fetch(*http, *fetch.direct, destination, file)
             : unexpected(std::move(http.error()));
    // A store closed or replaced meanwhile makes this a failure even when the download itself
    // succeeded.
    NV_TRY_VOID(relock_after_download(core, lock, mark));
    if (!got) return unexpected(fetch_failure(*lock, got.error()));
    // The message or its room may have gone meanwhile: nothing of it is
    // shown. A file saved where the person chose stays saved.
    if (after == AfterDownload::kLookAgain) NV_TRY_VOID(find_file(*lock, at));
  }
  return {};
}

// Fetches the plain file into a private folder and reads it back, the lock
// free while bytes come; the folder goes on every path out. Takes the lock
// held and gives it back held.
expected<Bytes, std::string> fetch_plain_bytes(SharedCore& core, CoreLock& lock, const FileArgs& at,
                                               const MessageFile& file, std::string_view read_back_failure) {
  // The folder lives as long as this call, so its destructor removes the plain file on success, on
  // failure and on an exception alike.
  auto folder = DownloadFolder::make(file.name);
  if (!folder) return unexpected(std::move(folder.error()));
  NV_TRY_VOID(fetch_plain_to(core, lock, at, file, folder->file(), AfterDownload::kLookAgain));
  ::chmod(folder->file().c_str(), 0600);
  // The content is copied into memory here because the folder is removed when the function
  // returns.
  auto bytes = read_whole(folder->file());
  if (!bytes)
    return unexpected(
        readable_if_open(*lock, std::string(read_back_failure) + bytes.error(), Wording::kNames));
  return bytes;
}

}  // namespace

// Compares plain ranges instead of asking the locale, so a byte of a non-ASCII letter fails
// everywhere. Slashes and dots fail too, which keeps path parts such as ".." out. A length of 256
// passes, 257 does not.
bool file_ref_well_formed(std::string_view ref) {
  if (ref.empty() || ref.size() > 256) return false;
  for (char c : ref) {
    const bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Returns a copy, so the caller can let window_mutex go right after; callers hold it during the
// call. A miss raises the tick as well, which does no harm, since only the order of ticks counts.
std::optional<std::string> cached_picture_lookup(PictureCache& cache, std::string_view key) {
  ++cache.tick;
  auto found = cache.entries.find(std::string(key));
  if (found == cache.entries.end()) return std::nullopt;
  found->second.used = cache.tick;
  return nolvane::to_string(found->second.bytes);
}

// Keeps `held` equal to the sum of the entries' sizes; each insert or erase here has to change
// both together. Callers hold the mutex that guards the cache.
void cache_picture(PictureCache& cache, std::string_view key, std::string_view data_url,
                   std::uint64_t limit) {
  // The old text goes first, even if the new one turns out too large to keep, so a look-up cannot
  // return outdated data. Taking its size off `held` also keeps a replacement from being counted
  // twice.
  if (auto old = cache.entries.find(std::string(key)); old != cache.entries.end()) {
    cache.held -= old->second.size;
    cache.entries.erase(old);
  }
  // Counts the characters of the whole data URL, which is longer than the picture it encodes.
  const std::uint64_t size = data_url.size();
  if (size > limit) return;
  ++cache.tick;
  cache.held += size;
  cache.entries[std::string(key)] = {Bytes(data_url.begin(), data_url.end()), size, cache.tick};
  // With a limit of 30 and three texts of 10 used at ticks 1, 2 and 3, a fourth raises `held` to
  // 40; the entry of tick 1 goes and the loop stops at 30. The new entry has the highest tick and
  // fits the limit by itself, so it is not the one evicted.
  while (cache.held > limit && !cache.entries.empty()) {
    auto oldest = cache.entries.begin();
    for (auto it = cache.entries.begin(); it != cache.entries.end(); ++it)
      if (it->second.used < oldest->second.used) oldest = it;
    cache.held -= oldest->second.size;
    cache.entries.erase(oldest);
  }
}

expected<DownloadFolder, std::string> DownloadFolder::make(std::string_view file_name) {
  std::filesystem::path base;
  // An empty value counts as unset. A value naming a folder that does not exist is not replaced by
  // the temporary folder; mkdtemp then fails and its reason is returned.
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime != '\0') {
    base = runtime;
  } else {
    std::error_code ec;
    base = std::filesystem::temp_directory_path(ec);
    if (ec) return unexpected("a temporary folder could not be made: " + ec.message());
  }
  // mkdtemp writes the chosen letters over the X's in place, so this must be a string it can
  // change, and the folder's path is read from it afterwards.
  std::string pattern = (base / "nolvane-download-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr)
    return unexpected(fmt::format("a temporary folder could not be made: {}", std::strerror(errno)));
  std::string safe = rows::safe_file_name(file_name);
  // "." and ".." would name the folder or its parent, not a file inside.
  if (safe.empty() || safe == "." || safe == "..") safe = "file";
  std::filesystem::path folder(pattern);
  return DownloadFolder(folder, folder / safe);
}

// Clearing the source's folder_ hands over the duty to remove the folder. A moved-from path has no
// promised content, and without the clear the source's destructor could delete the folder still in
// use.
DownloadFolder::DownloadFolder(DownloadFolder&& other) noexcept
    : folder_(std::move(other.folder_)), file_(std::move(other.file_)) {
  other.folder_.clear();
}

// An empty folder_ marks an object that was moved from and owns nothing. The error_code form
// reports file system errors instead of throwing them, which a destructor must not do.
DownloadFolder::~DownloadFolder() {
  if (folder_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

// Works in two locked stretches with the dialog between them. The record is copied out of the
// first, because the dialog needs the file's name and the download needs the rest.
CommandResult save_file_body(AppHandle& app, const CommandArgs& args) {
  const FileArgs at = file_args(args);
  std::optional<MessageFile> file;
  {
    CoreLock lock = lock_when_idle_within(app.state);
    auto found = find_file(*lock, at);
    if (!found) return command_failure(found.error());
    file = std::move(*found);
  }
  // No lock while the person chooses: the background loop goes on.
  auto place = ask_save_place(app, file->name);
  if (!place) return command_failure(place.error());
  // Cancelling is an ordinary answer for the screen, not a failure.
  if (!*place) return text_result("cancelled");

  CoreLock lock = lock_when_idle_within(app.state);
  // Checked only now, because the store may have been closed or lent out while the dialog was
  // open.
  if (auto client = store_or_busy_error(*lock); !client) return command_failure(client.error());
  if (auto fetched = fetch_plain_to(*app.state.core(), lock, at, *file, **place, AfterDownload::kKeepTheFile);
      !fetched)
    return command_failure(fetched.error());
  return text_result("saved");
}

// Records the ask in the store, sends it to the relay, and takes the record back if the relay
// request fails. The file's reference is checked before either of them sees it.
CommandResult ask_other_devices_body(AppHandle& app, const CommandArgs& args) {
  const FileArgs at = file_args(args);
  CoreLock lock = lock_when_idle_within(app.state);
  auto file = find_file(*lock, at);
  if (!file) return command_failure(file.error());
  if (!file_ref_well_formed(file->file_ref)) return command_failure("that file's reference is not valid");
  auto client = store_or_busy_error(*lock);
  if (!client) return command_failure(client.error());
  auto now = now_unix_ms((*client)->clock());
  if (!now) return command_failure(now.error());

  auto store = store_of_state(*lock);
  if (!store) return command_failure(store.error());
  // Recorded before sending, so a store that cannot write stops the command before the relay hears
  // of the ask.
  if (auto asked = core::store::ask_for_file(**store, at.room, file->file_ref, *now); !asked)
    return command_failure(readable_if_open(
        *lock, "the ask could not be recorded: " + asked.error().message(), Wording::kNames));

  auto sent = over_lent_client(lock, [&](core::net::RelayClient& lent) {
    return core::net::send_ask(lent, at.room, {file->file_ref});
  });
  if (!sent) return command_failure(sent.error());
  if (!*sent) {
    // A recorded ask stands for one the relay accepted.
    if (auto again = store_of_state(*lock))
      (void)core::store::clear_file_ask(**again, at.room, file->file_ref);
    // The store was looked up anew for the clearing, since the lock was free during the request.
    // The clearing's own result is dropped so that the relay's failure is the one reported.
    return command_failure(fetch_failure(*lock, sent->error()));
  }
  // Let go before the event, so that whatever the event sets off can take the lock.
  lock.unlock();
  emit_event(app, "changed", json::Value());
  return text_result("asked");
}

// Brings the file into the store only; no plain copy is written for the person. A file kept
// already also ends in "saved" and the "changed" event.
CommandResult fetch_file_body(AppHandle& app, const CommandArgs& args) {
  const FileArgs at = file_args(args);
  CoreLock lock = lock_when_idle_within(app.state);
  auto file = find_file(*lock, at);
  if (!file) return command_failure(file.error());
  auto client = store_or_busy_error(*lock);
  if (!client) return command_failure(client.error());
  // The exchange holds it queued or downloads it now, without the lock.
  if ((*client)->file_move_pending(at.room, file->file_ref))
    return command_failure(
        fmt::format("{} is being fetched already; it is kept as soon as it is here", file->name));
  // The result has three layers: a text when the client could not be lent, a NetError from the
  // request, and an optional download plan. Hence the three dereferences below.
  auto fetch = over_lent_client(
      lock, [&](core::net::RelayClient& lent) { return core::net::begin_kept_fetch(lent, at.room, *file); });
  if (!fetch) return command_failure(fetch.error());
  if (!*fetch) return command_failure(fetch_failure(*lock, fetch->error()));
  // None: kept already.
  if (**fetch) {
    // Here a failed keep ends the command, unlike in fetch_plain_to, which has a direct download
    // to fall back on.
    if (auto kept = keep_unlocked(*app.state.core(), lock, at, *file, ***fetch); !kept)
      return command_failure(kept.error());
  }
  lock.unlock();
  emit_event(app, "changed", json::Value());
  return text_result("saved");
}

// Looks the message up before the cache, so a cached picture is handed out only while its message
// is still found. Kind and size are judged from the record, before anything is downloaded.
CommandResult photo_data_body(AppHandle& app, const CommandArgs& args) {
  const FileArgs at = file_args(args);
  CoreLock lock = lock_when_idle_within(app.state);
  if (auto client = store_or_busy_error(*lock); !client) return command_failure(client.error());
  auto file = find_file(*lock, at);
  if (!file) return command_failure(file.error());
  if (rows::attachment_kind(file->name, file->mime) != "photo")
    return command_failure(readable_if_open(*lock, std::string(kNotAPicture), Wording::kNames));
  if (file->size > kPictureSizeLimit)
    return command_failure(
        readable_if_open(*lock, fmt::format("{}: file larger than 20 MB", file->name), Wording::kNames));

  const std::string key = checks::join_with_slashes(at.room, at.message, at.index);
  {
    // window_mutex is taken while the state lock is held, here and below; keep that order, as the
    // reverse elsewhere could deadlock. The block ends before the download, so the cache is not
    // blocked by it.
    std::lock_guard window(app.state.window_mutex);
    if (auto hit = cached_picture_lookup(app.state.window.pictures, key)) return text_result(std::move(*hit));
  }
  auto bytes = fetch_plain_bytes(*app.state.core(), lock, at, *file, "the picture could not be read back: ");
  if (!bytes) return command_failure(bytes.error());
  // Base64 writes 4 characters for every 3 bytes, so a picture at the limit of 20,971,520 bytes
  // grows to about 27.96 million characters.
  std::string data_url = fmt::format("data:{};base64,{}", file->mime, checks::to_base64(*bytes));
  {
    std::lock_guard window(app.state.window_mutex);
    // The cache copies the text, so data_url can still be moved into the result. If another task
    // stored the same picture meanwhile, its entry is replaced.
    cache_picture(app.state.window.pictures, key, data_url);
  }
  return text_result(std::move(data_url));
}

// Follows the path of photo_data_body but without a cache, so each call fetches the text again. A
// file of exactly 2,097,152 bytes still passes the size check.
CommandResult md_file_body(AppHandle& app, const CommandArgs& args) {
  const FileArgs at = file_args(args);
  CoreLock lock = lock_when_idle_within(app.state);
  if (auto client = store_or_busy_error(*lock); !client) return command_failure(client.error());
  auto file = find_file(*lock, at);
  if (!file) return command_failure(file.error());
  if (rows::attachment_kind(file->name, file->mime) != "md")
    return command_failure(readable_if_open(*lock, std::string(kNotMarkdown), Wording::kNames));
  if (file->size > kMarkdownSizeLimit)
    return command_failure(readable_if_open(
        *lock, fmt::format("{}: the markdown file is larger than 2 MB", file->name), Wording::kNames));
  auto bytes =
      fetch_plain_bytes(*app.state.core(), lock, at, *file, "the markdown file could not be read back: ");
  if (!bytes) return command_failure(bytes.error());
  std::string text = to_string(*bytes);
  // The bytes come from a member's file and may hold anything, while the result is handed on as
  // text; invalid UTF-8 is therefore refused, not repaired.
  if (!is_valid_utf8(text))
    return command_failure(readable_if_open(*lock, file->name + " is not UTF-8 text", Wording::kNames));
  return text_result(std::move(text));
}

}  // namespace nolvane::app::commands

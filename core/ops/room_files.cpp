/*
 * Moves room files between disk, relay and the local store of kept copies, which stay sealed on
 * disk. An upload seals into a temporary file, sends that and renames it into the kept place under
 * the relay's ref. A fetch is split into begin, download and end: begin and end use the
 * RelayClient and its store, while the download needs just an HttpClient and the data begin
 * prepared. Fetching to a destination tries the kept copy first, then a fetch that keeps the file,
 * then a direct download. The store's keep state has to follow what is on disk, so a missing or
 * damaged copy is dropped from both.
 */
#include "core/ops/room_files.h"

#include <fmt/format.h>

#include <optional>
#include <system_error>
#include <utility>
#include <variant>

#include "base/encoding.h"
#include "base/json.h"
#include "base/text.h"
#include "core/files/keep_rules.h"
#include "core/files/keep_times.h"
#include "core/files/kept_place.h"
#include "core/files/paths.h"
#include "core/files/sealed.h"
#include "core/files/streams.h"
#include "core/net/answer.h"
#include "core/net/clock.h"
#include "core/net/store_adapter.h"
#include "core/net/texts.h"
#include "core/net/transfers.h"
#include "core/records/ids.h"
#include "core/store/messages.h"
#include "crypto/hash.h"

namespace nolvane::core::net {

namespace fs = std::filesystem;

namespace {

// Removes a file when dropped unless told to keep it.
class RemoveOnExit {
 public:
  explicit RemoveOnExit(fs::path path) : path_(std::move(path)) {}
  // There is no call to release the file. Once keep_sealed has renamed it away, nothing is left at
  // this path and the removal finds nothing to do.
  ~RemoveOnExit() {
    if (!path_.empty()) files::remove_file_if_present(path_);
  }
  // A copy would remove the same file a second time, possibly while the other holder still needs
  // it.
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;

 private:
  fs::path path_;
};

NetError not_a_file_ref() { return NetError::file_invalid("the file's ref is not a file reference"); }

// Room r1 and ref f7 end in /files/r1/f7. Both go in as they are; the upload and fetch paths below
// check the ref with is_transfer_id before they come here.
std::string file_address(const RelayClient& client, std::string_view room, std::string_view ref) {
  return fmt::format("{}/files/{}/{}", client.server(), room, ref);
}

// A stored size is signed. Without the test, -1 would turn into a huge unsigned number and spoil
// the expected sealed length; here it counts as 0.
std::uint64_t plain_size_of(const store::MessageFile& file) {
  return file.size < 0 ? 0 : static_cast<std::uint64_t>(file.size);
}

expected<store::Store*, NetError> store_for(RelayClient& client, std::string_view op) {
  return store_of(client, op);
}

}  // namespace

expected<std::variant<NoSuchFile, FileReady>, NetError> request_file(RelayClient& client,
                                                                     std::string_view room,
                                                                     std::string_view ref) {
  json::Value body;
  body.set("room", room);
  body.set("ref", ref);
  NV_TRY(Answer answer, client.request("fileGet", std::move(body)));
  // Has to come before ok_payload, which would turn this refusal into a plain error. Callers need
  // to tell a missing file from other refusals, to mark it gone or to stop trying.
  if (answer.err && *answer.err == "no such file") return NoSuchFile{};
  NV_TRY(const json::Value payload, std::move(answer).ok_payload());
  NV_TRY(std::string token, answer_text(payload, "token"));
  const auto size = answer_whole_number(payload, "size");
  // A size that is absent or not a whole number arrives here as an empty optional, and the call
  // fails instead of going on with a guessed size.
  NV_TRY(const std::uint64_t held, msg_file_get_no_size(size ? std::optional(*size) : std::nullopt));
  return FileReady{std::move(token), held};
}

expected<FileReady, NetError> request_kept_file(RelayClient& client, store::Store& store,
                                                std::string_view room, std::string_view ref) {
  NV_TRY(auto asked, request_file(client, room, ref));
  if (std::holds_alternative<NoSuchFile>(asked)) {
    // The store learns that the file is gone before the refusal is returned. If that write fails,
    // the store error is what the caller sees.
    if (auto gone = store::mark_file_gone(store, room, ref); !gone) {
      return unexpected(NetError::store(std::move(gone.error())));
    }
    return unexpected(NetError::refused(std::string(kFileNoLongerThere)));
  }
  return std::get<FileReady>(std::move(asked));
}

// ---- upload ----

namespace {

// A sealed file in its temporary place beside the kept copies, removed
// when dropped unless it was moved away.
struct SealedTemp {
  // The struct removes nothing itself. The RemoveOnExit that seal_beside_kept fills does, so the
  // caller has to hold that one until the file is renamed.
  fs::path path;
  files::SealedFileInfo sealed;
};

// Seals what `open_source` gives into a temporary file beside the kept
// copies, so that keeping it is a rename on one file system whatever the
// temporary folder is.
template <typename OpenSource>
expected<SealedTemp, NetError> seal_beside_kept(const store::Store& store, std::string_view room,
                                                std::string_view name, std::string_view type,
                                                OpenSource&& open_source,
                                                std::optional<RemoveOnExit>& cleanup) {
  // Name and type are checked before a folder or file is made, so bad fields leave nothing behind.
  if (auto fields = records::check_file_fields(name, type); !fields) {
    return unexpected(NetError::file_invalid(fields.error().text));
  }
  // The ref "upload" serves only to work out the room's folder; no file of that name is written
  // here.
  auto placeholder = files::kept_file_path(store, room, "upload");
  if (!placeholder) return unexpected(NetError::store(std::move(placeholder.error())));
  const fs::path folder = placeholder->parent_path();
  NV_TRY_VOID(files::make_kept_files_folder(folder));
  // A new id in the name keeps two uploads into the same room from writing to one temporary file.
  const fs::path temp = folder / fmt::format("nolvane-upload-{}.part", records::new_message_id());

  // Opened before the temporary file is made, so a source that cannot be opened leaves no empty
  // file.
  NV_TRY(auto source, open_source());
  auto sink = files::FileSink::create_new(temp);
  if (!sink) {
    return unexpected(
        NetError::file_invalid(files::FileError::io(fmt::format("making the temporary file {} failed: {}",
                                                                path_to_message_text(temp), sink.error()))
                                   .to_string()));
  }
  // Set only after this call has created the file, so a failed creation removes nothing. The guard
  // belongs to the caller and outlives sink, so the file is closed by the time it is removed.
  cleanup.emplace(temp);
  auto sealed = files::seal_file(source, *sink);
  if (!sealed) return unexpected(NetError::file_invalid(sealed.error().to_string()));
  // Closed by hand because a write error may show up only now, and a short file must not be
  // uploaded.
  if (auto closed = sink->close(); !closed) {
    return unexpected(NetError::file_invalid(
        files::FileError::io(fmt::format("writing {} failed: {}", path_to_message_text(temp), closed.error()))
            .to_string()));
  }
  return SealedTemp{temp, std::move(*sealed)};
}

// Moves a sealed file into the room's kept place for `ref`.
expected<void, NetError> keep_sealed(const store::Store& store, std::string_view room, const fs::path& from,
                                     std::string_view ref) {
  auto kept = files::kept_file_path(store, room, ref);
  if (!kept) return unexpected(NetError::store(std::move(kept.error())));
  // The error_code form reports failure without throwing. A file already at the target is
  // replaced, as std::filesystem::rename does.
  if (std::error_code ec; fs::rename(from, *kept, ec), ec) {
    return unexpected(NetError::local(fmt::format("the sealed file could not be kept: {}", ec.message())));
  }
  return {};
}

records::FileIn file_in(std::string_view name, std::string_view type, const files::SealedFileInfo& sealed,
                        std::string ref) {
  // The record carries sealed.size, not sealed_size, which is the number the relay is given.
  // Whoever fetches the file works out the sealed length from the plain size. Key and digest
  // travel as hex text.
  return records::FileIn{
      std::string(name),        sealed.size, std::string(type), std::move(ref), hex_encode(sealed.key.view()),
      hex_encode(sealed.digest)};
}

// Seals, asks the relay for room for the file, uploads it and keeps it.
template <typename OpenSource>
expected<records::FileIn, NetError> upload_sealed(RelayClient& client, std::string_view room,
                                                  std::string_view name, std::string_view type,
                                                  OpenSource&& open_source) {
  NV_TRY(store::Store * store, store_for(client, "upload_room_file"));
  // Declared before the sealing, so that a failure in any later step, be it the request, the
  // upload or the rename, still removes the temporary file.
  std::optional<RemoveOnExit> cleanup;
  NV_TRY(SealedTemp temp, seal_beside_kept(*store, room, name, type, open_source, cleanup));
  // The relay is told the room, the sealed size and the digest of the sealed bytes. Name, type and
  // key are not part of this request; they go into the returned record.
  NV_TRY(Answer answer, client.request("fileStart", file_start_body(room, temp.sealed.sealed_size,
                                                                    hex_encode(temp.sealed.digest))));
  NV_TRY(FileStart start, read_file_start(std::move(answer)));
  NV_TRY_VOID(http_upload(client, file_address(client, room, start.ref), start.token, temp.path,
                          temp.sealed.sealed_size));
  // The kept name needs the ref, which the relay gives out, so the copy is put in place after the
  // upload. When this rename fails the whole call fails, even though the relay has the file.
  NV_TRY_VOID(keep_sealed(*store, room, temp.path, start.ref));
  return file_in(name, type, temp.sealed, std::move(start.ref));
}

}  // namespace

expected<records::FileIn, NetError> upload_room_file(RelayClient& client, std::string_view room,
                                                     const fs::path& source, std::string_view name,
                                                     std::string_view type) {
  // The closure captures by reference, which holds because upload_sealed runs it before returning.
  return upload_sealed(client, room, name, type, [&]() -> expected<files::FileSource, NetError> {
    auto source_file = files::FileSource::open(source);
    if (!source_file) {
      return unexpected(NetError::file_invalid(
          files::FileError::io(
              fmt::format("opening {} failed: {}", path_to_message_text(source), source_file.error()))
              .to_string()));
    }
    return std::move(*source_file);
  });
}

expected<records::FileIn, NetError> upload_room_file(RelayClient& client, std::string_view room,
                                                     BytesView plain, std::string_view name,
                                                     std::string_view type) {
  // The source is built over the caller's bytes, which have to stay in place until the call
  // returns.
  return upload_sealed(client, room, name, type, [&]() -> expected<files::MemorySource, NetError> {
    return files::MemorySource(plain);
  });
}

json::Value file_start_body(std::string_view room, std::uint64_t sealed_size,
                            std::string_view sealed_sha256) {
  json::Value body;
  body.set("room", room);
  body.set("size", sealed_size);
  body.set("sha256", sealed_sha256);
  return body;
}

expected<FileStart, NetError> read_file_start(Answer answer) {
  NV_TRY(const json::Value payload, std::move(answer).ok_payload());
  NV_TRY(std::string ref, answer_text(payload, "ref"));
  NV_TRY(std::string token, answer_text(payload, "token"));
  // The ref becomes part of an address and of a file name on disk, so anything that is not an id
  // is turned down here, before either is built.
  if (!is_transfer_id(ref))
    return unexpected(NetError::unexpected(fmt::format("the file ref {} is not an id", ref)));
  return FileStart{std::move(ref), std::move(token)};
}

std::string room_file_address(const RelayClient& client, std::string_view room, std::string_view ref) {
  return file_address(client, room, ref);
}

expected<SealedForUpload, NetError> seal_for_upload(RelayClient& client, std::string_view room,
                                                    BytesView plain, std::string_view name,
                                                    std::string_view type) {
  NV_TRY(store::Store * store, store_for(client, "seal_for_upload"));
  return seal_for_upload_in(*store, room, plain, name, type);
}

// Seals and keeps a file without asking the relay for anything. The copy lies under an id made
// here until move_kept_upload renames it to another ref.
expected<SealedForUpload, NetError> seal_for_upload_in(const store::Store& store, std::string_view room,
                                                       BytesView plain, std::string_view name,
                                                       std::string_view type) {
  std::optional<RemoveOnExit> cleanup;
  NV_TRY(
      SealedTemp temp,
      seal_beside_kept(
          store, room, name, type,
          [&]() -> expected<files::MemorySource, NetError> { return files::MemorySource(plain); }, cleanup));
  // Stands in both the kept file's name and the returned record, so the two must come from the
  // same value.
  std::string own_ref = records::new_message_id();
  NV_TRY_VOID(keep_sealed(store, room, temp.path, own_ref));
  return SealedForUpload{file_in(name, type, temp.sealed, own_ref), temp.sealed.sealed_size,
                         hex_encode(temp.sealed.digest)};
}

// Moves the file only; the store is asked for the two paths and no keep state is written.
expected<void, NetError> move_kept_upload(store::Store& store, std::string_view room,
                                          std::string_view own_ref, std::string_view ref) {
  auto from = files::kept_file_path(store, room, own_ref);
  if (!from) return unexpected(NetError::store(std::move(from.error())));
  return keep_sealed(store, room, *from, ref);
}

// ---- keeping ----

expected<std::optional<KeptFetch>, NetError> begin_kept_fetch(RelayClient& client, std::string_view room,
                                                              const store::MessageFile& file) {
  NV_TRY(store::Store * store, store_for(client, "fetch_kept_file"));
  auto state = store::file_keep_state(*store, room, file.file_ref);
  if (!state) return unexpected(NetError::store(std::move(state.error())));
  // An empty optional means there is nothing to fetch. This goes by the store's state alone and
  // does not look at the disk; open_kept_copy is the one that notices a missing file.
  if (std::holds_alternative<store::KeepState::Kept>(state->value)) return std::optional<KeptFetch>();
  // Two fetches of one file would write to the same .part file, so a second one is refused while
  // the first is pending.
  if (client.file_move_pending(room, file.file_ref)) {
    return unexpected(NetError::file_invalid(
        fmt::format("{} is being fetched already; it is kept as soon as it is here", file.name)));
  }
  KeptFetch fetch;
  // The hash and the ref are checked before the relay is asked, so a malformed message costs no
  // request.
  NV_TRY(fetch.sha256, answer_file_hash(file.sha256, "sha256"));
  if (!is_transfer_id(file.file_ref)) return unexpected(not_a_file_ref());
  auto kept = files::kept_file_path(*store, room, file.file_ref);
  if (!kept) return unexpected(NetError::store(std::move(kept.error())));
  fetch.kept = std::move(*kept);
  NV_TRY(const fs::path folder,
         msg_kept_place_not_folder(fetch.kept.has_parent_path() ? std::optional(fetch.kept.parent_path())
                                                                : std::nullopt));

  NV_TRY(FileReady ready, request_kept_file(client, *store, room, file.file_ref));
  const std::uint64_t expected_size = files::sealed_length(plain_size_of(file));
  // Compared before any byte is fetched. The length follows from the plain size in the message, so
  // a relay holding some other file is noticed at once.
  if (ready.size != expected_size) {
    return unexpected(NetError::file_invalid(
        fmt::format("{} is {} bytes on the server, but its message names a file that seals to {}", file.name,
                    ready.size, expected_size)));
  }
  NV_TRY_VOID(files::make_kept_files_folder(folder));
  // Address, token and limits are gathered here so that the download can run without the
  // RelayClient. The part's name is fixed, the kept path plus .part, which is how a later call
  // finds an unfinished download.
  fetch.download =
      ReadyDownload{file_address(client, room, file.file_ref), std::move(ready.token),
                    files::join_file_name(fetch.kept, ".part"), expected_size, client.transfer_limits()};
  return std::optional<KeptFetch>(std::move(fetch));
}

namespace {

expected<void, NetError> download_ready(HttpClient& http, const ReadyDownload& download) {
  return http_download(http, download.limits, download.address, download.token, download.part, download.size);
}

}  // namespace

expected<void, NetError> download_kept_fetch(HttpClient& http, const KeptFetch& fetch,
                                             const store::MessageFile& file) {
  // A failed download leaves the part for the next call to continue.
  NV_TRY_VOID(download_ready(http, fetch.download));
  // Hashes the whole part from disk, so bytes left by an earlier, broken-off call are checked too.
  auto hash = files::hash_file(fetch.download.part);
  if (!hash)
    return unexpected(NetError::local(fmt::format("{} was fetched but {}", file.name, hash.error())));
  if (*hash != fetch.sha256) {
    // Removed because the next call would otherwise continue from bytes already known to be wrong.
    // A part that merely could not be read is left where it is.
    files::remove_file_if_present(fetch.download.part);
    return unexpected(NetError::file_invalid(
        fmt::format("{} does not match its hash; the fetched copy was removed", file.name)));
  }
  return {};
}

expected<void, NetError> end_kept_fetch(RelayClient& client, std::string_view room,
                                        const store::MessageFile& file, const KeptFetch& fetch) {
  NV_TRY(store::Store * store, store_for(client, "fetch_kept_file"));
  // The rename comes before the mark: the store must not say kept while the file still has its
  // .part name. If marking fails, the file is in place but the call reports the store error.
  if (std::error_code ec; fs::rename(fetch.download.part, fetch.kept, ec), ec) {
    return unexpected(
        NetError::local(fmt::format("moving the kept file into place failed: {}", ec.message())));
  }
  NV_TRY(const std::int64_t now, now_ms(client.clock()));
  // The reader lets the store open and decrypt the copy just moved into place, which is a further
  // reason for the rename to come first.
  if (auto marked = store::mark_file_kept(*store, room, file.file_ref, now, kept_copy_reader(*store));
      !marked) {
    return unexpected(NetError::store(std::move(marked.error())));
  }
  return {};
}

// Runs the three steps in a row on the client's own connection. A caller that wants to download
// elsewhere can call them one by one, in this order.
expected<void, NetError> fetch_kept_file(RelayClient& client, std::string_view room,
                                         const store::MessageFile& file) {
  NV_TRY(std::optional<KeptFetch> fetch, begin_kept_fetch(client, room, file));
  if (!fetch) return {};
  NV_TRY_VOID(download_kept_fetch(client.http(), *fetch, file));
  return end_kept_fetch(client, room, file, *fetch);
}

// ---- a plain copy where the caller names ----

namespace {

// Removes a kept copy found damaged or missing and forgets it.
expected<void, NetError> forget_kept_copy(store::Store& store, std::string_view room, const fs::path& kept,
                                          std::string_view ref) {
  // The file goes first, then the store's entry. A file that is already missing is no obstacle, so
  // this serves both the missing and the damaged case.
  files::remove_file_if_present(kept);
  if (auto dropped = store::drop_kept_file(store, room, ref); !dropped) {
    return unexpected(NetError::store(std::move(dropped.error())));
  }
  return {};
}

}  // namespace

expected<bool, NetError> open_kept_copy(RelayClient& client, std::string_view room,
                                        const fs::path& destination, const store::MessageFile& file) {
  // Key and hash are decoded before the copy is touched. A malformed message is an error of its
  // own and must not cause a good copy to be forgotten.
  NV_TRY(const Bytes key, answer_file_hash(file.key, "key"));
  NV_TRY(const Bytes sha256, answer_file_hash(file.sha256, "sha256"));
  NV_TRY(store::Store * store, store_for(client, "fetch_room_file"));
  auto kept = files::kept_file_path(*store, room, file.file_ref);
  if (!kept) return unexpected(NetError::store(std::move(kept.error())));
  std::error_code ec;
  // An error while looking also gives false, so a path that cannot be examined is treated like a
  // missing copy.
  if (!fs::is_regular_file(*kept, ec)) {
    NV_TRY_VOID(forget_kept_copy(*store, room, *kept, file.file_ref));
    return false;
  }
  const fs::path plain = files::join_file_name(destination, ".nolvane-plain");
  auto opened =
      files::open_kept_file_into_place(*kept, plain, destination, plain_size_of(file), key, sha256, false);
  if (opened) return true;
  // Only FileInvalid counts against the copy itself. Other kinds, such as a local failure at the
  // destination, are returned and the kept copy stays.
  if (opened.error().kind() != NetError::Kind::FileInvalid) return unexpected(std::move(opened.error()));
  NV_TRY_VOID(forget_kept_copy(*store, room, *kept, file.file_ref));
  // False is no error: it tells the caller that no usable copy is left and the file has to be
  // fetched.
  return false;
}

// Ends in one of three ways: done is true when a kept copy was opened, keep is filled when the
// file should be fetched into the kept place, and direct is filled when it goes straight to the
// destination. Callers look at them in that order.
expected<RoomFileFetch, NetError> begin_room_file_fetch(RelayClient& client, std::string_view room,
                                                        const fs::path& destination,
                                                        const store::MessageFile& file, bool keep_first) {
  // The decoded values are dropped; the check is here so that a bad key or hash fails before the
  // relay is asked or anything is downloaded.
  NV_TRY_VOID(answer_file_hash(file.key, "key"));
  NV_TRY_VOID(answer_file_hash(file.sha256, "sha256"));
  if (!is_transfer_id(file.file_ref)) return unexpected(not_a_file_ref());
  NV_TRY(store::Store * store, store_for(client, "fetch_room_file"));

  RoomFileFetch out;
  auto state = store::file_keep_state(*store, room, file.file_ref);
  if (!state) return unexpected(NetError::store(std::move(state.error())));
  if (std::holds_alternative<store::KeepState::Kept>(state->value)) {
    NV_TRY(out.done, open_kept_copy(client, room, destination, file));
    // When the copy proved unusable it has been forgotten by now, and the code below goes on as if
    // the file had never been kept.
    if (out.done) return out;
  }

  auto keep = keep_rule_for_file(*store, room, file.mime);
  if (!keep) return unexpected(NetError::store(std::move(keep.error())));
  if (keep_first && *keep) {
    auto fetch = begin_kept_fetch(client, room, file);
    // Both tests are needed: the call can fail, and it can also succeed with an empty optional, in
    // which case the direct way is taken.
    if (fetch && *fetch) {
      out.keep = std::move(**fetch);
      return out;
    }
    // This refusal is final, since a direct fetch would ask the relay for the same missing file.
    if (!fetch && fetch.error().kind() == NetError::Kind::Refused &&
        fetch.error().text() == kFileNoLongerThere)
      return unexpected(std::move(fetch.error()));
    // Any other failure of keeping: saving or viewing never depends on it.
  }

  const Bytes ref_hash = crypto::sha256(
      BytesView(reinterpret_cast<const std::uint8_t*>(file.file_ref.data()), file.file_ref.size()));
  // Eight bytes of the hash make 16 hex digits, so the part is the destination's name, a dot,
  // those digits and .nolvane-part. The same file finds its part again on a later try, while
  // another file saved to the same destination gets a different one and does not continue from
  // foreign bytes.
  const fs::path part = files::join_file_name(
      destination, fmt::format(".{}.nolvane-part", hex_encode(BytesView(ref_hash).first(8))));
  NV_TRY(auto asked, request_file(client, room, file.file_ref));
  if (std::holds_alternative<NoSuchFile>(asked))
    return unexpected(NetError::refused(std::string(kFileNoLongerThere)));
  FileReady ready = std::get<FileReady>(std::move(asked));
  const std::uint64_t expected_size = files::sealed_length(plain_size_of(file));
  if (ready.size != expected_size) {
    return unexpected(NetError::file_invalid(
        fmt::format("the server holds {} bytes, but the message names a file that seals to {}", ready.size,
                    expected_size)));
  }
  out.direct = ReadyDownload{file_address(client, room, file.file_ref), std::move(ready.token), part,
                             expected_size, client.transfer_limits()};
  return out;
}

// Key and hash are decoded before the download starts. The hash goes to open_kept_file_into_place,
// so there is no separate pass over the part as in download_kept_fetch.
expected<void, NetError> finish_direct_fetch(HttpClient& http, const ReadyDownload& download,
                                             const fs::path& destination, const store::MessageFile& file) {
  NV_TRY(const Bytes key, answer_file_hash(file.key, "key"));
  NV_TRY(const Bytes sha256, answer_file_hash(file.sha256, "sha256"));
  NV_TRY_VOID(download_ready(http, download));
  const fs::path plain = files::join_file_name(destination, ".nolvane-plain");
  return files::open_kept_file_into_place(download.part, plain, destination, plain_size_of(file), key, sha256,
                                          true);
}

expected<void, NetError> fetch_room_file(RelayClient& client, std::string_view room,
                                         const fs::path& destination, const store::MessageFile& file) {
  NV_TRY(RoomFileFetch fetch, begin_room_file_fetch(client, room, destination, file, true));
  if (fetch.done) return {};
  if (fetch.keep) {
    // A failure in this download, in ending it or in reading the copy back does not end the call
    // unless open_kept_copy returns an error; the direct way is tried next.
    auto kept = download_kept_fetch(client.http(), *fetch.keep, file);
    if (kept) kept = end_kept_fetch(client, room, file, *fetch.keep);
    if (kept) {
      NV_TRY(const bool done, open_kept_copy(client, room, destination, file));
      if (done) return {};
    }
    // With keep_first false the second round cannot ask for keeping again. It comes back done or
    // with direct filled, which is what makes the dereference at the end valid.
    NV_TRY(fetch, begin_room_file_fetch(client, room, destination, file, false));
    if (fetch.done) return {};
  }
  return finish_direct_fetch(client.http(), *fetch.direct, destination, file);
}

// ---- keep rules and kept copies ----

expected<bool, store::StoreError> keep_rule_for_file(const store::Store& store, std::string_view room,
                                                     std::string_view mime) {
  const files::FileKind kind = files::file_kind(mime);
  NV_TRY(const auto computer, files::keep_time_setting(store, kind));
  // Either rule failing to read fails the whole call, even where the other one would settle the
  // answer. file_is_wanted then weighs the room's rule against this computer's.
  NV_TRY(const auto in_room, files::room_keep_time(store, room, kind));
  return files::file_is_wanted(in_room, computer);
}

void forget_kept_files(store::Store& store, std::string_view room,
                       const std::vector<std::string>& file_refs) {
  for (const std::string& ref : file_refs) {
    // A path that cannot be built skips the file removal, but the store's entry is still dropped.
    // Failures are passed over, so one bad ref does not keep the rest from being forgotten.
    if (auto kept = files::kept_file_path(store, room, ref)) files::remove_file_if_present(*kept);
    (void)store::drop_kept_file(store, room, ref);
  }
}

void forget_message_kept_files(store::Store& store, std::string_view room, std::string_view message_id) {
  auto files = store::message_files(store, message_id);
  // A failed lookup and a message without files end the same way, quietly, since there is no error
  // to return.
  if (!files || files->empty()) return;
  std::vector<std::string> refs;
  for (const store::MessageFile& file : *files) refs.push_back(file.file_ref);
  forget_kept_files(store, room, refs);
}

store::KeptCopyReader kept_copy_reader(const store::Store& store) {
  // The closure keeps a reference to the store, so the reader must not be used after that store is
  // gone. Each way to fail has its own result, letting the receiver tell a missing copy from one
  // that does not open or breaks off while being read.
  return [&store](std::string_view room, std::string_view ref, BytesView key, BytesView sha256,
                  std::int64_t size) -> store::KeptCopyRead {
    auto kept = files::kept_file_path(store, room, ref);
    if (!kept) return {store::KeptCopyRead::PathRefused{kept.error().message()}};
    std::error_code ec;
    if (!fs::is_regular_file(*kept, ec)) return {store::KeptCopyRead::Missing{}};
    auto source = files::FileSource::open(*kept);
    if (!source) return {store::KeptCopyRead::OpenFailed{source.error()}};
    // The size from the message is clamped at 0 as in plain_size_of, so a negative one cannot
    // become a huge length.
    auto reader = files::SealedReader::open(std::make_unique<files::FileSource>(std::move(*source)), key,
                                            sha256, size < 0 ? 0 : static_cast<std::uint64_t>(size));
    if (!reader) return {store::KeptCopyRead::OpenFailed{reader.error().to_string()}};
    Bytes plain;
    Bytes buffer(files::kPieceSize);
    for (;;) {
      auto got = reader->read(buffer);
      // Pieces already gathered are thrown away on a read error; the caller gets the whole plain
      // file or none of it.
      if (!got) return {store::KeptCopyRead::ReadFailed{got.error().to_string()}};
      if (*got == 0) break;
      // Only the bytes just read are appended. The last piece is usually shorter than the buffer,
      // whose tail still holds older data.
      plain.insert(plain.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*got));
    }
    return {std::move(plain)};
  };
}

}  // namespace nolvane::core::net

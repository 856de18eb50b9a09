// The files of rooms: uploading one sealed (upload_room_file), keeping one
// as a sealed copy in the kept-files folder (fetch_kept_file), putting a
// plain copy where the caller names (fetch_room_file), the keep rules that
// decide which files this computer keeps, and forgetting kept copies.
//
// Everything runs on the caller's task, which holds the identity's relay
// client (and so its store) exclusively; transfers, sealing, hashing and
// opening block that task while the connection's own thread keeps it alive.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/expected.h"
#include "base/json.h"
#include "core/net/answer.h"
#include "core/net/client.h"
#include "core/net/error.h"
#include "core/net/http.h"
#include "core/records/message.h"
#include "core/store/kept_files.h"
#include "core/store/store.h"
#include "core/store/types.h"

namespace nolvane::core::net {

// Seals `source` beside the room's kept copies (as "nolvane-upload-{id}.part",
// created exclusively, mode 0600), asks the relay for room for it
// ("fileStart" with the sealed size and hash), uploads it and renames it into
// its kept place. The FileIn's size is the plain size. The sealed file is
// removed on every failure. Errors: FileInvalid "the file is not valid: {}"
// for the name, the type or the sealing; the room id's store error; Local for
// the folder and the rename ("the sealed file could not be kept: {}"); the
// relay's and the upload's errors.
[[nodiscard]] expected<records::FileIn, NetError> upload_room_file(RelayClient& client, std::string_view room,
                                                                   const std::filesystem::path& source,
                                                                   std::string_view name,
                                                                   std::string_view type);
// The same for bytes already in memory (a cleaned picture): they are sealed
// straight into the upload file, never written anywhere unsealed.
[[nodiscard]] expected<records::FileIn, NetError> upload_room_file(RelayClient& client, std::string_view room,
                                                                   BytesView plain, std::string_view name,
                                                                   std::string_view type);

// ---- a post's file sealed now and uploaded later ----

// A file sealed and kept under a ref of this device's own (`file.ref`, a new
// message id), before the relay is asked for room for it.
struct SealedForUpload {
  records::FileIn file;
  std::uint64_t sealed_size = 0;
  std::string sealed_sha256;  // hex
};
// Seals `plain` as upload_room_file does and keeps it, asking nothing of the relay.
[[nodiscard]] expected<SealedForUpload, NetError> seal_for_upload(RelayClient& client, std::string_view room,
                                                                  BytesView plain, std::string_view name,
                                                                  std::string_view type);
// The same beside `store`'s kept files: the store is only read.
[[nodiscard]] expected<SealedForUpload, NetError> seal_for_upload_in(const store::Store& store,
                                                                     std::string_view room, BytesView plain,
                                                                     std::string_view name,
                                                                     std::string_view type);
// The body of "fileStart" for a sealed file, and the ref and token of its
// answer (Unexpected "the file ref {} is not an id").
[[nodiscard]] json::Value file_start_body(std::string_view room, std::uint64_t sealed_size,
                                          std::string_view sealed_sha256);
struct FileStart {
  std::string ref;
  std::string token;
};
[[nodiscard]] expected<FileStart, NetError> read_file_start(Answer answer);
// Where the file's bytes go: "{server}/files/{room}/{ref}".
[[nodiscard]] std::string room_file_address(const RelayClient& client, std::string_view room,
                                            std::string_view ref);
// Moves a kept copy from `own_ref` to the relay's `ref`; Local "the sealed
// file could not be kept: {}".
[[nodiscard]] expected<void, NetError> move_kept_upload(store::Store& store, std::string_view room,
                                                        std::string_view own_ref, std::string_view ref);

// The relay's answer to "fileGet": gone, or a token and the size it holds.
struct NoSuchFile {};
struct FileReady {
  std::string token;
  std::uint64_t size = 0;
};

// Asks the relay for a download of the room's file ("fileGet"). The refusal
// "no such file" is NoSuchFile; other refusals are Refused; an answer
// without a size is Unexpected "fileGet answered without a size".
[[nodiscard]] expected<std::variant<NoSuchFile, FileReady>, NetError> request_file(RelayClient& client,
                                                                                   std::string_view room,
                                                                                   std::string_view ref);

// Refused with this text when the relay no longer holds a file.
inline constexpr std::string_view kFileNoLongerThere = "the server no longer has it";

// request_file for a file this device keeps: "no such file" marks the file
// gone in the store and is Refused kFileNoLongerThere.
[[nodiscard]] expected<FileReady, NetError> request_kept_file(RelayClient& client, store::Store& store,
                                                              std::string_view room, std::string_view ref);

// ---- in steps: only the download runs without the client ----

// A download made ready under the client: the address, its token, the part
// file it writes into, the sealed size and the client's limits.
struct ReadyDownload {
  std::string address;
  std::string token;
  std::filesystem::path part;
  std::uint64_t size = 0;
  TransferLimits limits;
};

// Keeping a file in three steps, as fetch_kept_file does in one.
struct KeptFetch {
  ReadyDownload download;
  std::filesystem::path kept;
  Bytes sha256;
};
// Everything before the download, under the client: none when the file is
// kept already; fetch_kept_file's refusals and its "fileGet".
[[nodiscard]] expected<std::optional<KeptFetch>, NetError> begin_kept_fetch(RelayClient& client,
                                                                            std::string_view room,
                                                                            const store::MessageFile& file);
// The download and the hash check, needing neither client nor store; a
// failed download leaves the part, a mismatch removes it.
[[nodiscard]] expected<void, NetError> download_kept_fetch(HttpClient& http, const KeptFetch& fetch,
                                                           const store::MessageFile& file);
// The rename into the kept place and the kept mark, under the client.
[[nodiscard]] expected<void, NetError> end_kept_fetch(RelayClient& client, std::string_view room,
                                                      const store::MessageFile& file, const KeptFetch& fetch);

// Opens the kept copy to `destination`: true when done; false when the copy
// is missing or damaged, and is now removed and forgotten.
[[nodiscard]] expected<bool, NetError> open_kept_copy(RelayClient& client, std::string_view room,
                                                      const std::filesystem::path& destination,
                                                      const store::MessageFile& file);

// fetch_room_file in steps. The first, under the client, opens a sound kept
// copy (done), or makes ready keeping the file first (keep, when
// `keep_first` and the keep rules say so) or a direct download beside the
// destination (direct). After keeping: open_kept_copy, and on any failure
// the first step again without keep_first.
struct RoomFileFetch {
  bool done = false;
  std::optional<KeptFetch> keep;
  std::optional<ReadyDownload> direct;
};
[[nodiscard]] expected<RoomFileFetch, NetError> begin_room_file_fetch(
    RelayClient& client, std::string_view room, const std::filesystem::path& destination,
    const store::MessageFile& file, bool keep_first);
// The direct download and the opening into place, needing neither client
// nor store.
[[nodiscard]] expected<void, NetError> finish_direct_fetch(HttpClient& http, const ReadyDownload& download,
                                                           const std::filesystem::path& destination,
                                                           const store::MessageFile& file);

// Makes the file a kept file of this device: asks the relay ("fileGet"),
// downloads the sealed bytes beside the kept place (resuming a part an
// earlier call left), checks the hash, renames it into place and records it.
// A file kept already costs nothing. "no such file" marks the file gone and
// gives Refused "the server no longer has it". A part stays after a failed
// download or rename and goes after a hash mismatch.
[[nodiscard]] expected<void, NetError> fetch_kept_file(RelayClient& client, std::string_view room,
                                                       const store::MessageFile& file);

// Puts the plain file at `destination`: from a sound kept copy without asking
// the relay, else by keeping it first when the keep rules say so, else by a
// direct download beside the destination that a later call resumes. A
// missing or damaged kept copy is removed and forgotten. Only "the server no
// longer has it" of the keeping step is returned; its other failures fall
// through to the direct download.
[[nodiscard]] expected<void, NetError> fetch_room_file(RelayClient& client, std::string_view room,
                                                       const std::filesystem::path& destination,
                                                       const store::MessageFile& file);

// True when the keep time in force for the room and the file's kind (photos
// for a type beginning "image/") is forever or some days; the room's rule
// wins over this computer's; neither set is false.
[[nodiscard]] expected<bool, store::StoreError> keep_rule_for_file(const store::Store& store,
                                                                   std::string_view room,
                                                                   std::string_view mime);

// Removes each file's kept copy and forgets it; never fails.
void forget_kept_files(store::Store& store, std::string_view room, const std::vector<std::string>& file_refs);

// forget_kept_files for every file of the message; never fails.
void forget_message_kept_files(store::Store& store, std::string_view room, std::string_view message_id);

// Reads a kept copy's plain bytes for search (mark_file_kept's reader).
store::KeptCopyReader kept_copy_reader(const store::Store& store);

}  // namespace nolvane::core::net

/*
 * Moves files of rooms and blobs of persons through the relay in two stages. A request from a
 * connected identity checks its rights and hands out a token bound to one method and one path; the
 * HTTP transfer then presents that token and is checked against the row in held_files. An upload
 * is written to a temporary file under uploads, and finish moves it into held and marks the row
 * complete, after which downloads can open it. The sweep removes rows and tokens past their time,
 * and files on disk that neither a running upload nor a complete row accounts for.
 */
#include "relay/files.h"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <unordered_set>

#include "base/encoding.h"
#include "crypto/hash.h"
#include "crypto/random.h"
#include "relay/ids.h"
#include "relay/person_scope.h"
#include "relay/room_state.h"

namespace nolvane::relay {
namespace {

namespace fs = std::filesystem;
using Fail = std::unexpected<Refusal>;

// The prefixes serve as more than routes: the full path starting with one is also the key of
// held_files and the path stored with a token, so changing one would orphan the existing rows.
constexpr std::string_view kFilesPrefix = "/files/";
constexpr std::string_view kBlobsPrefix = "/blobs/";
constexpr std::string_view kMismatch = "the upload does not match its size or hash";
constexpr std::string_view kStoreFailed = "the relay could not store the upload";

// The numbers are stored in held_files.kind and written out as 1 and 2 in the SQL of the sweep and
// of drop_blobs_of, so they cannot be renumbered on their own.
enum class Kind : int { kFile = 1, kBlob = 2 };

std::string_view not_found_text(Kind kind) { return kind == Kind::kFile ? "no such file" : "no such blob"; }

fs::path uploads_dir(const Relay& relay) { return fs::path(relay.settings().data_dir) / "uploads"; }
fs::path held_dir(const Relay& relay) { return fs::path(relay.settings().data_dir) / "held"; }

// Syncing a file does not make its name durable; the folder that holds the name needs its own
// fsync. Used after making a folder and after the rename that completes an upload.
void sync_dir(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// A folder made here lasts a power cut only once its parent is synced; held
// files named in it would be lost with it.
void make_private_dir(const fs::path& dir) {
  if (fs::create_directories(dir)) sync_dir(dir.parent_path());
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
}

// The temporary files of uploads in progress, so that the sweep removes only
// those that nobody writes (left by a relay stopped in the middle). Every
// Relay of a process runs on one thread, which also serves the uploads.
std::unordered_set<std::string>& live_uploads() {
  static std::unordered_set<std::string> paths;
  return paths;
}

// The last part of the path is checked but not returned, because lookups use the whole path as
// their key.
struct PathForm {
  Kind kind;
  std::string owner;  // the room or the person
};

// "/files/{room}/{ref}" or "/blobs/{person}/{blob id}", ids checked.
std::optional<PathForm> read_path(std::string_view path) {
  Kind kind;
  if (path.starts_with(kFilesPrefix)) {
    kind = Kind::kFile;
    path.remove_prefix(kFilesPrefix.size());
  } else if (path.starts_with(kBlobsPrefix)) {
    kind = Kind::kBlob;
    path.remove_prefix(kBlobsPrefix.size());
  } else {
    return std::nullopt;
  }
  auto slash = path.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view owner = path.substr(0, slash);
  std::string_view name = path.substr(slash + 1);
  if (kind == Kind::kFile && (!is_room_id(owner) || !is_file_ref(name))) return std::nullopt;
  if (kind == Kind::kBlob && (!is_person_id(owner) || !is_url_safe_id(name))) return std::nullopt;
  return PathForm{kind, std::string(owner)};
}

// The stored member is the file's name in the held folder, chosen at random by start_held and
// unrelated to the path that clients see. The complete flag is not read from a column but set by
// find_held when the row has a completion time.
struct Held {
  Kind kind = Kind::kFile;
  std::uint64_t size = 0;
  std::string sha256;
  std::string stored;
  bool complete = false;
};

std::int64_t keep_ms(const Relay& relay, Kind kind) {
  return kind == Kind::kFile ? relay.settings().file_keep_ms : relay.settings().blob_keep_ms;
}

// The path's row while it is kept: a complete one within its kind's keep
// time, an unfinished one within the upload keep time.
std::optional<Held> find_held(Relay& relay, std::string_view path) {
  struct Row {
    Held held;
    std::int64_t created;
    std::optional<std::int64_t> completed;
  };
  auto row = must(relay.db().query_optional<Row>(
      "SELECT kind, size, sha256, stored, created, completed FROM held_files WHERE path = ?1", {path},
      [](const sqlite::Row& r) -> expected<Row, sqlite::Error> {
        Row out;
        NV_TRY(std::int64_t kind, r.integer(0));
        NV_TRY(std::int64_t size, r.integer(1));
        out.held.kind = static_cast<Kind>(kind);
        out.held.size = static_cast<std::uint64_t>(size);
        NV_TRY(out.held.sha256, r.text(2));
        NV_TRY(out.held.stored, r.text(3));
        NV_TRY(out.created, r.integer(4));
        NV_TRY(out.completed, r.opt_integer(5));
        return out;
      }));
  if (!row) return std::nullopt;
  std::int64_t now = relay.now();
  if (row->completed) {
    // The time runs from completion, not from the start of the upload. With a keep time of 1000
    // and completion at 5000, the row is found at 5999 and gone at 6000, the same moment from
    // which the sweep may drop it.
    if (*row->completed <= now - keep_ms(relay, row->held.kind)) return std::nullopt;
    row->held.complete = true;
  } else if (row->created <= now - relay.settings().upload_keep_ms) {
    return std::nullopt;
  }
  return row->held;
}

// A token for `method` on `path`, held by `identity` until it runs out or
// the identity leaves the room or the directory (end_transfer_tokens).
std::string mint_token(Relay& relay, std::string_view method, std::string_view path,
                       std::string_view identity) {
  // The client gets the token itself while the table holds token_key(token), so token_allows has
  // to apply the same function before it looks the token up.
  std::string token = random_hex(32);
  run(relay.db(),
      "INSERT INTO transfer_tokens (token, method, path, expires, identity) VALUES (?1, ?2, ?3, ?4, ?5)",
      {token_key(token), method, path, relay.now() + relay.settings().token_keep_ms, identity});
  return token;
}

// The query matches method and path together, so a GET token cannot start a PUT, nor open another
// path. The row is left in place, so a PUT that broke off can be tried again with its token until
// that expires.
bool token_allows(Relay& relay, const TransferHead& head, std::string_view path) {
  constexpr std::string_view kBearer = "Bearer ";
  if (!head.authorization.starts_with(kBearer)) return false;
  std::string_view token = std::string_view(head.authorization).substr(kBearer.size());
  return exists(
      relay.db(),
      "SELECT 1 FROM transfer_tokens WHERE token = ?1 AND method = ?2 AND path = ?3 AND expires > ?4",
      {token_key(token), head.method, path, relay.now()});
}

// The checks every transfer starts with: the protocol header, the path's
// form, the token for this method and path, and the kept row.
std::variant<HttpAnswer, std::pair<PathForm, Held>> check_head(Relay& relay, const TransferHead& head) {
  if (head.protocol != "1") {
    return error_answer(426, head.protocol.empty() ? "the nolvane-protocol header is missing"
                                                   : "this relay speaks protocol 1");
  }
  std::string_view path = path_of(head.target);
  auto form = read_path(path);
  // The size comparison turns away a target from which path_of cut something off, so what is
  // looked up is the target exactly as sent.
  if (!form || path.size() != head.target.size()) return error_answer(404, "not found");
  // The token is checked before the row is looked up, so a request without a matching token gets
  // 401 whether or not the path exists.
  if (!token_allows(relay, head, path)) return error_answer(401, "the token is not valid");
  auto held = find_held(relay, path);
  if (!held || held->kind != form->kind) return error_answer(404, not_found_text(form->kind));
  return std::pair{std::move(*form), std::move(*held)};
}

// Writes all of `piece`; false with errno set when the disk refuses.
bool write_all(int fd, BytesView piece) {
  // A single write may take just part of the piece, so the loop goes on with the rest; an
  // interrupted call is repeated, as it wrote nothing.
  while (!piece.empty()) {
    ssize_t n = ::write(fd, piece.data(), piece.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    piece = piece.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

// "bytes=N-" with N in decimal; anything else is no range (served whole).
std::optional<std::uint64_t> range_start(std::string_view range) {
  constexpr std::string_view kBytes = "bytes=";
  // A string that passes both tests has at least seven characters, since "bytes=" alone does not
  // end in a dash, so the length below cannot wrap. For "bytes=500-" it is 10 - 6 - 1 = 3, giving
  // "500". A form with an end, such as "bytes=5-9", is not taken as a range.
  if (!range.starts_with(kBytes) || !range.ends_with('-')) return std::nullopt;
  std::string_view digits = range.substr(kBytes.size(), range.size() - kBytes.size() - 1);
  // Nineteen digits are at most 9999999999999999999, which still fits in 64 unsigned bits, so the
  // sum below cannot overflow.
  if (digits.empty() || digits.size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

// ---- requests -------------------------------------------------------------

std::expected<std::string, Refusal> sha256_member(const Json& request) {
  NV_TRY(std::string sha, member_text(request, "sha256"));
  // Lower case is required because finish compares this text directly with the hex form of the
  // computed hash.
  if (sha.size() != 64 || !is_lower_hex(sha))
    return Fail(refuse("malformed request: sha256 is not 64 lower-case hex digits"));
  return sha;
}

// The allowance of uploads an identity may start: the write rate of asks
// and drafts, and a cap on those it started and did not finish, each a row
// kept for the upload keep time.
std::expected<void, Refusal> take_upload_start(Relay& relay, const Sender& sender, std::string_view t) {
  const std::int64_t unfinished = must(relay.db().query_one<std::int64_t>(
      "SELECT COUNT(*) FROM held_files WHERE uploader = ?1 AND completed IS NULL AND created > ?2",
      {sender.identity, relay.now() - relay.settings().upload_keep_ms},
      [](const sqlite::Row& r) { return r.integer(0); }));
  // The cap counts per identity, not per person, and is tested first, so a start refused here
  // takes nothing from the write rate. An unfinished row stops counting once it is older than the
  // upload keep time, even if no sweep has removed it.
  if (unfinished >= static_cast<std::int64_t>(relay.settings().max_unfinished_uploads))
    return Fail(rate_limited());
  return take_person_write(relay, sender, t);
}

// A new path awaiting its upload, and the token for that one PUT.
std::string start_held(Relay& relay, const Sender& sender, Kind kind, const std::string& owner,
                       const std::string& path, std::uint64_t size, const std::string& sha) {
  // The row and its token are committed together, so a client never receives a token for a path
  // that was not recorded.
  auto tx = begin_write(relay.db());
  run(relay.db(),
      "INSERT INTO held_files (path, kind, owner, uploader, size, sha256, stored, created) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
      {path, static_cast<int>(kind), owner, sender.identity, stored(size), sha, random_hex(16), relay.now()});
  std::string token = mint_token(relay, "PUT", path, sender.identity);
  commit(tx);
  return token;
}

// A download token for a complete path, with the size the client checks.
Outcome grant_download(Relay& relay, const Sender& sender, const std::string& path, Kind kind) {
  auto held = find_held(relay, path);
  if (!held || !held->complete || held->kind != kind) return Fail(refuse(std::string(not_found_text(kind))));
  std::string token;
  // One fsync per fileGet would cap downloads at the disk's sync rate.
  relay.write_without_sync([&] {
    auto tx = begin_write(relay.db());
    token = mint_token(relay, "GET", path, sender.identity);
    commit(tx);
  });
  return json::write(json::Object{{"token", token}, {"size", held->size}});
}

Outcome file_start(Relay& relay, const Sender& sender, const Json& request) {
  NV_TRY(std::string room, room_member(request));
  NV_TRY(std::uint64_t size, member_u64(request, "size"));
  NV_TRY(std::string sha, sha256_member(request));
  NV_TRY(RoomRow row, require_member(relay, room, sender.identity));
  if (size > relay.settings().max_file_bytes) return Fail(refuse("the file is too large"));
  NV_TRY_VOID(take_upload_start(relay, sender, "fileStart"));
  std::string ref = random_hex(16);
  std::string token = start_held(relay, sender, Kind::kFile, row.room,
                                 std::string(kFilesPrefix) + room + "/" + ref, size, sha);
  return json::write(json::Object{{"ref", ref}, {"token", token}});
}

Outcome file_get(Relay& relay, const Sender& sender, const Json& request) {
  NV_TRY(std::string room, room_member(request));
  NV_TRY(std::string ref, member_text(request, "ref"));
  if (!is_file_ref(ref)) return Fail(refuse("malformed request: ref is not a file reference"));
  NV_TRY(RoomRow row, require_member(relay, room, sender.identity));
  return grant_download(relay, sender, std::string(kFilesPrefix) + row.room + "/" + ref, Kind::kFile);
}

Outcome blob_start(Relay& relay, const Sender& sender, const Json& request) {
  NV_TRY_VOID(device_only(sender, "blobStart"));
  NV_TRY(std::string kind, member_text(request, "kind"));
  if (kind != "transfer") return Fail(refuse("malformed request: kind is not \"transfer\""));
  NV_TRY(std::uint64_t size, member_u64(request, "size"));
  NV_TRY(std::string sha, sha256_member(request));
  if (size > relay.settings().max_blob_bytes) return Fail(refuse("the blob is too large"));
  NV_TRY_VOID(take_upload_start(relay, sender, "blobStart"));
  std::string id = random_hex(16);
  std::string token = start_held(relay, sender, Kind::kBlob, sender.person,
                                 std::string(kBlobsPrefix) + sender.person + "/" + id, size, sha);
  return json::write(json::Object{{"id", id}, {"token", token}});
}

Outcome blob_get(Relay& relay, const Sender& sender, const Json& request) {
  NV_TRY_VOID(device_only(sender, "blobGet"));
  NV_TRY(std::string blob, member_text(request, "blob"));
  if (!is_url_safe_id(blob)) return Fail(refuse("malformed request: blob is not a blob id"));
  // Only the sender's own person's blobs are looked up at all.
  return grant_download(relay, sender, std::string(kBlobsPrefix) + sender.person + "/" + blob, Kind::kBlob);
}

// Removes a held file's bytes, then its row, so a failure between the two
// leaves a row the next sweep drops again.
void drop_held(Relay& relay, const std::string& path, const std::string& stored_name) {
  // A missing file is normal here, because a row whose upload never finished has nothing in the
  // held folder.
  std::error_code ignored;
  fs::remove(held_dir(relay) / stored_name, ignored);
  run(relay.db(), "DELETE FROM held_files WHERE path = ?1", {path});
}

// The statement must select path and stored, in that order. The rows are all read before the first
// is dropped, so nothing is deleted from the table while the query is still stepping through it.
void drop_where(Relay& relay, std::string_view sql, sqlite::Params params) {
  auto rows = must(relay.db().query_all<std::pair<std::string, std::string>>(
      sql, params, [](const sqlite::Row& r) -> expected<std::pair<std::string, std::string>, sqlite::Error> {
        NV_TRY(std::string path, r.text(0));
        NV_TRY(std::string stored_name, r.text(1));
        return std::pair{std::move(path), std::move(stored_name)};
      }));
  for (const auto& [path, stored_name] : rows) drop_held(relay, path, stored_name);
}

}  // namespace

// ---- Upload -----------------------------------------------------------------

struct Upload::State {
  Relay* relay = nullptr;
  std::string path;
  Kind kind = Kind::kFile;
  std::uint64_t size = 0;
  std::string sha256;
  fs::path temp;
  fs::path target;
  int fd = -1;
  std::uint64_t written = 0;
  crypto::Sha256Hasher hasher;
  bool kept = false;

  // Cleans up after every way an upload can end. If it was refused, failed or was abandoned, kept
  // is still false and the temporary file is removed; after a successful rename there is nothing
  // left under that name. The path leaves live_uploads last, so a file still being written is
  // never open to the sweep.
  ~State() {
    if (fd >= 0) ::close(fd);
    if (!kept && !temp.empty()) {
      std::error_code ignored;
      fs::remove(temp, ignored);
    }
    live_uploads().erase(temp.string());
  }
};

Upload::Upload(std::unique_ptr<State> state) : state_(std::move(state)) {}
Upload::Upload(Upload&&) noexcept = default;
Upload& Upload::operator=(Upload&&) noexcept = default;
Upload::~Upload() = default;

std::optional<HttpAnswer> Upload::write(BytesView piece) {
  State& s = *state_;
  // Since written never exceeds size, the subtraction cannot wrap, whereas adding the piece to
  // written could. With a size of 10 and 8 written, a piece of 2 is taken and one of 3 is refused
  // before any of it reaches the disk.
  if (piece.size() > s.size - s.written) return error_answer(409, kMismatch);
  // A failed write may have put part of the piece in the file without it being hashed or counted,
  // so an upload that got an answer from here must be dropped, not continued.
  if (!write_all(s.fd, piece)) {
    spdlog::error("writing an upload to {} failed: {}", s.temp.string(), std::strerror(errno));
    return error_answer(507, kStoreFailed);
  }
  s.hasher.update(piece);
  s.written += piece.size();
  return std::nullopt;
}

// To be called once, after the last piece, as it ends the hash and closes the file. Too few bytes
// are caught here by the count, while too many were already refused in write.
HttpAnswer Upload::finish() {
  State& s = *state_;
  if (s.written != s.size || hex_encode(s.hasher.finish()) != s.sha256) return error_answer(409, kMismatch);
  // Nothing is answered as kept before the bytes are on the disk.
  if (::fsync(s.fd) != 0 || ::close(s.fd) != 0) {
    s.fd = -1;
    spdlog::error("keeping an upload in {} failed: {}", s.temp.string(), std::strerror(errno));
    return error_answer(507, kStoreFailed);
  }
  s.fd = -1;
  Relay& relay = *s.relay;
  auto tx = begin_write(relay.db());
  // Another PUT may have completed the path meanwhile, or it was dropped.
  auto held = find_held(relay, s.path);
  if (!held) return error_answer(404, not_found_text(s.kind));
  if (held->complete) return error_answer(409, "this file is already uploaded");
  std::error_code ec;
  // Both folders lie under data_dir, so this is normally a rename within one file system that
  // moves the file in a single step. It comes before the row is marked: a stop between the two
  // leaves a stray file for the sweep, where the opposite order could leave a complete row without
  // its bytes.
  fs::rename(s.temp, s.target, ec);
  if (ec) {
    spdlog::error("keeping an upload as {} failed: {}", s.target.string(), ec.message());
    return error_answer(507, kStoreFailed);
  }
  s.kept = true;
  sync_dir(s.target.parent_path());
  run(relay.db(), "UPDATE held_files SET completed = ?2 WHERE path = ?1", {s.path, relay.now()});
  commit(tx);
  return HttpAnswer{200, "{}", "application/json", ""};
}

std::variant<HttpAnswer, Upload> start_upload(Relay& relay, const TransferHead& head) {
  auto checked = check_head(relay, head);
  if (auto* refused = std::get_if<HttpAnswer>(&checked)) return std::move(*refused);
  auto& [form, held] = std::get<std::pair<PathForm, Held>>(checked);
  if (held.complete) return error_answer(409, "this file is already uploaded");
  std::uint64_t cap =
      form.kind == Kind::kFile ? relay.settings().max_file_bytes : relay.settings().max_blob_bytes;
  // A declared length over the cap gets 413 even though it would also fail the next test; one
  // within the cap that differs from the announced size gets 409. Without a declared length the
  // upload goes ahead, and write and finish hold it to its size.
  if (head.content_length && *head.content_length > cap)
    return error_answer(413, "the request body is too large");
  if (head.content_length && *head.content_length != held.size) return error_answer(409, kMismatch);

  auto state = std::make_unique<Upload::State>();
  state->relay = &relay;
  state->path = std::string(path_of(head.target));
  state->kind = form.kind;
  state->size = held.size;
  state->sha256 = held.sha256;
  try {
    make_private_dir(uploads_dir(relay));
    make_private_dir(held_dir(relay));
  } catch (const fs::filesystem_error& e) {
    spdlog::error("making the upload folders failed: {}", e.what());
    return error_answer(507, kStoreFailed);
  }
  state->target = held_dir(relay) / held.stored;
  // A fresh name per PUT: two uploads to one path never share a file.
  fs::path temp = uploads_dir(relay) / (random_hex(16) + ".part");
  // O_EXCL makes the open fail if the name already exists, so an upload cannot write into a file
  // that it did not create.
  state->fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (state->fd < 0) {
    spdlog::error("making {} failed: {}", temp.string(), std::strerror(errno));
    return error_answer(507, kStoreFailed);
  }
  // Set once the open has succeeded, because the destructor removes whatever temp names.
  state->temp = temp;
  live_uploads().insert(temp.string());
  return Upload(std::move(state));
}

// ---- Download ---------------------------------------------------------------

struct Download::State {
  // The bytes still to send run from offset up to, but not including, end; read moves offset
  // forward.
  int fd = -1;
  int status = 200;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;
  std::uint64_t end = 0;
  ~State() {
    if (fd >= 0) ::close(fd);
  }
};

Download::Download(std::unique_ptr<State> state) : state_(std::move(state)) {}
Download::Download(Download&&) noexcept = default;
Download& Download::operator=(Download&&) noexcept = default;
Download::~Download() = default;

int Download::status() const { return state_->status; }
// This and content_range are computed from the current offset, so the headers have to be taken
// before the first read. After that, length gives what remains.
std::uint64_t Download::length() const { return state_->end - state_->offset; }

std::string Download::content_range() const {
  if (state_->status != 206) return {};
  // The last position in this header is inclusive, hence size - 1. Starting at 40 in a file of 100
  // bytes gives "bytes 40-99/100" with a length of 60.
  return "bytes " + std::to_string(state_->offset) + "-" + std::to_string(state_->size - 1) + "/" +
         std::to_string(state_->size);
}

// Gives 0 at the end and nullopt on failure. It may return fewer bytes than asked for, so the
// caller goes on until 0; an empty span also gives 0 and must not be mistaken for the end.
std::optional<std::size_t> Download::read(std::span<std::uint8_t> into) {
  State& s = *state_;
  std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), s.end - s.offset));
  if (want == 0) return 0;
  for (;;) {
    ssize_t n = ::pread(s.fd, into.data(), want, static_cast<off_t>(s.offset));
    if (n < 0 && errno == EINTR) continue;
    // A held file shorter than its row is damaged; the answer cannot finish.
    if (n <= 0) return std::nullopt;
    s.offset += static_cast<std::uint64_t>(n);
    return static_cast<std::size_t>(n);
  }
}

std::variant<HttpAnswer, Download> start_download(Relay& relay, const TransferHead& head) {
  auto checked = check_head(relay, head);
  if (auto* refused = std::get_if<HttpAnswer>(&checked)) return std::move(*refused);
  auto& [form, held] = std::get<std::pair<PathForm, Held>>(checked);
  if (!held.complete) return error_answer(404, not_found_text(form.kind));
  auto state = std::make_unique<Download::State>();
  state->size = held.size;
  state->end = held.size;
  if (auto start = range_start(head.range)) {
    if (*start >= held.size) {
      HttpAnswer answer = error_answer(416, "the range starts at or past the end of the file");
      answer.content_range = "bytes */" + std::to_string(held.size);
      return answer;
    }
    state->status = 206;
    state->offset = *start;
  }
  // Once open, the file stays readable through this descriptor even if a sweep removes its name,
  // so a running download can still finish.
  state->fd = ::open((held_dir(relay) / held.stored).c_str(), O_RDONLY | O_CLOEXEC);
  if (state->fd < 0) {
    spdlog::error("opening the held file {} failed: {}", held.stored, std::strerror(errno));
    return error_answer(404, not_found_text(form.kind));
  }
  return Download(std::move(state));
}

// ---- the rest ---------------------------------------------------------------

bool is_transfer(std::string_view method, std::string_view target) {
  // Looks just at the prefix, so a malformed path still counts as a transfer and gets its 404 from
  // check_head.
  if (method != "GET" && method != "PUT") return false;
  return target.starts_with(kFilesPrefix) || target.starts_with(kBlobsPrefix);
}

bool is_file_request(std::string_view t) {
  return t == "fileStart" || t == "fileGet" || t == "blobStart" || t == "blobGet";
}

// Whatever is not one of the first three is handled as blobGet, so callers have to ask
// is_file_request first.
Outcome handle_file_request(Relay& relay, const Sender& sender, std::string_view t, const Json& request) {
  if (t == "fileStart") return file_start(relay, sender, request);
  if (t == "fileGet") return file_get(relay, sender, request);
  if (t == "blobStart") return blob_start(relay, sender, request);
  return blob_get(relay, sender, request);
}

void sweep_files(Relay& relay) {
  const auto& settings = relay.settings();
  std::int64_t now = relay.now();
  {
    auto tx = begin_write(relay.db());
    // Files of a deleted room go at once, finished or not, whatever their age. An upload still
    // running for a dropped row finds no row in finish and answers 404.
    drop_where(relay,
               "SELECT path, stored FROM held_files WHERE (completed IS NULL AND created <= ?1) "
               "OR (completed IS NOT NULL AND kind = 1 AND completed <= ?2) "
               "OR (completed IS NOT NULL AND kind = 2 AND completed <= ?3) "
               "OR (kind = 1 AND owner IN (SELECT room FROM rooms WHERE deleted = 1))",
               {now - settings.upload_keep_ms, now - settings.file_keep_ms, now - settings.blob_keep_ms});
    run(relay.db(), "DELETE FROM transfer_tokens WHERE expires <= ?1", {now});
    commit(tx);
  }
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(uploads_dir(relay), ec)) {
    // The strings compare equal because both sides join uploads_dir and a file name in the same
    // way; building either path differently would make the sweep delete uploads in progress.
    if (!live_uploads().contains(entry.path().string())) {
      std::error_code ignored;
      fs::remove(entry.path(), ignored);
    }
  }
  // A held file whose completion never reached the disk (the power went
  // between its rename and the commit) belongs to no complete upload. An
  // upload renames and marks its row in one step, and the sweep commits an
  // open batch before it starts, so no live upload is taken for one.
  for (const auto& entry : fs::directory_iterator(held_dir(relay), ec)) {
    if (!exists(relay.db(), "SELECT 1 FROM held_files WHERE stored = ?1 AND completed IS NOT NULL",
                {entry.path().filename().string()})) {
      std::error_code ignored;
      fs::remove(entry.path(), ignored);
    }
  }
}

// Without a room, all tokens of the identity end; with one, just those for that room's files, so
// its blob tokens live on.
void end_transfer_tokens(Relay& relay, std::string_view identity, std::optional<std::string_view> room) {
  if (!room) {
    run(relay.db(), "DELETE FROM transfer_tokens WHERE identity = ?1", {identity});
    return;
  }
  // The closing slash keeps a room id from matching a longer one that begins with it. The query
  // compares with substr because LIKE would read an underscore or percent sign in the prefix as a
  // wildcard.
  const std::string prefix = std::string(kFilesPrefix) + std::string(*room) + "/";
  run(relay.db(), "DELETE FROM transfer_tokens WHERE identity = ?1 AND substr(path, 1, length(?2)) = ?2",
      {identity, prefix});
}

// Takes unfinished blobs as well as complete ones, since the query does not look at completed.
void drop_blobs_of(Relay& relay, std::string_view person) {
  auto tx = begin_write(relay.db());
  drop_where(relay, "SELECT path, stored FROM held_files WHERE kind = 2 AND owner = ?1", {person});
  commit(tx);
}

}  // namespace nolvane::relay

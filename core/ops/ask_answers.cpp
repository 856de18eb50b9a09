#include "core/ops/ask_answers.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/encoding.h"
#include "core/files/keep_times.h"
#include "core/files/paths.h"
#include "core/net/answer.h"
#include "core/net/notices.h"
#include "core/net/own_identity.h"
#include "core/net/store_adapter.h"
#include "core/net/transfers.h"
#include "core/ops/read_position.h"
#include "core/snapshot/sealed_history.h"
#include "core/store/identity.h"
#include "core/store/kept_files.h"
#include "core/store/rooms.h"

namespace nolvane::core::net {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBlobKind = "transfer";

// What one ask gives when it is prepared in full.
struct Prepared {
  std::vector<AnswerUpload> uploads;
  std::optional<fs::path> temp_file;
};

// Removes a temporary file unless the answer that needs it was prepared.
class TempFile {
 public:
  explicit TempFile(fs::path path) : path_(std::move(path)) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (path_) files::remove_file_if_present(*path_);
  }
  fs::path keep() && {
    fs::path path = std::move(*path_);
    path_.reset();
    return path;
  }

 private:
  std::optional<fs::path> path_;
};

// A kept copy as it lies, read and hashed before any blob is started.
struct OfferedCopy {
  std::string ref;
  fs::path path;
  Bytes sha256;
  std::uintmax_t size = 0;
};

expected<Prepared, NetError> answer_files(RelayClient& client, store::Store& store, const event::Asked& ask,
                                          const AskFiles& what) {
  std::vector<OfferedCopy> copies;
  std::set<std::string_view> offered;
  for (const std::string& ref : what.refs) {
    if (!offered.insert(ref).second) continue;
    auto state = store::file_keep_state(store, ask.room, ref);
    if (!state) return unexpected(NetError::store(std::move(state.error())));
    // A file this device lacks is left to the person's other devices.
    if (!std::holds_alternative<store::KeepState::Kept>(state->value)) continue;
    auto path = files::kept_file_path(store, ask.room, ref);
    if (!path) return unexpected(NetError::store(std::move(path.error())));
    // The copy goes as it lies: its hash is the one the file's message names.
    auto sha256 = files::hash_file(*path);
    std::error_code failed;
    const std::uintmax_t size = sha256 ? fs::file_size(*path, failed) : 0;
    if (!sha256 || failed) {
      // A copy that cannot be read is not kept: left marked, it would fail
      // this ask on every try. Keeping fetches the file again.
      if (auto dropped = store::drop_kept_file(store, ask.room, ref); !dropped)
        return unexpected(NetError::store(std::move(dropped.error())));
      continue;
    }
    copies.push_back(OfferedCopy{ref, std::move(*path), std::move(*sha256), size});
  }
  // Only now: a blob started for an answer that is never given stays
  // reserved on the relay.
  Prepared prepared;
  for (OfferedCopy& copy : copies) {
    NV_TRY(BlobUpload blob, start_blob_upload(client, kBlobKind, copy.sha256, copy.size));
    prepared.uploads.push_back(AnswerUpload{.ask = ask.id,
                                            .room = ask.room,
                                            .blob = std::move(blob.id),
                                            .address = std::move(blob.address),
                                            .token = std::move(blob.token),
                                            .path = std::move(copy.path),
                                            .size = copy.size,
                                            .sha256 = std::move(copy.sha256),
                                            .file_ref = std::move(copy.ref),
                                            .key = std::nullopt,
                                            .files = true});
  }
  return prepared;
}

expected<Prepared, NetError> answer_history(RelayClient& client, store::Store& store, const event::Asked& ask,
                                            const AskHistory& what) {
  auto rooms = store::room_ids(store);
  if (!rooms) return unexpected(NetError::store(std::move(rooms.error())));
  if (std::find(rooms->begin(), rooms->end(), ask.room) == rooms->end()) return Prepared{};
  NV_TRY(const auto range, room_read_position(store, ask.room, what.from, what.to));
  // The whole room, however small the range: the records of a place are not
  // told apart from the others in the store.
  NV_TRY(snapshot::SealedTemp sealed,
         snapshot::seal_file_to_temp(store, false, std::vector<std::string>{ask.room}));
  TempFile temp(sealed.path);
  const HistoryKey record{std::move(sealed.key), sealed.sha256, sealed.size, range.first, range.second};
  auto key = store::seal_person_data(store, history_key_json(record));
  if (!key) return unexpected(NetError::store(std::move(key.error())));
  NV_TRY(BlobUpload blob, start_blob_upload(client, kBlobKind, sealed.sha256, sealed.sealed_size));
  Prepared prepared;
  prepared.temp_file = std::move(temp).keep();
  prepared.uploads.push_back(AnswerUpload{.ask = ask.id,
                                          .room = ask.room,
                                          .blob = std::move(blob.id),
                                          .address = std::move(blob.address),
                                          .token = std::move(blob.token),
                                          .path = *prepared.temp_file,
                                          .size = sealed.sealed_size,
                                          .sha256 = std::move(sealed.sha256),
                                          .file_ref = std::nullopt,
                                          .key = std::move(*key),
                                          .files = false});
  return prepared;
}

}  // namespace

json::Value history_key_json(const HistoryKey& record) {
  json::Value out;
  out.set("key", hex_encode(record.key.view()));
  out.set("sha256", hex_encode(record.sha256));
  out.set("size", record.size);
  out.set("from", record.from);
  out.set("to", record.to);
  return out;
}

expected<HistoryKey, NetError> read_history_key(const json::Value& record) {
  HistoryKey out;
  NV_TRY(Bytes key, answer_history_hash(record, "key"));
  out.key = crypto::SecretBytes(std::move(key));
  NV_TRY(out.sha256, answer_history_hash(record, "sha256"));
  NV_TRY(out.size, answer_whole_number(record, "size"));
  NV_TRY(out.from, answer_whole_number(record, "from"));
  NV_TRY(out.to, answer_whole_number(record, "to"));
  if (out.to < out.from) return unexpected(NetError::unexpected("the history's range ends before it starts"));
  return out;
}

std::vector<std::string> send_transfer(RelayClient& client) {
  // An agent answers nothing; an identity that does not read leaves the asks queued.
  auto agent = own_identity_is_agent(client);
  if (!agent || *agent) return {};
  auto found = store_of(client, "answering the person's other devices");
  if (!found) return {found.error().to_string()};
  store::Store& store = **found;

  client.drain_incoming();
  // The queue keeps its other events now, since requests below add any
  // notice they meet to its end.
  std::vector<event::Asked> asks;
  EventQueue stay;
  for (RelayEvent& e : client.events()) {
    if (auto* asked = std::get_if<event::Asked>(&e)) {
      asks.push_back(std::move(*asked));
    } else {
      stay.push_back(std::move(e));
    }
  }
  client.events() = std::move(stay);

  std::vector<std::string> problems;
  std::set<std::string> prepared_ids;
  for (event::Asked& ask : asks) {
    if (!prepared_ids.insert(ask.id).second) continue;
    auto prepared = std::visit(
        [&](const auto& what) -> expected<Prepared, NetError> {
          if constexpr (std::is_same_v<std::decay_t<decltype(what)>, AskFiles>) {
            return answer_files(client, store, ask, what);
          } else {
            return answer_history(client, store, ask, what);
          }
        },
        ask.what);
    if (!prepared) {
      problems.push_back(prepared.error().to_string());
      // Only a lost connection passes: the next call tries again. Any other
      // failure would come back on every call, each time after the blobs
      // already started; the asking device asks again if it still wants it.
      if (connection_lost(client, prepared.error())) client.events().push_back(std::move(ask));
      continue;
    }
    for (AnswerUpload& upload : prepared->uploads) client.answer_uploads.push_back(std::move(upload));
    if (prepared->temp_file) client.answer_temp_files.push_back(std::move(*prepared->temp_file));
  }
  return problems;
}

}  // namespace nolvane::core::net

/*
 * Brings the history named in a linking message into this store: the message gives the blob's id,
 * key, hash and size, the relay gives a download token, and the sealed file is opened into the
 * store. The relay's size is compared before the download, and RemovedAtEnd owns the temporary
 * path until the fetch returns.
 */
#include "core/ops/linked_history.h"

#include <fmt/format.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/files/paths.h"
#include "core/files/sealed.h"
#include "core/link/conversation.h"
#include "core/net/answer.h"
#include "core/net/own_identity.h"
#include "core/net/store_adapter.h"
#include "core/net/transfers.h"
#include "core/records/ids.h"
#include "core/snapshot/sealed_history.h"
#include "core/store/rooms.h"
#include "core/store/settings.h"

namespace nolvane::core::net {
namespace {

// Removes the downloaded file however the fetch ends.
class RemovedAtEnd {
 public:
  explicit RemovedAtEnd(std::filesystem::path path) : path_(std::move(path)) {}
  // Not copyable, because a copy's destructor would delete the file while the other still uses it.
  RemovedAtEnd(const RemovedAtEnd&) = delete;
  RemovedAtEnd& operator=(const RemovedAtEnd&) = delete;
  ~RemovedAtEnd() { files::remove_file_if_present(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace

expected<void, NetError> fetch_linked_history(RelayClient& client, const json::Value& history) {
  NV_TRY(const link::LinkedHistory read, link::read_linked_history(history));
  // The id becomes part of the download address below, so its form is checked before it is used.
  if (!is_transfer_id(read.id)) {
    return unexpected(NetError::unexpected(fmt::format("the blob id {} is not an id", read.id)));
  }
  const RemovedAtEnd file(
      files::temp_file_path(fmt::format("nolvane-blob-{}.tmp", records::new_message_id())));
  NV_TRY(const std::string person, own_person(client));

  json::Value body;
  body.set("blob", read.id);
  NV_TRY(Answer answer, client.request("blobGet", std::move(body)));
  if (answer.err) {
    if (*answer.err == "no such blob")
      return unexpected(NetError::refused("the snapshot is no longer available"));
    return unexpected(NetError::refused(*answer.err));
  }
  NV_TRY(const json::Value payload, std::move(answer).ok_payload());
  NV_TRY(const std::string token, answer_text(payload, "token"));
  auto size = answer_whole_number(payload, "size");
  if (!size) return unexpected(NetError::unexpected("blobGet answered without a size"));
  // Derived from the size in the message, not from the relay's answer. The comparison, the
  // download and the opening all use this one length.
  const std::uint64_t sealed = files::sealed_length(read.size);
  if (*size != sealed) {
    return unexpected(NetError::file_invalid(
        fmt::format("the server holds {} bytes, but the snapshot seals to {}", *size, sealed)));
  }
  const std::string address = fmt::format("{}/blobs/{}/{}", client.server(), person, read.id);

  // Created before the download so that the bytes land in a file that is already private.
  if (auto made = files::create_private_file(file.path()); !made) {
    return unexpected(NetError::connection_failed(made.error()));
  }
  NV_TRY_VOID(http_download(client, address, token, file.path(), sealed));
  NV_TRY(store::Store * store, store_of(client, "bringing over the linked history"));
  NV_TRY_VOID(snapshot::open_history_file(*store, file.path(), read.key.view(), read.sha256, sealed));
  // Read after the snapshot is applied, so that rooms it brought are in the list.
  NV_TRY(const std::vector<std::string> rooms, from_store(store::room_ids(*store)));
  NV_TRY_VOID(from_store(store::set_linked_history_rooms(*store, rooms)));
  return {};
}

}  // namespace nolvane::core::net

// The relay client of one identity (this device, or an agent run on this
// computer): the identity's store, the relay's base address, the HTTP client,
// the queue of relay events, the hourly check times, and the live WebSocket
// connection — the sending end towards the writer task, the receiving end
// from the reader and writer tasks, the shared dead flag and the request
// counter. Requests are numbered and matched to their answers; every other
// item read meanwhile becomes a queued relay event.
//
// Nothing here locks: one task at a time uses a client (the holder of the
// application state's lock, or an agent's own task). Calls block that task
// (up to the limits in ConnectionLimits) and never run on the connection's
// own I/O thread. The event queue belongs to the client and survives a
// reconnect.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/expected.h"
#include "base/json.h"
#include "core/net/answer.h"
#include "core/net/channels.h"
#include "core/net/connection.h"
#include "core/net/error.h"
#include "core/net/http.h"
#include "core/net/notices.h"
#include "core/store/store_error.h"
#include "crypto/secret.h"

namespace nolvane::core::net {

// What the client needs of its identity's store.
class ClientStore {
 public:
  virtual ~ClientStore() = default;
  // The own identity text, none before one is made.
  [[nodiscard]] virtual expected<std::optional<std::string>, store::StoreError> own_identity() = 0;
  // The own identity and the 64-byte Ed25519 signature, by the identity's
  // signature key, of connect_challenge_text(identity, nonce).
  [[nodiscard]] virtual expected<std::pair<std::string, Bytes>, store::StoreError> sign_connect_challenge(
      BytesView nonce) = 0;
  // What became of an agent's draft: handled without a post, or posted.
  [[nodiscard]] virtual expected<void, store::StoreError> claim_draft(std::string_view draft, bool own,
                                                                      std::int64_t at) = 0;
  [[nodiscard]] virtual expected<void, store::StoreError> link_draft_to_post(std::string_view draft,
                                                                             std::string_view post, bool own,
                                                                             std::int64_t at) = 0;
};

// Removes every trailing "/" and accepts "http://…" (longer than 7 bytes) or
// "https://…" (at least 8), case-sensitive; else ConnectionFailed "the server
// address must start with http:// or https://, not {}". A plain http address
// must name this computer (localhost, 127.0.0.0/8 or [::1]): anything else
// fails with "the server address must start with https:// unless the server
// is on this computer, not {}", so that nothing travels in the clear.
[[nodiscard]] expected<std::string, NetError> normalize_server_address(std::string_view address);

// The WebSocket address of an identity: ws(s)://…/connect?identity=… (unescaped).
[[nodiscard]] expected<std::string, NetError> relay_socket_address(std::string_view server,
                                                                   std::string_view identity);

struct ClientOptions {
  ConnectionLimits limits;
  const Clock* clock = &system_clock();
  TransferLimits transfers;  // file and blob transfers over HTTP
};

// ---- kept files on their way ----
// A kept-file download made ready by the device files pass: the relay's
// token for it and what its checks need. Owned by the client's pending_moves
// until the files exchange takes it.
struct KeptDownload {
  std::string room;
  std::string file_ref;
  std::string name;
  std::filesystem::path kept_path;
  std::filesystem::path part_path;  // kept_path + ".part", where it is downloaded
  std::string address;
  std::string token;
  std::uint64_t sealed_size = 0;
  std::uint64_t plain_size = 0;
  Bytes key;
  Bytes sha256;
};

// One prepared answer to an ask of another device of the same person: the
// file to upload to its "transfer" blob and what the "answer" request then
// says. Made by send_transfer, taken by the exchange with the person's
// other devices.
struct AnswerUpload {
  std::string ask;
  std::string room;
  std::string blob;
  std::string address;
  std::string token;
  std::filesystem::path path;           // a kept copy (files) or a sealed temporary snapshot (history)
  std::uint64_t size = 0;               // the bytes at `path`
  Bytes sha256;                         // of the bytes at `path`
  std::optional<std::string> file_ref;  // files asks
  std::optional<Bytes> key;             // history asks: the sealed key record
  bool files = false;
};

// ---- answers to this device's asks ----
// One answered file or history, made ready by the sync pass (a download
// token, nothing downloaded yet) for the files exchange to fetch, check and
// take in. Owned by the client's received_answers until then.
struct ReceivedAnswer {
  std::string room;
  std::string name;  // the file's name, or the history's temporary file name, for messages
  std::string address;
  std::string token;
  bool files = false;
  // A history: fetched into `path` (made by the pass, listed for deletion).
  std::filesystem::path path;
  std::uint64_t plain_size = 0;
  crypto::SecretBytes key;  // 32 bytes
  Bytes sha256;             // 32 bytes, of the sealed file
  std::uint64_t asked_from = 0;
  std::uint64_t asked_to = 0;
  std::optional<std::uint64_t> from;  // the range the answering device says it covers
  std::optional<std::uint64_t> to;
  // A file: fetched into `part_path`, then moved to `kept_path`.
  std::filesystem::path part_path;
  std::filesystem::path kept_path;
  std::string file_ref;
  std::optional<std::string> sha256_text;  // as the file's message names it
  std::uint64_t expected_size = 0;         // the sealed length of the message's plain size
};

// A connect taken in steps, so that a caller holding a lock around the client
// can let it go while the relay is waited for: RelayClient::begin_connect,
// sign_connect and finish_connect need the client; open and hello need
// nothing of it. RelayClient::connect is the same steps in one call.
class ConnectAttempt {
 public:
  ConnectAttempt(ConnectAttempt&&) noexcept;
  ConnectAttempt& operator=(ConnectAttempt&&) noexcept;
  ~ConnectAttempt();
  // The connection and the relay's challenge, within the connection limits.
  [[nodiscard]] expected<void, NetError> open();
  // The signed hello, until the relay says ready.
  [[nodiscard]] expected<void, NetError> hello();

 private:
  friend class RelayClient;
  ConnectAttempt() = default;
  std::string server_;
  std::string address_;
  ConnectionLimits limits_;
  UpgradeExtras extras_;
  std::unique_ptr<Connection> connection_;
  Bytes nonce_;
  std::string identity_;
  Bytes signature_;
};

// Ends the relay waits of the clients that joined it, for a quit that must
// not wait on a relay that stopped answering: their connections count as
// dead at once (a request waiting for its answer ends, a parked send is
// settled), a connect under way gives up, and every later connect or request
// of theirs fails at once with kQuittingText (core/net/connection.h). What a connection's end keeps (the
// outbox rows and their marks) stays as it is. Safe from any thread; never undone.
class RelayStop {
 public:
  void stop();
  bool stopped() const;

 private:
  friend class RelayClient;
  // Ends `links` at once when stopped, else when stop() comes.
  void watch(const ConnectionLinks& links);

  struct Watched {
    std::weak_ptr<IncomingChannel> incoming;
    std::weak_ptr<std::atomic<bool>> dead;
  };
  static void end(const Watched& links);

  mutable std::mutex mutex_;
  bool stopped_ = false;
  std::vector<Watched> live_;
};

class RelayClient {
 public:
  // Fails only on a bad address or an HTTP client that cannot be made; the
  // store is dropped (closed) then.
  [[nodiscard]] static expected<RelayClient, NetError> create(std::unique_ptr<ClientStore> store,
                                                              std::string_view server,
                                                              ClientOptions options = {});
  RelayClient(RelayClient&&) noexcept;
  RelayClient& operator=(RelayClient&&) noexcept;
  ~RelayClient();

  ClientStore& store();
  // Takes the client apart: the connection's tasks stop, the store is given back.
  [[nodiscard]] std::unique_ptr<ClientStore> into_store() &&;
  const std::string& server() const;
  HttpClient& http();
  // The clock the client was made with; relay operations read the time here.
  const Clock& clock() const;

  // ---- connection state ----
  bool needs_reconnect() const;
  // "not connected; call connect first" or "the connection is dead; call reconnect".
  [[nodiscard]] expected<void, NetError> check_connected() const;
  void mark_dead();
  // Joins `stop`: this client's connection, now and after, ends with it.
  void join(std::shared_ptr<RelayStop> stop);
  // Whether the stop it joined came, for a connection of its own (a pairing)
  // to give up its waits with; empty when it joined none.
  std::function<bool()> quitting() const;
  [[nodiscard]] expected<void, NetError> send_text(std::string text);
  // Forgets the connection; its tasks are aborted. Events and counter stay.
  void drop_connection();
  // The handshake; on failure the client is left not connected.
  [[nodiscard]] expected<void, NetError> connect();
  // The steps of connect (ConnectAttempt). The old connection stays until
  // finish_connect puts the new one in its place.
  [[nodiscard]] expected<ConnectAttempt, NetError> begin_connect();
  // Signs the challenge that open() read with the identity's key.
  [[nodiscard]] expected<void, NetError> sign_connect(ConnectAttempt& attempt);
  void finish_connect(ConnectAttempt attempt);

  struct NoItem {};
  struct TimedOut {};
  using Next = std::variant<Incoming, NoItem, TimedOut>;
  // The next item of the incoming channel within `limit`; NoItem at once
  // without a connection, or when the channel is closed and empty.
  Next next_incoming(std::chrono::steady_clock::duration limit);

  // ---- requests ----
  // Sends {"t": op, "id": n, …body} and waits for the answer numbered n; items
  // read meanwhile go to handle_notice.
  [[nodiscard]] expected<Answer, NetError> request(std::string_view op, json::Value body);
  std::uint64_t next_id() const;
  void set_next_id(std::uint64_t value);
  // A request whose answer is looked for with the client let go between
  // looks, for a caller that must not hold the state lock across a round
  // trip. send_parked sends it and gives its number; parked_answer drains
  // what came and gives the answer once it is here, an error when the time
  // limit passed or the connection went (the request is forgotten then);
  // forget_parked drops an answer still to come, unread.
  [[nodiscard]] expected<std::uint64_t, NetError> send_parked(std::string_view op, json::Value body);
  [[nodiscard]] expected<std::optional<Answer>, NetError> parked_answer(std::uint64_t id);
  void forget_parked(std::uint64_t id);
  // True once parked_answer would not keep waiting: the answer is here, the
  // time limit passed, or the connection or the request is gone. Drains what
  // came; takes nothing.
  [[nodiscard]] bool parked_settled(std::uint64_t id);
  // Waits for a parked request's answer as request waits for its own, the
  // items read meanwhile going to handle_notice; the errors of parked_answer.
  [[nodiscard]] expected<Answer, NetError> wait_parked(std::uint64_t id);

  // ---- sends on their way with the client let go ----
  // A room's outbox row sent with send_parked, by room: while one is here
  // nothing else sends the room's rows, and a flush of the room takes its
  // answer first, so that no row goes twice or out of order. Dropping the
  // connection (connect, drop_connection) forgets them; their rows keep the
  // mark "sent, answer not seen".
  struct ParkedSend {
    std::string local_id;
    std::uint64_t request = 0;
    Bytes bytes;
  };
  std::map<std::string, ParkedSend, std::less<>> parked_sends;

  // ---- notices and events ----
  // Called on the connection's thread when a notice the background loop
  // acts on arrives (notice_wakes_loop), on this and every later connection;
  // it must not block. None stops it.
  void set_notice_waker(std::function<void()> waker);
  void handle_notice(Incoming item);
  void drain_incoming();
  // True when a New, Removals, Welcome, Rejoin, Deleted or Settings event waits.
  bool has_events();
  // Takes the Error events' texts, oldest first.
  std::vector<std::string> pending_events();
  // Takes the Draft, DraftGone and Work events, oldest first.
  std::vector<RelayEvent> take_events();
  EventQueue& events();

  // ---- hourly checks ----
  bool directory_refresh_due() const;
  bool key_packages_due() const;
  void directory_done();
  void directory_failed();
  void key_packages_done();
  void key_packages_failed();

  bool settings_checked = false;

  // Signature keys whose vouch by the person's account key checked out, by identity. Entries
  // confirmed under an account key the user has not accepted are kept for following rooms
  // but are not trusted for adding.
  struct VouchedKey {
    Bytes key;
    bool accepted = true;
  };
  std::map<std::string, VouchedKey> vouched_keys;

  // ---- once-sets of the member steps ----
  // (room, identity) pairs already taken up, so one listing is acted on once: rejoins per sync
  // pass, the rest per outermost room step.
  std::set<std::pair<std::string, std::string>> rejoins_acted;
  std::set<std::pair<std::string, std::string>> removals_acted;
  std::set<std::pair<std::string, std::string>> stranded_acted;
  // Rooms for which this client made a removal or re-add change in the current room step.
  std::set<std::string> rooms_with_removal;
  std::set<std::string> rooms_with_readd;
  // How deeply room steps nest (adding members reads the room inside a room step); only the
  // outermost one empties the once-sets.
  int room_step_depth = 0;

  // ---- kept files on their way ----
  const TransferLimits& transfer_limits() const;
  // Downloads the device files pass queued and the files exchange has not
  // taken yet, oldest first.
  std::vector<KeptDownload> pending_moves;
  // (room, file ref) of downloads taken and not yet put in place.
  std::set<std::pair<std::string, std::string>> moving;
  // True while the file is queued or on its way, so it is not fetched twice.
  bool file_move_pending(std::string_view room, std::string_view file_ref) const;
  // Takes the queue; its files count as moving until keep_downloaded_file.
  std::vector<KeptDownload> take_pending_moves();

  // ---- answers to the person's other devices ----
  // Prepared answers waiting for their uploads, in the order prepared.
  std::vector<AnswerUpload> answer_uploads;
  // Sealed snapshots made for those answers; whoever takes the uploads
  // removes them.
  std::vector<std::filesystem::path> answer_temp_files;

  // ---- working sets of the sync pass ----
  // Welcome ids whose "welcomeBad" the relay answered; never reported again by this client.
  std::set<std::uint64_t> bad_welcome_ids;
  // Queued Welcomes the relay refused for good, dropped from the queue: (room, newcomer, refusal).
  // Whichever step dropped one, the next pass takes the list whole and tells each once.
  std::vector<std::tuple<std::string, std::string, std::string>> welcomes_dropped;
  // History ranges (room, from, to) asked of this person's other devices. A range enters only
  // once its ask succeeded, and leaves when its answer cannot be taken in, so it is asked again.
  std::set<std::tuple<std::string, std::uint64_t, std::uint64_t>> asked_gaps;
  // Answers made ready by the pass, oldest first, and the temporary files they download into,
  // deleted once the answers are taken in.
  std::vector<ReceivedAnswer> received_answers;
  std::vector<std::filesystem::path> received_answer_temp_files;
  // Rooms where another member's key change took devices back, owed the room's name and the
  // display names; the pass takes the set whole.
  std::set<std::string> rooms_owing_names;

 private:
  // Drops the connection and what belonged to it.
  void forget_connection();
  struct Impl;
  explicit RelayClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Queues an Error event with `text`.
void report_error(RelayClient& client, std::string text);

// True for the failures that say the connection is gone, after which no
// request of the pass can succeed.
[[nodiscard]] bool connection_lost(RelayClient& client, const NetError& error);

}  // namespace nolvane::core::net

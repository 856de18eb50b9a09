/*
 * Runs a client's connection to the relay: it opens and signs in, sends numbered requests, and
 * sorts what comes back. Connecting goes through begin_connect, open, sign_connect, hello and
 * finish_connect in that order, and connect runs them in one go. Incoming items are pulled from
 * the channel by the calling thread; handle_notice sends each to a parked request, the event queue
 * or the list of connection ends. The dead flag is shared with RelayStop, which can end a
 * connection from outside by setting it and queuing a failure.
 */
#include "core/net/client.h"

#include <fmt/format.h>

#include <map>

#include "base/timing_log.h"
#include "core/net/address.h"
#include "core/net/clock.h"
#include "core/net/texts.h"

namespace nolvane::core::net {

namespace {

constexpr const char* kNotConnected = "not connected; call connect first";
constexpr const char* kDead = "the connection is dead; call reconnect";
constexpr const char* kEnded = "the connection ended; call reconnect";

NetError answer_timeout(std::string_view op) {
  return NetError::timeout(fmt::format("the server did not answer {} within 30 s", op));
}

// An address that cannot be split counts as another computer, so plain http is refused for it.
bool names_this_computer(std::string_view address) {
  auto parts = split_address(address);
  return parts && is_loopback_host(parts->host);
}

using Instant = std::chrono::steady_clock::time_point;

// Counts from the later of the last success and the last failure, so a failed try also waits an
// hour. Done at 0 s and failed at 3000 s is due again at 6600 s. Seconds are cut to whole ones:
// 3599.9 s is not yet due, 3600 s is. With neither time set it is due at once.
bool hour_passed(const Clock& clock, std::optional<Instant> done, std::optional<Instant> failed) {
  if (!done && !failed) return true;
  const Instant last = !done ? *failed : !failed ? *done : std::max(*done, *failed);
  const auto now = clock.steady_now();
  const auto elapsed = now > last ? std::chrono::duration_cast<std::chrono::seconds>(now - last).count() : 0;
  return elapsed > 3599;
}

}  // namespace

expected<std::string, NetError> normalize_server_address(std::string_view address) {
  while (address.ends_with('/')) address.remove_suffix(1);
  const bool http = address.size() > 7 && address.starts_with("http://");
  const bool https = address.size() >= 8 && address.starts_with("https://");
  if (!http && !https) {
    return unexpected(NetError::connection_failed(
        fmt::format("the server address must start with http:// or https://, not {}", address)));
  }
  if (http && !names_this_computer(address)) {
    return unexpected(NetError::connection_failed(fmt::format(
        "the server address must start with https:// unless the server is on this computer, not {}",
        address)));
  }
  return std::string(address);
}

expected<std::string, NetError> relay_socket_address(std::string_view server, std::string_view identity) {
  NV_TRY(std::string base, websocket_base(server));
  return base + "/connect?identity=" + std::string(identity);
}

// The links are held weakly, so a connection already gone is skipped. The flag is set before the
// item is queued: whoever the item wakes already finds the connection dead.
void RelayStop::end(const Watched& links) {
  if (auto dead = links.dead.lock()) dead->store(true);
  // Wakes a wait on the answer, which tells it as a failed connection.
  if (auto incoming = links.incoming.lock()) incoming->send(incoming::Failed{std::string(kQuittingText)});
}

// Takes the list out under the lock and ends the connections after releasing it, because sending
// into a channel takes that channel's lock and runs its watcher. A second call finds the list
// empty.
void RelayStop::stop() {
  std::vector<Watched> ending;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    ending.swap(live_);
  }
  for (const Watched& links : ending) end(links);
}

bool RelayStop::stopped() const {
  std::lock_guard lock(mutex_);
  return stopped_;
}

void RelayStop::watch(const ConnectionLinks& links) {
  // A client may join before its first connect, when there are no links yet; finish_connect calls
  // watch again once there are.
  if (!links.incoming || !links.dead) return;
  const Watched watched{links.incoming, links.dead};
  {
    std::lock_guard lock(mutex_);
    // The test and the push share one lock with stop, so a connection is either in the list that
    // stop takes or ended at the bottom of this method. None slips between.
    if (!stopped_) {
      // A connection gone since holds nothing to end.
      std::erase_if(live_, [](const Watched& old) { return old.incoming.expired(); });
      live_.push_back(watched);
      return;
    }
  }
  end(watched);
}

// The client's state, kept behind a pointer so that it stays in place when the RelayClient is
// moved.
struct RelayClient::Impl {
  std::unique_ptr<ClientStore> store;
  std::string server;
  HttpClient http;
  ClientOptions options;
  EventQueue events;
  // The Error texts of the live connection's close or failure, told by
  // pending_events after the queue's own; a new connection drops them.
  std::vector<std::string> connection_ends;
  // Read in pairs by hour_passed; resetting both of a pair makes that job due at once.
  std::optional<Instant> directory_done_at, directory_failed_at, key_packages_done_at, key_packages_failed_at;
  // The live connection; the three links are absent until the first connect.
  std::unique_ptr<Connection> connection;
  // A present outgoing link is the sign that a connection was started; whether it still lives is
  // told by the dead flag.
  ConnectionLinks links;
  std::uint64_t next_id = 0;
  std::function<void()> notice_waker;
  // Requests of send_parked, by number; an answer nobody wants any more is
  // dropped when it comes. A connection's end forgets them all.
  struct Parked {
    // Kept for the sentence of a time-out, when the caller holds just the number.
    std::string op;
    Instant deadline;
    bool wanted = true;
    std::optional<json::Value> answer;
  };
  std::map<std::uint64_t, Parked> parked;
  std::shared_ptr<RelayStop> stop;  // none for a client that never joined one

  bool stopped() const { return stop && stop->stopped(); }

  Impl(std::unique_ptr<ClientStore> s, std::string server_address, HttpClient h, ClientOptions o)
      : store(std::move(s)), server(std::move(server_address)), http(std::move(h)), options(o) {}

  void watch_notices() {
    if (!links.incoming) return;
    if (!notice_waker) {
      links.incoming->set_watcher(nullptr);
      return;
    }
    // Captures a copy of the waker instead of this, since it runs on the sending thread and must
    // not touch the client's state there.
    links.incoming->set_watcher([waker = notice_waker](const Incoming& item) {
      const auto* message = std::get_if<incoming::Message>(&item);
      if (message == nullptr || !notice_wakes_loop(message->value)) return;
      if (timing_log_on()) {
        const std::string* kind = message->value.find("t")->if_string();
        write_timing_mark(fmt::format("relay notice {}", *kind));
      }
      waker();
    });
  }

  // The next request number; wraps at 2^64, and 0 is never one.
  std::uint64_t take_id() {
    if (++next_id == 0) next_id = 1;
    return next_id;
  }

  // True when `value` is the answer of a parked request: kept for its
  // caller, or dropped when unwanted.
  bool park_answer(json::Value& value) {
    // Moves the value just when it returns true; after false the caller still has it whole and
    // reads it as a notice.
    const json::Value* t = value.if_object() ? value.find("t") : nullptr;
    const json::Value* n = value.if_object() ? value.find("id") : nullptr;
    if (!t || !t->if_string() || *t->if_string() != "re" || !n || !n->if_unsigned()) return false;
    auto found = parked.find(*n->if_unsigned());
    if (found == parked.end()) return false;
    if (found->second.wanted) {
      found->second.answer = std::move(value);
    } else {
      // The entry was left in place so that this late answer is recognised here and not mistaken
      // for a notice.
      parked.erase(found);
    }
    return true;
  }

  void drop_connection() {
    // The numbers belong to the connection being dropped, so their answers can no longer come.
    // parked_answer then reports such a number as ended.
    parked.clear();
    if (links.outgoing) links.outgoing->close();
    // Discards what is still queued and refuses what the tasks send from here on, before the
    // connection itself is destroyed.
    if (links.incoming) links.incoming->release_receiver();
    links = {};
    connection.reset();  // aborts the reader and the writer
  }

  ~Impl() { drop_connection(); }
};

// These are defined here, where Impl is complete, as unique_ptr needs to destroy it.
RelayClient::RelayClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RelayClient::RelayClient(RelayClient&&) noexcept = default;
RelayClient& RelayClient::operator=(RelayClient&&) noexcept = default;
RelayClient::~RelayClient() = default;

// Checks the address and builds the HTTP client, but opens no connection. The store is taken by
// value, so it is destroyed when creation fails.
expected<RelayClient, NetError> RelayClient::create(std::unique_ptr<ClientStore> store,
                                                    std::string_view server, ClientOptions options) {
  NV_TRY(std::string address, normalize_server_address(server));
  NV_TRY(HttpClient http, HttpClient::make(options.limits.answer));
  return RelayClient(std::make_unique<Impl>(std::move(store), std::move(address), std::move(http), options));
}

ClientStore& RelayClient::store() { return *impl_->store; }

// Leaves the client without a store; nothing that uses the store may be called on it afterwards.
std::unique_ptr<ClientStore> RelayClient::into_store() && {
  impl_->drop_connection();
  return std::move(impl_->store);
}

const std::string& RelayClient::server() const { return impl_->server; }
HttpClient& RelayClient::http() { return impl_->http; }
const Clock& RelayClient::clock() const { return *impl_->options.clock; }

bool RelayClient::needs_reconnect() const {
  if (!impl_->links.outgoing || impl_->stopped()) return true;
  return impl_->links.dead && impl_->links.dead->load();
}

// The order picks the sentence: a stopped client is told that it is quitting, not to reconnect,
// and one without a connection is told to connect first.
expected<void, NetError> RelayClient::check_connected() const {
  if (impl_->stopped()) return unexpected(NetError::connection_failed(std::string(kQuittingText)));
  if (!impl_->links.outgoing) return unexpected(NetError::message(kNotConnected));
  if (impl_->links.dead && impl_->links.dead->load()) return unexpected(NetError::message(kDead));
  return {};
}

void RelayClient::mark_dead() {
  // Sets the flag and leaves the links in place, so items already queued can still be drained.
  if (impl_->links.dead) impl_->links.dead->exchange(true);
}

// Watches the present connection at once; later ones are registered by finish_connect. If the stop
// has already happened, watch ends the present connection right here.
void RelayClient::join(std::shared_ptr<RelayStop> stop) {
  if (!stop || impl_->stop == stop) return;
  impl_->stop = std::move(stop);
  impl_->stop->watch(impl_->links);
  impl_->http.set_quitting(quitting());
}

std::function<bool()> RelayClient::quitting() const {
  if (!impl_->stop) return {};
  // Shares ownership of the stop, so the function stays valid after the client is gone.
  return [stop = impl_->stop] { return stop->stopped(); };
}

expected<void, NetError> RelayClient::send_text(std::string text) {
  NV_TRY_VOID(check_connected());
  // The writer can end between the check and this send; the channel's refusal is then told as a
  // dead connection.
  if (!impl_->links.outgoing->send(std::move(text))) return unexpected(NetError::message(kDead));
  return {};
}

void RelayClient::drop_connection() {
  parked_sends.clear();
  impl_->drop_connection();
}

ConnectAttempt::ConnectAttempt(ConnectAttempt&&) noexcept = default;
ConnectAttempt& ConnectAttempt::operator=(ConnectAttempt&&) noexcept = default;
ConnectAttempt::~ConnectAttempt() = default;

// Must come before sign_connect, because the nonce read here is what gets signed.
expected<void, NetError> ConnectAttempt::open() {
  NV_TRY(connection_, Connection::open(server_, address_, limits_, extras_));
  NV_TRY(nonce_, connection_->read_challenge());
  return {};
}

// Needs the identity and signature that sign_connect put into the attempt.
expected<void, NetError> ConnectAttempt::hello() {
  return connection_->send_hello_and_wait_ready(identity_, signature_);
}

// Copies what open and hello need into the attempt, so those two steps use none of the client's
// members. The store is read here and in sign_connect.
expected<ConnectAttempt, NetError> RelayClient::begin_connect() {
  Impl& c = *impl_;
  if (c.stopped()) return unexpected(NetError::connection_failed(std::string(kQuittingText)));
  auto own = c.store->own_identity();
  if (!own) return unexpected(NetError::store(own.error()));
  // Two layers: the outer result tells whether the store could be read, the inner one whether an
  // identity exists.
  if (!*own)
    return unexpected(NetError::message("this store has no identity yet; make one before connecting"));
  ConnectAttempt attempt;
  NV_TRY(attempt.address_, relay_socket_address(c.server, **own));
  attempt.server_ = c.server;
  attempt.limits_ = c.options.limits;
  attempt.extras_.quitting = quitting();
  return attempt;
}

expected<void, NetError> RelayClient::sign_connect(ConnectAttempt& attempt) {
  auto signed_challenge = impl_->store->sign_connect_challenge(attempt.nonce_);
  if (!signed_challenge) return unexpected(NetError::store(signed_challenge.error()));
  attempt.identity_ = std::move(signed_challenge->first);
  attempt.signature_ = std::move(signed_challenge->second);
  return {};
}

// The key package times are left alone, so reconnecting within the hour does not make that job due
// again.
void RelayClient::forget_connection() {
  parked_sends.clear();
  impl_->drop_connection();
  // The directory and the settings are looked at again on the next connection.
  impl_->directory_done_at.reset();
  impl_->directory_failed_at.reset();
  settings_checked = false;
}

void RelayClient::finish_connect(ConnectAttempt attempt) {
  Impl& c = *impl_;
  // A caller that runs the steps one by one keeps its old connection up to here. After connect,
  // which dropped it first, this finds nothing more to close.
  forget_connection();
  // The old connection's end was told by the outage; the new one's count.
  c.connection_ends.clear();
  c.links = attempt.connection_->start();
  c.connection = std::move(attempt.connection_);
  // The new connection brings a new channel, so the stored waker has to be set on it again.
  c.watch_notices();
  // If the stop came while the attempt was under way, this ends the fresh connection at once.
  if (c.stop) c.stop->watch(c.links);
}

// A step that fails returns with the client unconnected, and the attempt takes its half-open
// connection with it.
expected<void, NetError> RelayClient::connect() {
  // Not connected from here on, whatever the attempt meets.
  forget_connection();
  NV_TRY(ConnectAttempt attempt, begin_connect());
  NV_TRY_VOID(attempt.open());
  NV_TRY_VOID(sign_connect(attempt));
  NV_TRY_VOID(attempt.hello());
  finish_connect(std::move(attempt));
  return {};
}

RelayClient::Next RelayClient::next_incoming(std::chrono::steady_clock::duration limit) {
  // Without a connection this looks the same as a channel that has closed, so callers need one
  // case for both.
  if (!impl_->links.incoming) return NoItem{};
  auto got = impl_->links.incoming->receive_for(limit);
  if (auto* item = std::get_if<Incoming>(&got)) return std::move(*item);
  if (std::holds_alternative<IncomingChannel::TimedOut>(got)) return TimedOut{};
  return NoItem{};
}

std::uint64_t RelayClient::next_id() const { return impl_->next_id; }
void RelayClient::set_next_id(std::uint64_t value) { impl_->next_id = value; }

expected<std::uint64_t, NetError> RelayClient::send_parked(std::string_view op, json::Value body) {
  NV_TRY_VOID(check_connected());
  const std::uint64_t id = impl_->take_id();
  body.set("t", op);
  body.set("id", id);
  NV_TRY_VOID(send_text(json::write(body, json::KeyOrder::sorted)));
  // Parking after the send loses no answer: the reader merely queues it, and it is matched when
  // this client next drains the channel.
  impl_->parked.insert_or_assign(
      id, Impl::Parked{std::string(op), std::chrono::steady_clock::now() + impl_->options.limits.answer});
  return id;
}

// Has three outcomes: an error when the request is over, an empty optional while it is still open,
// or the answer, which is handed out once and then forgotten.
expected<std::optional<Answer>, NetError> RelayClient::parked_answer(std::uint64_t id) {
  drain_incoming();
  auto found = impl_->parked.find(id);
  if (found == impl_->parked.end()) return unexpected(NetError::message(kEnded));
  // An answer that has come is looked at before anything else, so it is still delivered when the
  // connection has died since or the deadline has passed.
  if (!found->second.answer && needs_reconnect()) {
    impl_->parked.erase(found);
    return unexpected(NetError::message(kEnded));
  }
  if (found->second.answer) {
    Answer answer = Answer::parse(std::move(*found->second.answer));
    impl_->parked.erase(found);
    return std::optional<Answer>(std::move(answer));
  }
  if (std::chrono::steady_clock::now() >= found->second.deadline) {
    // Taken out before the erase, which destroys the entry it lives in.
    const std::string op = std::move(found->second.op);
    impl_->parked.erase(found);
    return unexpected(answer_timeout(op));
  }
  return std::optional<Answer>();
}

// Handles whatever arrives while waiting, so answers to other parked requests are kept for their
// callers. The wanted answer also goes through handle_notice and is found at the next turn.
expected<Answer, NetError> RelayClient::wait_parked(std::uint64_t id) {
  for (;;) {
    NV_TRY(std::optional<Answer> answer, parked_answer(id));
    if (answer) return std::move(*answer);
    // Still parked: parked_answer keeps a request it has no answer for yet.
    const auto deadline = impl_->parked.at(id).deadline;
    const auto now = std::chrono::steady_clock::now();
    // A deadline already passed gives a wait of zero, not a negative one.
    Next next = next_incoming(deadline > now ? deadline - now : std::chrono::steady_clock::duration::zero());
    // A time-out or an end is told by parked_answer at the next turn.
    if (std::holds_alternative<TimedOut>(next)) continue;
    if (std::holds_alternative<NoItem>(next)) {
      // Makes the next parked_answer fail; without it the loop would spin on the closed channel.
      mark_dead();
      continue;
    }
    handle_notice(std::move(std::get<Incoming>(next)));
  }
}

// True exactly when waiting has no more use: the answer is there, the request is unknown, the
// connection is gone or the time is up. The entry stays, so parked_answer can then tell which it
// was.
bool RelayClient::parked_settled(std::uint64_t id) {
  drain_incoming();
  auto found = impl_->parked.find(id);
  return found == impl_->parked.end() || found->second.answer || needs_reconnect() ||
         std::chrono::steady_clock::now() >= found->second.deadline;
}

void RelayClient::forget_parked(std::uint64_t id) {
  auto found = impl_->parked.find(id);
  if (found == impl_->parked.end()) return;
  if (found->second.answer) {
    impl_->parked.erase(found);
  } else {
    // Stays parked until its answer comes or the connection is dropped, so that the answer can be
    // recognised and thrown away.
    found->second.wanted = false;
  }
}

// Sends and waits in one call without parking its number: it compares each incoming message itself
// and passes the others to handle_notice, so notices and parked answers arriving meanwhile are not
// lost.
expected<Answer, NetError> RelayClient::request(std::string_view op, json::Value body) {
  NV_TRY_VOID(check_connected());
  const std::uint64_t id = impl_->take_id();
  body.set("t", op);
  body.set("id", id);
  NV_TRY_VOID(send_text(json::write(body, json::KeyOrder::sorted)));

  const auto timeout = [&] { return unexpected(answer_timeout(op)); };
  const auto deadline = std::chrono::steady_clock::now() + impl_->options.limits.answer;
  for (;;) {
    // The deadline is fixed once, so a stream of notices cannot lengthen the wait.
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return timeout();
    Next next = next_incoming(deadline - now);
    if (std::holds_alternative<TimedOut>(next)) return timeout();
    if (std::holds_alternative<NoItem>(next)) {
      mark_dead();
      return unexpected(NetError::message(kEnded));
    }
    Incoming& item = std::get<Incoming>(next);
    if (auto* message = std::get_if<incoming::Message>(&item)) {
      const json::Value& v = message->value;
      const json::Value* t = v.if_object() ? v.find("t") : nullptr;
      const json::Value* n = v.if_object() ? v.find("id") : nullptr;
      // An id that is no whole number gives an empty optional, which equals no request number.
      if (t && t->if_string() && *t->if_string() == "re" && n && n->if_unsigned() == id) {
        if (timing_log_on()) write_timing_mark(fmt::format("relay answered {}", op));
        return Answer::parse(std::move(message->value));
      }
      handle_notice(std::move(item));
      continue;
    }
    if (auto* closed = std::get_if<incoming::Closed>(&item))
      return unexpected(closed_error(closed->code, closed->reason));
    if (auto* failed = std::get_if<incoming::Failed>(&item)) {
      mark_dead();
      // Goes to the caller alone and not into connection_ends, so pending_events does not tell it
      // a second time.
      return unexpected(NetError::connection_failed(failed->text));
    }
    mark_dead();  // End
    return unexpected(NetError::message(kEnded));
  }
}

void RelayClient::set_notice_waker(std::function<void()> waker) {
  // Stored as well as set, so that finish_connect can put it on later connections.
  impl_->notice_waker = std::move(waker);
  impl_->watch_notices();
}

// Sorts one item in a fixed order: ends of the connection, then parked answers, then notices. Ends
// mark the connection dead; a notice that cannot be read becomes an Error event.
void RelayClient::handle_notice(Incoming item) {
  EventQueue& events = impl_->events;
  if (auto* closed = std::get_if<incoming::Closed>(&item)) {
    mark_dead();
    impl_->connection_ends.push_back(closed_error(closed->code, closed->reason).to_string());
    return;
  }
  if (auto* failed = std::get_if<incoming::Failed>(&item)) {
    mark_dead();
    impl_->connection_ends.push_back(std::move(failed->text));
    return;
  }
  if (std::holds_alternative<incoming::End>(item)) {
    mark_dead();
    return;
  }
  if (impl_->park_answer(std::get<incoming::Message>(item).value)) return;
  auto read = read_notice(std::get<incoming::Message>(item).value);
  if (!read) {
    events.push_back(event::Error{read.error().to_string()});
    return;
  }
  if (auto* gone = std::get_if<event::DraftGone>(&*read)) {
    // A draft that is gone for neither reason is passed on without touching the store. When both
    // are set, discarded decides.
    if (gone->discarded || gone->posted) {
      auto at = now_ms(*impl_->options.clock);
      expected<void, store::StoreError> recorded;
      if (!at) {
        recorded = unexpected(store::StoreError::db(at.error().to_string()));
      } else if (gone->discarded) {
        recorded = impl_->store->claim_draft(gone->draft, false, *at);
      } else {
        recorded = impl_->store->link_draft_to_post(gone->draft, *gone->posted, false, *at);
      }
      if (!recorded) {
        // Queued ahead of the DraftGone event, which follows below whether or not the store took
        // the record.
        events.push_back(event::Error{fmt::format("what became of draft {} could not be recorded: {}",
                                                  gone->draft, recorded.error().message())});
      }
    }
  }
  events.push_back(std::move(*read));
}

void RelayClient::drain_incoming() {
  // Returns as soon as the queue is empty; it does not wait for more.
  while (impl_->links.incoming) {
    auto item = impl_->links.incoming->try_receive();
    if (!item) return;
    handle_notice(std::move(*item));
  }
}

// Looks without taking anything. Errors, drafts, gone drafts and work do not count here;
// pending_events and take_events collect those.
bool RelayClient::has_events() {
  drain_incoming();
  for (const RelayEvent& e : impl_->events) {
    if (std::holds_alternative<event::New>(e) || std::holds_alternative<event::Removals>(e) ||
        std::holds_alternative<event::Welcome>(e) || std::holds_alternative<event::Rejoin>(e) ||
        std::holds_alternative<event::Deleted>(e) || std::holds_alternative<event::Settings>(e)) {
      return true;
    }
  }
  return false;
}

// Takes the error texts out and puts the other events back in their order. The queue must be
// replaced afterwards, as its entries have been moved from.
std::vector<std::string> RelayClient::pending_events() {
  drain_incoming();
  std::vector<std::string> texts;
  EventQueue kept;
  for (RelayEvent& e : impl_->events) {
    if (auto* error = std::get_if<event::Error>(&e)) {
      texts.push_back(std::move(error->text));
    } else {
      kept.push_back(std::move(e));
    }
  }
  impl_->events = std::move(kept);
  for (std::string& text : impl_->connection_ends) texts.push_back(std::move(text));
  impl_->connection_ends.clear();
  return texts;
}

// The counterpart of pending_events for drafts and work; errors and the remaining kinds stay
// queued.
std::vector<RelayEvent> RelayClient::take_events() {
  drain_incoming();
  std::vector<RelayEvent> taken;
  EventQueue kept;
  for (RelayEvent& e : impl_->events) {
    if (std::holds_alternative<event::Draft>(e) || std::holds_alternative<event::DraftGone>(e) ||
        std::holds_alternative<event::Work>(e)) {
      taken.push_back(std::move(e));
    } else {
      kept.push_back(std::move(e));
    }
  }
  impl_->events = std::move(kept);
  return taken;
}

EventQueue& RelayClient::events() { return impl_->events; }

void report_error(RelayClient& client, std::string text) {
  client.events().push_back(event::Error{std::move(text)});
}

bool RelayClient::directory_refresh_due() const {
  return hour_passed(*impl_->options.clock, impl_->directory_done_at, impl_->directory_failed_at);
}
bool RelayClient::key_packages_due() const {
  return hour_passed(*impl_->options.clock, impl_->key_packages_done_at, impl_->key_packages_failed_at);
}
void RelayClient::directory_done() { impl_->directory_done_at = impl_->options.clock->steady_now(); }
void RelayClient::directory_failed() { impl_->directory_failed_at = impl_->options.clock->steady_now(); }
// Clears the failure too, though the later time would count anyway.
void RelayClient::key_packages_done() {
  impl_->key_packages_done_at = impl_->options.clock->steady_now();
  impl_->key_packages_failed_at.reset();
}
void RelayClient::key_packages_failed() {
  impl_->key_packages_failed_at = impl_->options.clock->steady_now();
}

// ---- kept files on their way ----

const TransferLimits& RelayClient::transfer_limits() const { return impl_->options.transfers; }

// A file waits in pending_moves until it is taken and is in moving after that, so both have to be
// searched.
bool RelayClient::file_move_pending(std::string_view room, std::string_view file_ref) const {
  for (const KeptDownload& d : pending_moves) {
    if (d.room == room && d.file_ref == file_ref) return true;
  }
  return moving.contains(std::pair<std::string, std::string>(room, file_ref));
}

std::vector<KeptDownload> RelayClient::take_pending_moves() {
  std::vector<KeptDownload> taken = std::exchange(pending_moves, {});
  // Marked before the list is handed out, so file_move_pending stays true for files whose move has
  // just been taken.
  for (const KeptDownload& d : taken) moving.emplace(d.room, d.file_ref);
  return taken;
}

// The three connection kinds count as lost whatever the flags say. For other errors the client's
// present state decides, so a store error on a live connection gives false, while a client that
// was stopped gives true.
bool connection_lost(RelayClient& client, const NetError& error) {
  switch (error.kind()) {
    case NetError::Kind::ConnectionFailed:
    case NetError::Kind::Timeout:
    case NetError::Kind::Closed:
      return true;
    default:
      // "not connected" and "the connection is dead" are plain sentences;
      // the client's own state tells them apart from others.
      return !client.check_connected();
  }
}

}  // namespace nolvane::core::net

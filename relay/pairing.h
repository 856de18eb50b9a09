// Linking a new computer: the computer in use (E) opens pairing attempts over
// its ordinary connection (pairOpen, pairSend, pairEnd), the new computer (N)
// joins the newest open, unjoined attempt of (person, pairing) over its own
// /pair socket, and the relay passes bytes both ways without reading them.
//
// Attempts live in memory only: each ends with either of its two
// connections, so a restart, which ends both, leaves nothing to keep. Used on
// the relay's one I/O thread.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "relay/relay.h"

namespace nolvane::relay {

// N's pairing socket as the attempts see it.
class PairSocket {
 public:
  virtual ~PairSocket() = default;
  // Queues a text frame for N; false when the socket takes no more (being
  // closed, or closed now for not reading what it was sent).
  virtual bool deliver(const std::string& text) = 0;
  // Closes N's socket with this reason.
  virtual void end(const std::string& reason) = 0;
};

// Why N cannot join, as the upgrade's HTTP answer.
struct JoinRefusal {
  int status = 404;
  std::string error;
};

class Pairings {
 public:
  explicit Pairings(Hub& hub) : hub_(hub) {}

  // pairOpen: a new attempt of the opener's person; its id.
  std::expected<std::string, Refusal> open(const Sender& opener, const std::string& pairing, std::int64_t now,
                                           int per_person);
  // pairSend: bytes (base64 as received) to N. A socket that takes no more
  // ends the attempt as N leaving does.
  std::expected<void, Refusal> send_to_new(const Sender& opener, const std::string& pairing,
                                           const std::string& attempt, const std::string& bytes_base64);
  // pairEnd: ends the attempt and closes N's socket, with "the code was wrong"
  // when `wrong_code`.
  std::expected<void, Refusal> end(const Sender& opener, const std::string& pairing,
                                   const std::string& attempt, bool wrong_code);

  // N's upgrade: takes the newest open, unjoined attempt of (person,
  // pairing) for `socket`; the attempt's id.
  std::expected<std::string, JoinRefusal> join(const std::string& person, const std::string& pairing,
                                               std::shared_ptr<PairSocket> socket);
  // After N got its opened frame: E hears that N joined.
  void opened(const std::string& attempt);
  // A frame from N (its bytes, base64 as received) to E.
  void from_new(const std::string& attempt, const std::string& bytes_base64);
  // N's socket ended; E hears that the new device left.
  void new_left(const std::string& attempt);
  // E's connection ended; its attempts end and their N sockets close.
  void connection_gone(const void* connection);
  // Ends unjoined attempts older than `unjoined_ms` and any older than
  // `total_ms`, telling both sides.
  void expire(std::int64_t now, std::int64_t unjoined_ms, std::int64_t total_ms);

  std::size_t open_count() const { return attempts_.size(); }

 private:
  struct Attempt {
    std::string id;
    std::string person;
    std::string pairing;
    std::string opener;
    const void* connection = nullptr;
    std::int64_t created = 0;
    std::uint64_t order = 0;
    bool joined = false;
    std::shared_ptr<PairSocket> socket;
  };

  Attempt* find(const std::string& attempt);
  Attempt* find_opened_by(const Sender& opener, const std::string& pairing, const std::string& attempt);
  void notify(const Attempt& a, std::string_view key, const std::string& value);
  void erase(const std::string& attempt);

  Hub& hub_;
  std::vector<Attempt> attempts_;
  std::uint64_t next_order_ = 0;
};

// "code" for a six-digit code, or the 32 lower-case hex digits of a QR code.
bool is_pairing_text(std::string_view pairing);

}  // namespace nolvane::relay

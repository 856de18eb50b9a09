/*
 * Keeps invitations and fault reports in the relay's database. A request type that
 * is_invite_request accepts goes through handle_invite_request to one handler, which first checks
 * the sender with device_only. Making an invitation counts against an allowance over a sliding
 * window, and the table stores only a hash of its code, so invitation_state and use_invitation
 * hash the code they are given before looking it up. The first explains what a code is worth; the
 * second claims it. Handlers that write open a transaction with begin_write, and their refusals
 * inside it return before commit.
 */
#include "relay/invites.h"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "base/encoding.h"
#include "crypto/hash.h"
#include "crypto/random.h"
#include "relay/directory.h"
#include "relay/ids.h"

namespace nolvane::relay {
namespace {

using Fail = std::unexpected<Refusal>;

// The code column holds this key, so every look-up by code must pass through here. The clear code
// cannot be read back from a row, so the invites listing has no link to give.
std::string code_key(std::string_view code) { return hex_encode(crypto::sha256(to_bytes(code))); }

// The person's invitations made within the allowance window that count
// against it, oldest first: a link taken back before anyone used it gives
// its place back; a mailed one does not, as its mail has gone out.
std::vector<std::int64_t> made_in_window(Relay& relay, std::string_view person) {
  // The bound is strict: an invitation made at time T counts until now reaches T +
  // invite_window_ms, and at that moment it drops out. The nextAt answer in invites relies on this
  // and on the oldest-first order.
  return must(
      relay.db().query_all<std::int64_t>("SELECT created FROM invitations WHERE person = ?1 AND created > ?2 "
                                         "AND NOT (taken_back = 1 AND used_at IS NULL AND email IS NULL) "
                                         "ORDER BY created",
                                         {person, relay.now() - relay.settings().invite_window_ms},
                                         [](const sqlite::Row& r) { return r.integer(0); }));
}

// A mailed address: one "@" with something on both sides, a dot in the
// domain, and no blanks or control characters.
bool looks_like_email(std::string_view email) {
  if (email.size() < 3 || email.size() > 254) return false;
  // The unsigned type matters: as signed chars, bytes from 0x80 up would be negative and be
  // refused as control characters.
  for (unsigned char c : email) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  auto at = email.find('@');
  if (at == std::string_view::npos || at == 0 || email.find('@', at + 1) != std::string_view::npos)
    return false;
  std::string_view domain = email.substr(at + 1);
  auto dot = domain.rfind('.');
  return dot != std::string_view::npos && dot != 0 && dot + 1 != domain.size();
}

// What the caller needs once the row is written. This is the one place the clear code is still
// held, so a caller that does not pass it on loses it.
struct NewInvitation {
  std::string id;
  std::string code;
  std::int64_t expires = 0;
};

// Inside the caller's transaction; a refusal when the allowance is spent.
std::expected<NewInvitation, Refusal> make_invitation(Relay& relay, const Sender& sender,
                                                      const std::optional<std::string>& email) {
  // The count and the insert below belong to one transaction, so the caller must have begun it
  // before calling; otherwise two requests could both see the last free place.
  if (made_in_window(relay, sender.person).size() >=
      static_cast<std::size_t>(relay.settings().invites_per_window)) {
    return Fail(refuse("no invitations are left this month"));
  }
  std::int64_t now = relay.now();
  // The id and the code are drawn separately: the id names the invitation in listings and in
  // takeBackInvite, while the code is what admits someone, so showing the id does not reveal the
  // code.
  NewInvitation made{random_hex(16), random_hex(16), now + relay.settings().invite_keep_ms};
  run(relay.db(),
      "INSERT INTO invitations (id, person, code, email, created, expires) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
      {made.id, sender.person, code_key(made.code), email, now, made.expires});
  return made;
}

Outcome invites(Relay& relay, const Sender& sender) {
  NV_TRY_VOID(device_only(sender, "invites"));
  auto recent = made_in_window(relay, sender.person);
  int per = relay.settings().invites_per_window;
  // The size is cast to int so that the subtraction can go below zero instead of wrapping. With an
  // allowance of 3 and 4 recent invitations it gives -1, which is shown as 0.
  int left = std::max(0, per - static_cast<int>(recent.size()));
  json::Array list;
  // Lists all the person's invitations, not just those in the window. The left join keeps unused
  // ones, and it yields a null nickname when the account that used one is deleted, which is what
  // hides usedBy below.
  must(relay.db().for_each_row(
      "SELECT i.id, i.created, i.expires, i.used_at, i.taken_back, i.used_by, p.nickname "
      "FROM invitations i LEFT JOIN persons p ON p.person = i.used_by AND p.deleted_at IS NULL "
      "WHERE i.person = ?1 ORDER BY i.created, i.rowid",
      {sender.person}, [&](const sqlite::Row& r) -> expected<bool, sqlite::Error> {
        NV_TRY(std::string id, r.text(0));
        NV_TRY(std::int64_t created, r.integer(1));
        NV_TRY(std::int64_t expires, r.integer(2));
        NV_TRY(std::optional<std::int64_t> used_at, r.opt_integer(3));
        NV_TRY(bool taken_back, r.flag(4));
        NV_TRY(std::optional<std::string> used_by, r.opt_text(5));
        NV_TRY(std::optional<std::string> used_by_nickname, r.opt_text(6));
        json::Value used = used_at ? json::Value(*used_at) : json::Value(nullptr);
        json::Value row = json::Object{{"id", id},
                                       {"created", created},
                                       {"expires", expires},
                                       {"usedAt", std::move(used)},
                                       {"takenBack", taken_back}};
        // Who signed up with it, while that account is there.
        if (used_at && used_by && used_by_nickname) {
          row.set("usedBy", *used_by);
          row.set("usedByNickname", *used_by_nickname);
        }
        list.push_back(std::move(row));
        return true;
      }));
  json::Value out;
  out.set("left", left);
  out.set("perMonth", per);
  // The allowance grows again when the oldest invitation in the window
  // leaves it.
  if (!recent.empty()) out.set("nextAt", recent.front() + relay.settings().invite_window_ms);
  out.set("invites", std::move(list));
  return json::write(out);
}

Outcome invite(Relay& relay, const Sender& sender) {
  NV_TRY_VOID(device_only(sender, "invite"));
  auto tx = begin_write(relay.db());
  NV_TRY(NewInvitation made, make_invitation(relay, sender, std::nullopt));
  commit(tx);
  return json::write(json::Object{{"id", made.id},
                                  {"code", made.code},
                                  {"link", join_link(relay, made.code)},
                                  {"expires", made.expires}});
}

// The test log stands in for sending mail: one JSON line per invitation.
bool log_mail(const Relay& relay, const std::string& line) {
  auto path = std::filesystem::path(relay.settings().data_dir) / "mail.log";
  // O_APPEND places each line at the end of the file, and the 0600 mode, applied when the file is
  // created, keeps the join links in it from other users.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::string text = line + "\n";
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // close stands first in the condition so that it runs even after a failed write; with ok first,
  // && would skip it and leak the descriptor.
  ok = ::close(fd) == 0 && ok;
  return ok;
}

Outcome invite_mail(Relay& relay, const Sender& sender, const Json& request) {
  NV_TRY_VOID(device_only(sender, "inviteMail"));
  NV_TRY(std::string email, member_text(request, "email"));
  if (!looks_like_email(email)) return Fail(refuse("that email address does not look right"));
  auto tx = begin_write(relay.db());
  NV_TRY(NewInvitation made, make_invitation(relay, sender, email));
  auto person = find_person(relay.db(), sender.person);
  std::string line = json::write(json::Object{{"at", relay.now()},
                                              {"to", email},
                                              {"from", person ? person->nickname : sender.person},
                                              {"link", join_link(relay, made.code)}});
  // The line is written before the commit, so a failure here returns with the new row uncommitted.
  if (!log_mail(relay, line)) {
    spdlog::error("recording an invitation mail failed: {}", std::strerror(errno));
    return Fail(refuse("the invitation mail could not be sent"));
  }
  commit(tx);
  spdlog::info("{} mailed invitation {}", sender.identity, made.id);
  // The answer leaves out the code and link, unlike that of invite: they go only into the mail
  // line.
  return json::write(json::Object{{"id", made.id}, {"expires", made.expires}});
}

Outcome take_back(Relay& relay, const Sender& sender, const Json& request) {
  NV_TRY_VOID(device_only(sender, "takeBackInvite"));
  NV_TRY(std::string id, member_text(request, "invite"));
  if (!is_url_safe_id(id)) return Fail(refuse("malformed request: invite is not an invitation id"));
  auto tx = begin_write(relay.db());
  // Another person's invitation is no different from none.
  auto used = must(relay.db().query_optional<std::optional<std::int64_t>>(
      "SELECT used_at FROM invitations WHERE id = ?1 AND person = ?2", {id, sender.person},
      [](const sqlite::Row& r) { return r.opt_integer(0); }));
  // The optional is nested: an empty outer one means no row matched, an empty inner one means the
  // row exists with used_at null.
  if (!used) return Fail(refuse("no such invitation"));
  if (used->has_value()) return Fail(refuse("that invitation was already used"));
  // Expiry is not checked, and taking back the same invitation again succeeds with no further
  // change. The row stays, so it is still listed and its code can be told apart from an unknown
  // one.
  run(relay.db(), "UPDATE invitations SET taken_back = 1 WHERE id = ?1", {id});
  commit(tx);
  return std::string();
}

Outcome report(Relay& relay, const Sender& sender, const Json& request) {
  NV_TRY_VOID(device_only(sender, "report"));
  NV_TRY(std::string text, member_text(request, "text"));
  // The size is checked before the rate is taken, so an oversized report does not use up one of
  // the person's places. The rate key holds the person, not the identity, so all their devices
  // share one count.
  if (text.size() > relay.settings().max_report_bytes) return Fail(refuse("the report is too large"));
  // Reports are stored for a year; a device may not fill the disk with them.
  if (!relay.take_rate("report:" + sender.person, relay.settings().reports_per_window,
                       relay.settings().rate_window_ms)) {
    return Fail(rate_limited());
  }
  std::string id = random_hex(16);
  auto tx = begin_write(relay.db());
  run(relay.db(), "INSERT INTO reports (id, identity, text, created) VALUES (?1, ?2, ?3, ?4)",
      {id, sender.identity, text, relay.now()});
  commit(tx);
  spdlog::info("{} sent fault report {}", sender.identity, id);
  return json::write(json::Object{{"id", id}});
}

}  // namespace

// Must name the same types as handle_invite_request: a new one needs a line in both.
bool is_invite_request(std::string_view t) {
  return t == "invites" || t == "invite" || t == "inviteMail" || t == "takeBackInvite" || t == "report";
}

Outcome handle_invite_request(Relay& relay, const Sender& sender, std::string_view t, const Json& request) {
  if (t == "invites") return invites(relay, sender);
  if (t == "invite") return invite(relay, sender);
  if (t == "inviteMail") return invite_mail(relay, sender, request);
  if (t == "takeBackInvite") return take_back(relay, sender, request);
  // Anything not matched above is treated as a report, so callers must ask is_invite_request
  // first.
  return report(relay, sender, request);
}

// The check and the claim are one UPDATE, so when two sign-ups bring the same code, the second
// finds used_at set, changes no row and gets false. The person column in the WHERE clause is the
// inviter, whose account must still exist; the person argument is the one being admitted.
bool use_invitation(Relay& relay, std::string_view code, std::string_view person) {
  std::int64_t now = relay.now();
  return run(relay.db(),
             "UPDATE invitations SET used_at = ?3, used_by = ?2 WHERE code = ?1 AND used_at IS NULL "
             "AND taken_back = 0 AND expires > ?3 "
             "AND person IN (SELECT person FROM persons WHERE deleted_at IS NULL)",
             {code_key(code), person, now}) == 1;
}

std::string server_address(const Relay& relay) {
  // Trailing slashes are dropped because join_link adds its own; a public_url ending in "//" loses
  // both.
  std::string_view url = relay.settings().public_url;
  while (url.ends_with('/')) url.remove_suffix(1);
  return std::string(url);
}

std::string join_link(const Relay& relay, std::string_view code) {
  return server_address(relay) + "/join/" + std::string(code);
}

// Reads without claiming, so an open answer can be out of date by the time use_invitation runs;
// the latter's result is the one that counts. An invitation whose maker's account is deleted comes
// back as unknown.
InvitationState invitation_state(Relay& relay, std::string_view code) {
  struct Found {
    bool used = false;
    bool taken_back = false;
    std::int64_t expires = 0;
  };
  auto found = must(relay.db().query_optional<Found>(
      "SELECT used_at IS NOT NULL, taken_back, expires FROM invitations WHERE code = ?1 "
      "AND person IN (SELECT person FROM persons WHERE deleted_at IS NULL)",
      {code_key(code)}, [](const sqlite::Row& r) -> expected<Found, sqlite::Error> {
        Found f;
        NV_TRY(f.used, r.flag(0));
        NV_TRY(f.taken_back, r.flag(1));
        NV_TRY(f.expires, r.integer(2));
        return f;
      }));
  if (!found) return InvitationState::unknown;
  // The order decides which reason is given when several hold: an invitation used last week and
  // since expired is reported as used.
  if (found->used) return InvitationState::used;
  if (found->taken_back) return InvitationState::taken_back;
  // Matches the "expires > now" test in use_invitation: at the exact moment of expiry both treat
  // it as expired.
  if (found->expires <= relay.now()) return InvitationState::expired;
  return InvitationState::open;
}

std::string_view invitation_refusal(InvitationState state) {
  switch (state) {
    case InvitationState::used:
      return "this invitation was already used";
    case InvitationState::taken_back:
      return "this invitation was taken back";
    case InvitationState::expired:
      return "this invitation has expired";
    case InvitationState::open:
    case InvitationState::unknown:
      break;
  }
  // An unknown code gets this general wording, and so does open, which has no reason of its own to
  // give.
  return "that invitation is not valid";
}

// Begins no transaction here, unlike sweep_reports. Removes used and taken-back invitations too,
// after which their codes read as unknown.
void drop_invitations_of(Relay& relay, std::string_view person) {
  run(relay.db(), "DELETE FROM invitations WHERE person = ?1", {person});
}

void sweep_reports(Relay& relay) {
  auto tx = begin_write(relay.db());
  // A report exactly report_keep_ms old is already deleted.
  run(relay.db(), "DELETE FROM reports WHERE created <= ?1", {relay.now() - relay.settings().report_keep_ms});
  commit(tx);
}

}  // namespace nolvane::relay

/*
 * Sends the invitation commands and the fault report to the relay and turns its answers into rows
 * or plain values. Each body takes the state lock, connects this device and sends one request
 * through lent_request, which lets the lock go while the relay answers. Most bodies go through
 * relay_step, which adds the reading of the payload and the wording of failures; invites_body does
 * both itself, because it also looks names up in the store. The read_ functions work on the
 * payload alone and need no lock.
 */
#include "app/commands/invites.h"

#include <optional>
#include <string>
#include <utility>

#include "app/checks/account_checks.h"
#include "app/errors/error_path.h"
#include "app/errors/kept_errors.h"
#include "app/errors/readable.h"
#include "app/errors/report_facts.h"
#include "app/rows/json_writer.h"
#include "app/support/guards.h"
#include "app/support/lending.h"
#include "app/support/readable_texts.h"
#include "app/support/relay_failure.h"
#include "base/unicode.h"
#include "core/net/answer.h"
#include "core/net/entries.h"
#include "core/net/texts.h"

namespace nolvane::app::commands {

namespace {

using core::net::NetError;

// The answer's payload to one request, over the client lent with `lock` let go.
expected<expected<json::Value, NetError>, std::string> lent_request(CoreLock& lock, std::string_view op,
                                                                    json::Value body) {
  // The outer failure is a text from lending the client. The inner NetError covers both a request
  // that failed and an answer that ok_payload does not accept.
  return over_lent_client(lock, [&](core::net::RelayClient& client) -> expected<json::Value, NetError> {
    NV_TRY(core::net::Answer answer, client.request(op, std::move(body)));
    return std::move(answer).ok_payload();
  });
}

// One request to the relay, read by `read`; a failure anywhere gets
// `prefix`, ids named as the other relay commands do.
template <typename Read>
auto relay_step(CoreLock& lock, std::string_view op, json::Value body, std::string_view prefix, Read read)
    -> expected<typename decltype(read(json::Value()))::value_type, std::string> {
  // A failure to lend the client returns below without the prefix, as its text is already
  // complete; the prefix goes only before errors of the request or of reading its answer.
  auto payload = lent_request(lock, op, std::move(body));
  if (!payload) return unexpected(std::move(payload.error()));
  // The inner lambda gives NV_TRY a function that returns a NetError. Used directly in relay_step,
  // it would try to return that error where a text is expected.
  auto result = [&]() -> decltype(read(json::Value())) {
    NV_TRY(json::Value value, std::move(*payload));
    return read(value);
  }();
  if (!result) {
    std::string text = std::string(prefix) + result.error().to_string();
    return unexpected(relay_failure_text(*lock, result.error(), std::move(text), Wording::kNames));
  }
  return std::move(*result);
}

// For requests whose answer carries nothing of use: relay_step still reports a refusal, but the
// payload is not looked at.
expected<json::Value, NetError> read_nothing(const json::Value&) { return json::Value(nullptr); }

}  // namespace

// Any field or element that cannot be read fails the whole list, so the screen does not show a
// partial one. An empty array is fine and gives no invites.
expected<rows::InviteList, core::net::NetError> read_invite_list(const json::Value& payload,
                                                                 const NameOf& name_of) {
  using namespace core::net;
  rows::InviteList list;
  NV_TRY(list.left, answer_small_number(payload, "left"));
  NV_TRY(list.per_month, answer_small_number(payload, "perMonth"));
  NV_TRY(list.next_at, answer_number(payload, "nextAt"));
  const json::Value* invites = payload.if_object() ? payload.find("invites") : nullptr;
  std::optional<const json::Array*> found;
  if (invites != nullptr && invites->if_array() != nullptr) found = invites->if_array();
  // A payload without "invites" and one where it is not an array both leave `found` empty, and
  // both end in the same error here.
  NV_TRY(const json::Array* elements, msg_invites_no_list(found));
  for (const json::Value& element : *elements) {
    NV_TRY(InviteView invite, parse_invites_answer(element));
    std::optional<std::string> used_by = std::move(invite.used_by_nickname);
    // The relay's nickname is only the fallback: a name from name_of replaces it. The function
    // itself may be empty, and it may know no name for the person; in both cases the nickname
    // stays.
    if (invite.used_by && name_of) {
      if (std::optional<std::string> known = name_of(*invite.used_by)) used_by = std::move(known);
    }
    list.invites.push_back({std::move(invite.id), invite.created, invite.expires, invite.used_at,
                            invite.taken_back, std::move(used_by)});
  }
  return list;
}

expected<rows::InviteLink, core::net::NetError> read_made_invite(const json::Value& payload) {
  using namespace core::net;
  rows::InviteLink made;
  NV_TRY(made.id, answer_text(payload, "id"));
  // The code is checked but stays here: the link already carries it.
  NV_TRY(std::string code, answer_text(payload, "code"));
  (void)code;
  NV_TRY(made.link, answer_text(payload, "link"));
  NV_TRY(made.expires, answer_number(payload, "expires"));
  return made;
}

// Reads the id and the expiry only; unlike read_made_invite it expects no code or link in the
// answer.
expected<MailedInvite, core::net::NetError> read_mailed_invite(const json::Value& payload) {
  using namespace core::net;
  MailedInvite mailed;
  NV_TRY(mailed.id, answer_text(payload, "id"));
  NV_TRY(mailed.expires, answer_number(payload, "expires"));
  return mailed;
}

CommandResult invites_body(AppHandle& app, const CommandArgs&) {
  CoreLock lock = lock_when_idle_within(app.state);
  if (auto connected = connect_this_device(lock); !connected) return unexpected(ui_error(connected.error()));
  auto payload = lent_request(lock, "invites", json::Value(json::Object{}));
  if (!payload) return unexpected(ui_error(payload.error()));
  auto read = [&]() -> expected<rows::InviteList, core::net::NetError> {
    NV_TRY(json::Value value, std::move(*payload));
    // Looked up after the request, when the lock is held again. Without a store the list is still
    // read, with the relay's nicknames.
    auto store = store_of_state(*lock);
    // A person this side knows by a name; else the relay's nickname stands.
    return read_invite_list(value, [&](std::string_view person) -> std::optional<std::string> {
      if (!store) return std::nullopt;
      auto known = person_display_name(**store, std::nullopt, person);
      // "unknown person" is the text person_display_name gives when it has no name. It counts as
      // none here, or it would hide a nickname the relay does know.
      if (!known || known->name == "unknown person") return std::nullopt;
      return known->name;
    });
  }();
  if (!read) {
    std::string text = "your invitations could not be read: " + read.error().to_string();
    return unexpected(ui_error(relay_failure_text(*lock, std::move(text))));
  }
  // The list owns its texts, so it can be written out as JSON without the lock.
  lock.unlock();
  return Reply::written(rows::to_json(*read));
}

CommandResult make_invite_body(AppHandle& app, const CommandArgs&) {
  CoreLock lock = lock_when_idle_within(app.state);
  if (auto connected = connect_this_device(lock); !connected) return unexpected(ui_error(connected.error()));
  // read_made_invite also sets the type of the result: relay_step returns whatever its reader
  // yields.
  auto made = relay_step(lock, "invite", json::Value(json::Object{}), kInviteNotMade, read_made_invite);
  if (!made) return unexpected(ui_error(made.error()));
  lock.unlock();
  return Reply::written(rows::to_json(*made));
}

CommandResult send_invite_mail_body(AppHandle& app, const CommandArgs& args) {
  const std::string email(trim_white_space(args.string("email")));
  if (!checks::email_check(email)) return command_failure(kEmailLooksWrong);
  CoreLock lock = lock_when_idle_within(app.state);
  if (auto connected = connect_this_device(lock); !connected) return unexpected(ui_error(connected.error()));
  json::Value body = json::Object{};
  body.set("email", email);
  auto sent = relay_step(lock, "inviteMail", std::move(body), kInviteNotSent, read_mailed_invite);
  // The id and expiry are not passed on, but they were read: an answer without them is reported as
  // a failure.
  if (!sent) return unexpected(ui_error(sent.error()));
  return json::Value(nullptr);
}

CommandResult take_back_invite_body(AppHandle& app, const CommandArgs& args) {
  // Sent exactly as given: the relay judges the id, empty included.
  const std::string& invite = args.string("id");
  CoreLock lock = lock_when_idle_within(app.state);
  if (auto connected = connect_this_device(lock); !connected) return unexpected(ui_error(connected.error()));
  json::Value body = json::Object{};
  body.set("invite", invite);
  // The reader accepts any payload, so success means only that the relay took the request.
  auto taken = relay_step(lock, "takeBackInvite", std::move(body), kInviteNotTakenBack, read_nothing);
  if (!taken) return unexpected(ui_error(taken.error()));
  return json::Value(nullptr);
}

CommandResult send_fault_report_body(AppHandle& app, const CommandArgs& args) {
  // A note that was not given stays none, which is not the same as an empty note.
  const std::optional<std::string> note = args.optional_string("note");
  CoreLock lock = lock_app_state(*app.state.core());
  if (auto connected = connect_this_device(lock); !connected) return unexpected(ui_error(connected.error()));
  // Made here from the state, never taken from the screen, so it carries
  // no names or paths; the note goes in as sent.
  const FaultReportFacts facts =
      fault_report_facts(fault_facts_state(*lock), process_kept_errors(), app.state.profile(), note);
  // Written while the lock is still held from reading the facts, before relay_step lets it go for
  // the request.
  std::string text = write_fault_report(facts);
  json::Value body = json::Object{};
  body.set("text", std::move(text));
  // The id from the relay's answer becomes the command's result. An answer without a readable id
  // counts as a report not sent.
  auto id = relay_step(lock, "report", std::move(body), kReportNotSent,
                       [](const json::Value& payload) { return core::net::answer_text(payload, "id"); });
  if (!id) return unexpected(ui_error(id.error()));
  lock.unlock();
  return json::Value(std::move(*id));
}

}  // namespace nolvane::app::commands

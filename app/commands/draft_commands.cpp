#include "app/commands/draft_commands.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "app/answering/drafts_pass.h"
#include "app/answering/prepare.h"
#include "app/answering/reviewed_post.h"
#include "app/answering/status.h"
#include "app/commands/agent_list.h"
#include "app/errors/readable.h"
#include "app/rows/agent_rows.h"
#include "app/rows/json_writer.h"
#include "app/support/guards.h"
#include "app/support/lending.h"
#include "app/support/relay_failure.h"
#include "base/unicode.h"
#include "core/agent/store_readers.h"
#include "core/checks/answer_checks.h"
#include "core/net/store_adapter.h"
#include "core/ops/draft_deletion.h"
#include "core/records/ids.h"
#include "core/store/profiles.h"

namespace nolvane::app::answering {
namespace {

using commands::command_failure;
using core::answering::Draft;

CommandResult answered(AppHandle& app, CoreLock& lock, json::Value reply) {
  lock.unlock();
  emit_event(app, "changed", json::Value());
  return CommandResult(std::in_place, Reply(std::move(reply)));
}

// The agent's name for the screens: "your agent" without a live record.
expected<std::string, std::string> agent_name_of(const core::store::Store& store, std::string_view agent) {
  auto record = core::agent::read_agent_record(store, agent);
  if (!record) return unexpected(std::move(record.error().text));
  if (!*record || (*record)->deleted) return std::string("your agent");
  return (*record)->name;
}

// The edited text's findings, in the check's order.
expected<std::vector<std::string>, std::string> edit_warnings(const core::store::Store& store,
                                                              std::string_view text) {
  NV_TRY(auto words, read_never_mention_words(store));
  std::vector<std::string> out;
  for (const core::checks::AnswerWarning& warning :
       core::checks::check_answer_text(text, words ? &*words : nullptr)) {
    out.push_back(core::checks::warning_text(warning));
  }
  return out;
}

// Whether the relay removed the draft for `post` on an earlier ask whose
// answer was lost: the drafts since the last pass hold its tombstone, which
// reading links as this computer's own. The changes read are left to the
// next pass, which reads them again.
expected<bool, core::net::NetError> asked_before(core::net::RelayClient& client, std::uint64_t drafts_version,
                                                 std::string_view id, std::string_view post) {
  NV_TRY(DraftsReading reading, read_drafts_since(client, drafts_version));
  (void)reading;
  NV_TRY(core::store::Store * store, core::net::store_of(client, "a draft's tombstone"));
  auto linked = core::store::own_post_of_draft(*store, id);
  if (!linked) return unexpected(core::net::NetError::store(std::move(linked.error())));
  return *linked == post;
}

using commands::LentFailure;

unexpected<LentFailure> step_failed(std::string step) { return unexpected(LentFailure{std::move(step), {}}); }
unexpected<LentFailure> relay_step_failed(const core::net::NetError& cause, std::string step) {
  return unexpected(LentFailure{std::move(step), cause});
}

std::string failure_text(CoreState& state, std::string_view lead, LentFailure failure) {
  failure.text.insert(0, lead);
  return commands::lent_failure_text(state, std::move(failure));
}

// A discard the relay refused may follow a send whose answer was lost: when
// the relay's record names the post of the words kept for the draft, the send
// stood, and the kept words are posted under that id (once: the post id's
// delivery decides). True when they were posted; false when nothing was kept
// or the record names no post of this computer. Runs over the lent client.
expected<bool, LentFailure> finish_lost_send(core::net::RelayClient& client, std::uint64_t drafts_version,
                                             std::string_view id) {
  auto store = core::net::store_of(client, "discarding a draft");
  if (!store) return relay_step_failed(store.error(), store.error().to_string());
  auto kept = core::store::kept_drafts(**store);
  if (!kept) return step_failed(kept.error().message());
  const auto row = std::ranges::find(*kept, id, &core::store::KeptDraft::draft);
  if (row == kept->end()) return false;
  auto ours = asked_before(client, drafts_version, id, row->post);
  if (!ours) return relay_step_failed(ours.error(), ours.error().to_string());
  if (!*ours) return false;
  auto words = kept_draft_words(*row);
  if (!words) return relay_step_failed(words.error(), words.error().to_string());
  if (auto posted = post_reviewed_answer(client, kept_reviewed_post(*row, *words)); !posted)
    return relay_step_failed(posted.error(), reviewed_post_failure(posted.error()));
  if (auto forgot = core::store::forget_kept_draft(**store, id); !forgot)
    return step_failed(forgot.error().message());
  return true;
}

}  // namespace

std::string discard_error(CoreState& state, std::string_view cause) {
  return commands::relay_failure_text(state, "the discard could not be remembered: " + std::string(cause));
}

CommandResult drafts_body(AppHandle& app, const CommandArgs&) {
  // A backup's wait is waited out; a command's or the answering's is read through.
  CoreLock lock = commands::lock_for_reading_past_backup(*app.state.core());
  auto store = commands::read_store(*lock);
  if (!store) return command_failure(store.error());
  std::vector<rows::DraftView> list;
  list.reserve(lock->open_drafts.size());
  for (const auto& [id, draft] : lock->open_drafts) {
    auto row = agents::draft_view(store->get(), draft);
    if (!row) return command_failure(row.error());
    list.push_back(std::move(*row));
  }
  lock.unlock();
  std::ranges::sort(list, [](const rows::DraftView& a, const rows::DraftView& b) {
    return a.at != b.at ? a.at > b.at : a.id > b.id;
  });
  return Reply::written(rows::to_json(list));
}

CommandResult discard_draft_body(AppHandle& app, const CommandArgs& args) {
  const std::string& id = args.string("id");
  CoreLock lock = lock_when_idle_within(app.state);
  auto deleted = over_lent_client(lock, [&](core::net::RelayClient& client) {
    return core::net::delete_draft_on_relay(client, id, std::nullopt);
  });
  if (!deleted) return command_failure(deleted.error());
  if (!*deleted) {
    return command_failure(commands::relay_failure_text(
        *lock, deleted->error(), "the draft could not be discarded: " + deleted->error().to_string()));
  }
  auto store = commands::store_of_state(*lock);
  if (!store) return command_failure(store.error());
  if (**deleted) {
    auto now = now_unix_ms(app.state.clock());
    if (!now) return command_failure(now.error());
    if (auto claimed = core::store::claim_draft(**store, id, true, *now); !claimed) {
      return command_failure(discard_error(*lock, claimed.error().message()));
    }
  } else {
    const std::uint64_t drafts_version = lock->drafts_version;
    auto sent = over_lent_client(
        lock, [&](core::net::RelayClient& client) { return finish_lost_send(client, drafts_version, id); });
    if (!sent) return command_failure(sent.error());
    if (!*sent)
      return command_failure(
          failure_text(*lock, "the draft could not be discarded: ", std::move(sent->error())));
    if (**sent) {
      lock->open_drafts.erase(id);
      return answered(app, lock, send_draft_outcome_value({"sent", {}}));
    }
    // The store the client came back with.
    store = commands::store_of_state(*lock);
    if (!store) return command_failure(store.error());
  }
  if (auto forgot = core::store::forget_kept_draft(**store, id); !forgot) {
    return command_failure(commands::relay_failure_text(
        *lock, "the discarded draft's kept words could not be dropped: " + forgot.error().message()));
  }
  lock->open_drafts.erase(id);
  return answered(app, lock, json::Value());
}

CommandResult send_draft_body(AppHandle& app, const CommandArgs& args) {
  const std::string& id = args.string("id");
  const bool edited = args.boolean("edited");
  const bool confirmed = args.boolean("confirmed");
  CoreLock lock = lock_when_idle_within(app.state);
  auto found = lock->open_drafts.find(id);
  if (found == lock->open_drafts.end()) return command_failure(kDraftGone);
  Draft draft = found->second;
  auto store = commands::store_of_state(*lock);
  if (!store) return command_failure(store.error());
  auto name = agent_name_of(**store, draft.agent);
  if (!name) return command_failure(name.error());
  auto owner = read_answering_identity(**store);
  if (!owner) return command_failure(owner.error());
  auto in_room = agent_in_room(**store, draft.room, draft.agent, *owner);
  if (!in_room) return command_failure(in_room.error());
  if (!*in_room) return command_failure(*name + " is no longer in this room");
  std::vector<std::string> warnings;
  if (edited) {
    auto found_warnings = edit_warnings(**store, args.string("text"));
    if (!found_warnings) return command_failure(found_warnings.error());
    warnings = std::move(*found_warnings);
  }
  const std::string text = edited ? args.string("text") : draft.text;

  const auto failed = [&](std::string step) {
    return command_failure(commands::relay_failure_text(*lock, "the answer could not be sent: " + step));
  };
  if (char_count(text) > core::answering::kMaxDraftChars)
    return failed(
        fmt::format("the answer is too long: at most {} characters", core::answering::kMaxDraftChars));
  if (edited && !warnings.empty() && !confirmed) {
    return answered(app, lock, send_draft_outcome_value({"confirm", std::move(warnings)}));
  }

  auto linked = core::store::own_post_of_draft(**store, id);
  if (!linked) return failed(linked.error().message());
  std::string post;
  std::optional<std::string> kept_post;
  if (*linked) {
    // The relay was told already: the same post id, never a second ask.
    post = **linked;
  } else {
    auto kept = core::store::kept_post_of_draft(**store, id);
    if (!kept) return failed(kept.error().message());
    kept_post = std::move(*kept);
    // Words kept by an attempt whose ask may have reached the relay keep their
    // post id, so that the relay's tombstone can still name this computer.
    post = kept_post ? *kept_post : core::records::new_message_id();
    Draft posted = draft;
    posted.text = text;
    auto now = now_unix_ms(app.state.clock());
    if (!now) return failed(now.error());
    // Kept before the relay is told, so that a failure after it is finished later.
    if (auto written =
            core::store::keep_draft(**store, id, post, core::answering::draft_text(posted), edited, *now);
        !written) {
      return failed("the draft's words could not be written: " + written.error().message());
    }
  }
  const ReviewedPost reviewed{draft.room, post, text, draft.agent, draft.files, draft.reply_to, edited};
  const std::uint64_t drafts_version = lock->drafts_version;
  // Sent: the answer went out; else the relay had the draft handled already.
  auto sent = over_lent_client(lock, [&](core::net::RelayClient& client) -> expected<bool, LentFailure> {
    auto lent_store = core::net::store_of(client, "sending a draft");
    if (!lent_store) return relay_step_failed(lent_store.error(), lent_store.error().to_string());
    if (!*linked) {
      auto deleted = core::net::delete_draft_on_relay(client, id, post);
      if (!deleted) return relay_step_failed(deleted.error(), deleted.error().to_string());
      if (!*deleted) {
        auto ours = kept_post ? asked_before(client, drafts_version, id, post)
                              : expected<bool, core::net::NetError>(false);
        if (!ours) return relay_step_failed(ours.error(), ours.error().to_string());
        if (!*ours) {
          if (auto forgot = core::store::forget_kept_draft(**lent_store, id); !forgot)
            return step_failed(forgot.error().message());
          return false;
        }
      }
    }
    if (auto posted = post_reviewed_answer(client, reviewed); !posted)
      return relay_step_failed(posted.error(), reviewed_post_failure(posted.error()));
    if (auto forgot = core::store::forget_kept_draft(**lent_store, id); !forgot)
      return step_failed(forgot.error().message());
    return true;
  });
  if (!sent) return command_failure(sent.error());
  if (!*sent)
    return command_failure(failure_text(*lock, "the answer could not be sent: ", std::move(sent->error())));
  if (!**sent) return answered(app, lock, send_draft_outcome_value({"handled", {}}));
  lock->open_drafts.erase(id);
  return answered(app, lock, send_draft_outcome_value({"sent", {}}));
}

}  // namespace nolvane::app::answering

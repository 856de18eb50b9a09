#include "core/rooms/apply.h"

#include <fmt/format.h>

#include "core/checks/message_checks.h"
#include "core/records/room_names.h"
#include "core/store/db.h"
#include "core/store/helpers.h"
#include "core/store/message_queries.h"
#include "core/store/messages.h"
#include "core/store/people.h"
#include "core/store/queries.h"
#include "core/store/record_adapters.h"
#include "core/store/roles.h"
#include "core/store/rooms.h"
#include "core/store/settings.h"
#include "proto/identity.h"

namespace nolvane::core::rooms {

namespace {

using store::AuthorKind;
using store::Connection;
using store::Row;
using store::StoredMessage;
using store::StoreError;

using proto::person_of;

// A device whose person's new account key is not accepted yet may still
// post plainly (the text stays hidden until acceptance), but changes nothing.
expected<void, StoreError> check_accepted_device(store::Store& store, std::string_view author) {
  NV_TRY(bool listed, store.connection().query_one<bool>(
                          "SELECT EXISTS(SELECT 1 FROM unaccepted_devices WHERE identity = ?1)", {author},
                          [](const Row& r) { return r.flag(0); }));
  if (!listed) return {};
  NV_TRY(auto nickname, person_nickname(store, person_of(author)));
  return refuse(fmt::format("{}'s new account key is not accepted on this device yet",
                            nickname ? *nickname : std::string("this person")));
}

expected<Received, StoreError> apply_post(store::Store& store, std::string_view room,
                                          const records::MessageContent::Post& post, std::string_view author,
                                          bool author_is_agent, const RoomMemberQuestions& members,
                                          std::int64_t at) {
  const std::string_view sender = person_of(author);
  StoredMessage row;
  row.id = post.id;
  row.room = std::string(room);
  row.sent_at = at;
  row.text = post.text;
  row.reply_to = post.reply_to;
  row.delivery = store::Delivery::Sent;
  if (!post.agent_review) {
    row.author = std::string(author);
    row.author_kind = author_is_agent ? AuthorKind::Agent : AuthorKind::Person;
    if (author_is_agent) row.review = store::ReviewKind::Automatic;
  } else {
    if (author_is_agent) {
      return refuse(
          fmt::format("{} is an agent key; a reviewed post comes only from its owner's device", author));
    }
    const auto& [agent_id, review] = *post.agent_review;
    std::optional<std::string> agent = members.agent_member_of(sender, agent_id);
    if (!agent) {
      return refuse(fmt::format("{} sent a reviewed post of {}'s agent {}, which is not a member of room {}",
                                author, sender, agent_id, room));
    }
    row.author = std::move(*agent);
    row.author_kind = AuthorKind::Agent;
    row.review =
        review == records::Review::Reviewed ? store::ReviewKind::Reviewed : store::ReviewKind::Edited;
  }

  NV_TRY_VOID(check_agent_mentions(room, post.mentions, members.agent_member_of));

  if (row.author_kind == AuthorKind::Agent && !post.files.empty()) {
    NV_TRY(auto roles, room_roles(store, room));
    if (roles && !roles->is_private() && roles->agent_files == records::AgentFiles::Never) {
      return refuse("this room does not allow agents' files");
    }
  }

  NV_TRY(bool taken, message_exists(store, post.id));
  if (taken) return refuse(fmt::format("a message with id {} is already here", post.id));

  NV_TRY(auto roles, room_roles(store, room));
  if (roles && !roles->is_private() && roles->suspicious_off) {
    std::string texts;
    NV_TRY(auto name, profile_name_in_room_for_check(store, room, sender));
    if (name) {
      texts += *name;
      texts += '\n';
    }
    texts += post.text;
    for (const records::FileIn& file : post.files) {
      texts += '\n';
      texts += file.name;
    }
    row.hidden_suspicious = !checks::check_message_text(texts).empty();
  }

  NV_TRY_VOID(insert_message(store, row));
  NV_TRY_VOID(stamp_arrival(store, row.id));
  NV_TRY_VOID(add_message_file(store, row.id, post.files));
  NV_TRY_VOID(add_mention(store, row.id, post.mentions));
  return Received{Received::Message{std::move(row)}};
}

expected<Received, StoreError> apply_edit(store::Store& store, std::string_view room,
                                          const records::MessageContent::Edit& edit, std::string_view author,
                                          bool author_is_agent, const RoomMemberQuestions& members) {
  if (author_is_agent) return refuse("agents do not edit messages; an agent's edit is refused");
  NV_TRY(std::string target_author, query_message_author(store, room, edit.target));
  if (person_of(target_author) != person_of(author)) {
    return refuse(fmt::format("{} may not edit {}, which is {}'s", author, edit.target, target_author));
  }
  NV_TRY_VOID(check_agent_mentions(room, edit.mentions, members.agent_member_of));
  Connection& conn = store.connection();
  NV_TRY_VOID(
      conn.execute("UPDATE messages SET text = ?1, first_text = COALESCE(first_text, text) WHERE id = ?2",
                   {edit.text, edit.target}));
  NV_TRY_VOID(delete_mentions(store, edit.target));
  NV_TRY_VOID(add_mention(store, edit.target, edit.mentions));
  NV_TRY_VOID(conn.execute("UPDATE search SET body = ?1 WHERE message_id = ?2 AND file IS NULL",
                           {edit.text, edit.target}));
  // A backup increment carries rows past its position: moved there, the
  // edited message (its mentions with it) reaches the next one.
  NV_TRY_VOID(store::move_message_to_end(store, edit.target));
  return Received{Received::Edited{edit.target}};
}

expected<Received, StoreError> apply_delete(store::Store& store, std::string_view room,
                                            const records::MessageContent::Delete& del,
                                            std::string_view author, bool author_is_agent) {
  if (author_is_agent) return refuse("agents do not delete messages; an agent's deletion is refused");
  NV_TRY(std::string target_author, query_message_author(store, room, del.target));
  if (person_of(target_author) != person_of(author)) {
    return refuse(fmt::format("{} may not delete {}, which is {}'s", author, del.target, target_author));
  }
  const std::string& target = del.target;
  NV_TRY_VOID(store::delete_message_content(store, target));
  return Received{Received::Deleted{target}};
}

expected<Received, StoreError> apply_react(store::Store& store, std::string_view room,
                                           const records::MessageContent::React& react,
                                           std::string_view author, bool author_is_agent) {
  if (author_is_agent) return refuse("only a person reacts; an agent's reaction is refused");
  NV_TRY_VOID(query_message_author(store, room, react.target));
  const std::string person(person_of(author));
  NV_TRY(bool changed, store::put_reaction(store, react.target, person, react.emoji));
  // Reactions travel with their message's record: the moved message brings
  // the new one into the next backup increment.
  if (changed) NV_TRY_VOID(store::move_message_to_end(store, react.target));
  return Received{Received::Reacted{react.target, person, react.emoji}};
}

expected<Received, StoreError> apply_seen(store::Store& store, std::string_view room,
                                          const records::MessageContent::Seen& seen, std::string_view author,
                                          bool author_is_agent) {
  if (author_is_agent) return refuse("only a person sends seen; an agent's seen is refused");
  const std::string person(person_of(author));
  Connection& conn = store.connection();
  NV_TRY(auto before,
         conn.query_optional<std::string>("SELECT message_id FROM seen WHERE room = ?1 AND person = ?2",
                                          {room, person}, [](const Row& r) { return r.text(0); }));
  NV_TRY_VOID(
      conn.execute("INSERT INTO seen (room, person, message_id) VALUES (?1, ?2, ?3) "
                   "ON CONFLICT(room, person) DO UPDATE SET message_id = excluded.message_id",
                   {room, person, seen.target}));
  // The upsert keeps the row's place; moved past every other, a new read
  // position reaches the next backup increment.
  if (before && *before != seen.target) {
    NV_TRY_VOID(store::move_row_to_end(store, store::MovedRow::kReadPosition, room, person));
  }
  return Received{Received::Seen{person, seen.target}};
}

expected<Received, StoreError> apply_resume(store::Store& store, std::string_view room,
                                            const records::MessageContent::Resume& resume,
                                            std::string_view author, bool author_is_agent, std::int64_t at) {
  if (author_is_agent) return refuse("only a person sends resume; an agent's resume is refused");
  NV_TRY_VOID(add_resume(store, room, resume.id, at, author));
  return Received{Received::Resumed{resume.id}};
}

expected<Received, StoreError> apply_room(store::Store& store, std::string_view room,
                                          const records::MessageContent::Room& content,
                                          std::string_view author, bool author_is_agent,
                                          const RoomMemberQuestions& members, std::int64_t at,
                                          bool room_change_mark) {
  NV_TRY(std::optional<std::string> before, store::room_name(store, room));
  NV_TRY(std::optional<std::string> described, store::room_description(store, room));
  store::StoreRoomNames names(store);
  NV_TRY(records::RoomNameOutcome outcome,
         store::apply_room_content(names, room, content, author, author_is_agent, members.person_has_member,
                                   at, room_change_mark));
  if (outcome.kind == records::RoomNameOutcome::Kind::RolesStated) return Received{Received::RolesStated{}};
  // Rooms keep their rows in place (their order is the rooms' order): only a
  // full backup piece carries a new name or description.
  if (before != outcome.name || described != content.description) {
    NV_TRY_VOID(store::mark_changed_in_place(store));
  }
  return Received{Received::RoomNamed{std::move(outcome.name)}};
}

expected<Received, StoreError> apply_profile(store::Store& store, std::string_view room,
                                             const records::MessageContent::Profile& profile,
                                             bool author_is_agent, const RoomMemberQuestions& members) {
  if (author_is_agent) {
    return refuse("display names come only from a person's device; an agent's profile is refused");
  }
  NV_TRY(std::int64_t now, store::now_ms(store));
  NV_TRY(store::DisplayNameCounts counts,
         store::apply_display_name_record(store, room, profile.records, members.person_has_member, now));
  return Received{Received::Profiles{counts.stored, counts.refused}};
}

expected<Received, StoreError> apply_provider(store::Store& store, std::string_view room,
                                              const records::MessageContent::Provider& provider,
                                              std::string_view author, bool author_is_agent,
                                              const RoomMemberQuestions& members, std::int64_t at) {
  if (author_is_agent)
    return refuse("a provider comes from a person's device; an agent key's provider is refused");
  auto agent = proto::parse_identity(provider.agent);
  if (!agent || !agent->is_agent()) {
    return refuse(fmt::format("{} is not an agent key, so no provider can be stated for it", provider.agent));
  }
  if (agent->person() != person_of(author)) {
    return refuse(fmt::format("{}: may not state the provider of another person's agent key {}", author,
                              provider.agent));
  }
  if (!members.is_member(provider.agent)) {
    return refuse(fmt::format("{} is not a member of room {}, so its provider is not stated here",
                              provider.agent, room));
  }
  NV_TRY_VOID(store.connection().execute(
      "INSERT INTO agent_providers (room, identity, provider, model, outside, at) VALUES (?1, ?2, ?3, ?4, "
      "?5, ?6)\n"
      "         ON CONFLICT(room, identity) DO UPDATE SET provider = excluded.provider, model = "
      "excluded.model, "
      "outside = excluded.outside, at = excluded.at",
      {room, provider.agent, provider.provider, provider.model, provider.outside, at}));
  return Received{Received::Provider{provider.agent, provider.provider, provider.model, provider.outside}};
}

}  // namespace

unexpected<StoreError> refuse(std::string text) { return unexpected(StoreError::refused(std::move(text))); }

expected<std::string, StoreError> query_message_author(store::Store& store, std::string_view room,
                                                       std::string_view message_id) {
  NV_TRY(auto author,
         store.connection().query_optional<std::string>(
             "SELECT author FROM messages WHERE id = ?1 AND room = ?2 AND deleted = 0 AND needs_newer = 0",
             {message_id, room}, [](const Row& r) { return r.text(0); }));
  if (!author) return refuse(fmt::format("no post {} in room {} on this device", message_id, room));
  return std::move(*author);
}

expected<void, StoreError> check_agent_mentions(
    std::string_view room, const std::vector<records::Mention>& mentions,
    const std::function<std::optional<std::string>(std::string_view person, std::string_view agent_id)>&
        agent_member_of) {
  for (const records::Mention& mention : mentions) {
    const auto* agent = std::get_if<records::Mention::Agent>(&mention.value);
    if (agent == nullptr || agent_member_of(agent->person, agent->agent)) continue;
    return refuse(fmt::format("the post mentions {}'s agent {}, which is not a member of room {}",
                              agent->person, agent->agent, room));
  }
  return {};
}

expected<Received, StoreError> apply_room_message(store::Store& store, std::string_view room,
                                                  const records::MessageContent& content,
                                                  std::string_view author, bool author_is_agent,
                                                  const RoomMemberQuestions& members, std::int64_t at,
                                                  bool room_change_mark) {
  if (std::holds_alternative<records::MessageContent::Typing>(content.value)) {
    return Received{Received::Typing{std::string(author)}};
  }
  const auto* post = std::get_if<records::MessageContent::Post>(&content.value);
  if (post == nullptr || post->agent_review) NV_TRY_VOID(check_accepted_device(store, author));

  return std::visit(
      [&](const auto& c) -> expected<Received, StoreError> {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, records::MessageContent::Post>) {
          return apply_post(store, room, c, author, author_is_agent, members, at);
        } else if constexpr (std::is_same_v<C, records::MessageContent::Edit>) {
          return apply_edit(store, room, c, author, author_is_agent, members);
        } else if constexpr (std::is_same_v<C, records::MessageContent::Delete>) {
          return apply_delete(store, room, c, author, author_is_agent);
        } else if constexpr (std::is_same_v<C, records::MessageContent::React>) {
          return apply_react(store, room, c, author, author_is_agent);
        } else if constexpr (std::is_same_v<C, records::MessageContent::Seen>) {
          return apply_seen(store, room, c, author, author_is_agent);
        } else if constexpr (std::is_same_v<C, records::MessageContent::Typing>) {
          return Received{Received::Typing{std::string(author)}};
        } else if constexpr (std::is_same_v<C, records::MessageContent::Room>) {
          return apply_room(store, room, c, author, author_is_agent, members, at, room_change_mark);
        } else if constexpr (std::is_same_v<C, records::MessageContent::Resume>) {
          return apply_resume(store, room, c, author, author_is_agent, at);
        } else if constexpr (std::is_same_v<C, records::MessageContent::Profile>) {
          return apply_profile(store, room, c, author_is_agent, members);
        } else {
          static_assert(std::is_same_v<C, records::MessageContent::Provider>);
          return apply_provider(store, room, c, author, author_is_agent, members, at);
        }
      },
      content.value);
}

}  // namespace nolvane::core::rooms

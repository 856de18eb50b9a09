/*
 * Turns the people and agents behind messages and mentions into the names shown on screen. Agents
 * go through agent_name, which uses the synced record for an own agent and the owner's display
 * name for somebody else's; people go to person_display_name. author_name and mention_view hand a
 * failed read up to their caller, while sender_name ends it in a fixed text. The reader from
 * store_agent_records is the link between these functions and the stored agent records.
 */
#include "app/rows/names.h"

#include "core/agent/store_readers.h"
#include "proto/identity.h"

namespace nolvane::app::rows {
namespace {

using core::records::Mention;

// The record is consulted only when the owner is this person. Another person's agent gets "Bot "
// and its owner's name, so a failing record read cannot affect it. With no identity in `me`, every
// agent takes the "Bot " path.
expected<std::string, std::string> agent_name(const core::store::Store& s, std::string_view room,
                                              const std::optional<std::string>& me, std::string_view owner,
                                              std::string_view agent, const AgentRecordReader& records) {
  if (me && *me == owner) {
    std::optional<AgentNameRecord> record;
    if (records) {
      NV_TRY(record, records(agent));
    }
    // No reader, no record and a deleted record all end here, so the name of a deleted agent is no
    // longer shown.
    if (!record || record->deleted) return std::string("my agent");
    return agent_label_in_room(*record, room);
  }
  NV_TRY(PersonName shown, person_display_name(s, room, owner));
  return "Bot " + shown.name;
}

}  // namespace

AgentRecordReader store_agent_records(const core::store::Store& s) {
  // The lambda holds the store by reference, so a reader kept longer than the store would dangle.
  return [&s](std::string_view agent) -> expected<std::optional<AgentNameRecord>, std::string> {
    auto record = core::agent::read_agent_record(s, agent);
    if (!record) {
      // Only a store failure is passed on. Other kinds of error become an empty optional, which
      // agent_name shows as "my agent".
      if (record.error().kind == core::agent::AgentReadError::Kind::Store)
        return unexpected(record.error().text);
      return std::optional<AgentNameRecord>();
    }
    if (!*record) return std::optional<AgentNameRecord>();
    AgentNameRecord out{(*record)->name, (*record)->deleted, {}};
    for (const auto& [room, settings] : (*record)->rooms) out.labels.emplace(room, settings.label);
    return std::optional<AgentNameRecord>(std::move(out));
  };
}

std::string agent_label_in_room(const AgentNameRecord& record, std::string_view room) {
  auto found = record.labels.find(room);
  // A room without an entry, an entry without a label and an empty label all give the bare name,
  // so no separator is left dangling.
  if (found == record.labels.end() || !found->second || found->second->empty()) return record.name;
  return record.name + " · " + *found->second;
}

expected<std::optional<std::string>, std::string> agent_author_name(const core::store::Store& s,
                                                                    std::string_view room,
                                                                    const std::optional<std::string>& me,
                                                                    const Mention& party,
                                                                    const AgentRecordReader& records) {
  const auto* agent = std::get_if<Mention::Agent>(&party.value);
  if (!agent) return std::optional<std::string>();
  NV_TRY(std::string name, agent_name(s, room, me, agent->person, agent->agent, records));
  return std::optional<std::string>(std::move(name));
}

expected<PersonName, std::string> author_name(const core::store::Store& s, std::string_view room,
                                              const std::optional<std::string>& me, std::string_view author,
                                              const AgentRecordReader& records) {
  auto parsed = proto::parse_identity(author);
  if (parsed && parsed->is_agent()) {
    NV_TRY(std::string name, agent_name(s, room, me, parsed->person(), parsed->agent()->agent, records));
    return PersonName{std::move(name), std::nullopt};
  }
  // Reached for devices and for text that does not parse: "<person>/Bad Device!" still gets that
  // person's name.
  return person_display_name(s, room, proto::person_of(author));
}

std::string sender_name(const core::store::Store& s, std::string_view room,
                        const std::optional<std::string>& me, std::string_view identity,
                        const AgentRecordReader& records) {
  auto name = author_name(s, room, me, identity, records);
  return name ? std::move(name->name) : std::string("unknown person");
}

expected<MentionView, std::string> mention_view(const core::store::Store& s, std::string_view room,
                                                const std::optional<std::string>& me, std::uint64_t index,
                                                const Mention& party, const AgentRecordReader& records) {
  MentionView row;
  row.index = index;
  NV_TRY(std::optional<std::string> agent, agent_author_name(s, room, me, party, records));
  const std::string& person =
      std::visit([](const auto& p) -> const std::string& { return p.person; }, party.value);
  if (agent) {
    row.name = std::move(*agent);
  } else {
    NV_TRY(PersonName shown, person_display_name(s, room, person));
    row.name = std::move(shown.name);
    row.nickname = std::move(shown.nickname);
  }
  // For an agent `person` is its owner, so a mention of one's own agent counts as a mention of
  // oneself.
  row.me = me && *me == person;
  return row;
}

}  // namespace nolvane::app::rows

#include "relay/role_chain.h"

#include "base/encoding.h"
#include "crypto/ed25519.h"
#include "proto/texts.h"

namespace nolvane::relay {
namespace {

using ChainFail = std::unexpected<std::string>;

}  // namespace

std::expected<RoleRecordFacts, std::string> read_role_record(std::string_view text) {
  auto fields = proto::read_role_record(text);
  if (!fields) return ChainFail(std::move(fields.error()));
  RoleRecordFacts facts;
  facts.room = std::move(fields->room);
  facts.n = fields->n;
  facts.prev = std::move(fields->prev);
  facts.by = std::move(fields->by);
  facts.at = fields->at;
  if (auto* p = std::get_if<proto::PrivateRoles>(&fields->form)) {
    facts.is_private = true;
    facts.people = {std::move(p->people[0]), std::move(p->people[1])};
  } else {
    auto& o = std::get<proto::OrdinaryRoles>(fields->form);
    facts.owner = std::move(o.owner);
    facts.admins = std::move(o.admins);
    if (o.settings.agent_ceiling) facts.agent_ceiling = *o.settings.agent_ceiling;
    facts.no_agents = o.settings.no_agents.size();
  }
  return facts;
}

bool role_signature_verifies(BytesView account_key, std::string_view text, std::string_view sig_hex) {
  auto sig = hex_decode(sig_hex);
  if (!sig) return false;
  return crypto::ed25519_verify(account_key, proto::role_signature_text(text), *sig);
}

std::expected<void, std::string> check_next_record(const RoleRecordFacts& head, std::string_view head_hash,
                                                   const RoleRecordFacts& next) {
  if (next.room != head.room) return ChainFail("the role record is for another room");
  if (head.is_private || next.is_private)
    return ChainFail("a private chat holds only its opening role record");
  if (next.n != head.n + 1) return ChainFail("the role record's n does not follow the one before it");
  if (next.prev != head_hash) return ChainFail("the role record's prev is not the record before it");
  if (next.at < head.at) return ChainFail("the role record is dated before the record before it");
  if (next.by == head.owner) return {};
  for (const auto& admin : head.admins) {
    if (admin == next.by) {
      if (next.owner == head.owner && next.admins == head.admins) return {};
      return ChainFail("an admin may change the room's settings only");
    }
  }
  return ChainFail("the role record must be signed by the room's owner or an admin");
}

}  // namespace nolvane::relay

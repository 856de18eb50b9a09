/*
 * Turns the relay's JSON reply to a read into either an AwayAnswer or a PageAnswer.
 * parse_read_answer sends the request and hands the reply to read_answer_of, which settles a
 * refusal first, then the away form, then the page. The page reader fills one local PageAnswer
 * member by member and returns at the first fault, so the order of its steps decides which error
 * is reported. No state outlives a call.
 */
#include "core/net/read_answer.h"

#include <utility>

#include "base/encoding.h"
#include "base/json.h"
#include "core/net/answer.h"

namespace nolvane::core::net {
namespace {

// A missing member, a value that is not a text and a text that is no epoch all give none, not an
// error. The text "+7" gives 7, the JSON number 7 gives none.
std::optional<std::uint64_t> decimal_text(const json::Value* value) {
  const std::string* text = value ? value->if_string() : nullptr;
  if (text == nullptr) return std::nullopt;
  return answer_epoch(*text);
}

std::optional<Bytes> group_text(const json::Value* value) {
  const std::string* text = value ? value->if_string() : nullptr;
  if (text == nullptr) return std::nullopt;
  std::optional<Bytes> bytes = hex_decode(*text);
  // "" is refused here along with bad hex, so a group that is present has at least one byte;
  // "0A0b" gives the two bytes 0a 0b.
  if (!bytes || bytes->empty()) return std::nullopt;
  return bytes;
}

// The two places are required and fail the whole answer, missedFrom first. The epoch and group are
// extras: an unreadable one is dropped and the answer still stands.
expected<AwayAnswer, NetError> read_away(const json::Value& away) {
  AwayAnswer out;
  NV_TRY(out.missed_from, answer_whole_number(away, "missedFrom"));
  NV_TRY(out.kept_from, answer_whole_number(away, "keptFrom"));
  out.kept_from_epoch = decimal_text(answer_member(away, "keptFromEpoch"));
  out.kept_from_group = group_text(answer_member(away, "keptFromGroup"));
  return out;
}

// Absent or null: none. An array: its texts. Anything else: "{key} is not a list".
expected<std::optional<std::vector<std::string>>, NetError> optional_text_list(const json::Value& page,
                                                                               std::string_view key,
                                                                               TextList which) {
  // A null pointer means the key is absent; it has to be tested before is_null is called on it.
  const json::Value* value = answer_member(page, key);
  if (value == nullptr || value->is_null()) return std::optional<std::vector<std::string>>();
  const json::Array* list = value->if_array();
  if (list == nullptr)
    return unexpected_answer(std::string("a read answer's ") + std::string(key) + " is not a list");
  NV_TRY(std::vector<std::string> texts, read_text_list(*list, which));
  return std::optional<std::vector<std::string>>(std::move(texts));
}

// For lists where absent and empty mean the same. agentsReady calls optional_text_list directly,
// because there the difference is kept.
expected<std::vector<std::string>, NetError> text_list(const json::Value& page, std::string_view key,
                                                       TextList which) {
  NV_TRY(auto list, optional_text_list(page, key, which));
  return list ? std::move(*list) : std::vector<std::string>();
}

expected<std::optional<records::RoleHolders>, NetError> read_holders(const json::Value& page) {
  const json::Value* holders = answer_member(page, "holders");
  if (holders == nullptr || holders->is_null()) return std::optional<records::RoleHolders>();
  records::RoleHolders out;
  const json::Value* owner = answer_member(*holders, "owner");
  // An explicit null says there is no owner and is accepted; a missing key is a fault. Holders
  // that are not an object, such as 5, also end here, since no owner is found in them.
  if (owner == nullptr || (!owner->is_null() && owner->if_string() == nullptr)) {
    return unexpected_answer("a read answer's holders has no owner (an id or null)");
  }
  // For a null owner if_string gives no text, and out.owner stays unset.
  if (const std::string* id = owner->if_string()) out.owner = *id;
  const json::Value* admins = answer_member(*holders, "admins");
  if (admins == nullptr || admins->if_array() == nullptr)
    return unexpected_answer("a read answer's holders has no admins list");
  NV_TRY(out.admins, read_text_list(*admins->if_array(), TextList::HolderAdmins));
  return std::optional<records::RoleHolders>(std::move(out));
}

expected<PageAnswer, NetError> read_page(const json::Value& page, std::string_view room) {
  // The record is read only to refuse one that cannot be; the texts are kept.
  const RoleRecordCheck readable = [](std::string_view text) -> expected<void, std::string> {
    // The parsed record is dropped; only its error is passed on, for the entry and role chain
    // readers to report.
    auto parsed = records::RoleRecord::parse(text);
    if (!parsed) return unexpected(std::move(parsed.error()));
    return {};
  };
  PageAnswer out;
  const json::Value* entries = answer_member(page, "entries");
  if (entries == nullptr || entries->if_array() == nullptr)
    return unexpected_answer("a read answer has no entries");
  NV_TRY(out.entries, read_entries(*entries->if_array(), room, readable));
  NV_TRY(out.rejoins, text_list(page, "rejoins", TextList::Rejoins));
  // Read apart from text_list because its items are signed records, not plain texts. Absent or
  // null leaves the chain empty.
  if (const json::Value* chain = answer_member(page, "rolesChain"); chain != nullptr && !chain->is_null()) {
    if (chain->if_array() == nullptr) return unexpected_answer("a read answer's rolesChain is not a list");
    NV_TRY(out.roles_chain, read_roles_chain(*chain->if_array(), room, readable));
  }
  NV_TRY(out.removals, text_list(page, "removals", TextList::Removals));
  NV_TRY(out.stranded, text_list(page, "stranded", TextList::Stranded));
  NV_TRY(out.agents_ready, optional_text_list(page, "agentsReady", TextList::AgentsReady));
  NV_TRY(out.holders, read_holders(page));
  const json::Value* more = answer_member(page, "more");
  // Must be a real boolean: 0 and "false" are refused like a missing key, so the caller is never
  // left with a guessed end of the room.
  const std::optional<bool> flag = more ? more->if_bool() : std::nullopt;
  if (!flag) return unexpected_answer("a read answer has no more");
  out.more = *flag;
  return out;
}

}  // namespace

expected<ReadAnswer, NetError> read_answer_of(const Answer& answer, std::string_view room) {
  // Comes before any look at the payload, so an answer with both err and ok is a refusal.
  if (answer.err) return unexpected(NetError::refused(*answer.err));
  const json::Value& payload = answer.ok;
  // Asks for the key, not its value: {"away":null} takes this branch and fails on missedFrom
  // instead of being read as a page.
  if (const json::Value* away = answer_member(payload, "away")) {
    NV_TRY(AwayAnswer out, read_away(*away));
    return ReadAnswer(std::move(out));
  }
  NV_TRY(PageAnswer out, read_page(payload, room));
  return ReadAnswer(std::move(out));
}

expected<ReadAnswer, NetError> parse_read_answer(RelayClient& client, std::string_view room,
                                                 std::uint64_t from) {
  json::Value body;
  body.set("room", room);
  body.set("from", from);
  NV_TRY(Answer answer, client.request("read", std::move(body)));
  return read_answer_of(answer, room);
}

}  // namespace nolvane::core::net

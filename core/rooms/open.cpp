/*
 * Opens one entry received for a room: the MLS layer processes it, its sender is compared with
 * what the server said, and the outcome is stored. open_room_message loads the group and passes
 * application content to open_application and staged commits to open_key_change; a proposal on its
 * own is refused. Entries that fail a check end in refuse, while storage trouble returns as
 * another StoreError, and callers need that difference. An application message saves the group
 * before its content is checked, so a refusal must roll the transaction back. A key change is
 * saved after its checks have passed.
 */
#include "core/rooms/open.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "core/records/membership_rules.h"
#include "core/rooms/groups.h"
#include "core/store/messages.h"
#include "core/store/queries.h"
#include "core/store/roles.h"
#include "core/store/rooms.h"
#include "core/store/types.h"
#include "mls/codec.h"
#include "mls/group.h"
#include "mls/group_store.h"
#include "mls/messages.h"
#include "proto/identity.h"

namespace nolvane::core::rooms {

namespace {

using store::StoreError;

using proto::person_of;

bool contains(const std::vector<std::string>& list, std::string_view x) {
  return std::find(list.begin(), list.end(), x) != list.end();
}

const char* form_word(bool agent) { return agent ? "an agent" : "a person"; }

// ---- application messages ----

expected<Received, StoreError> open_application(store::Store& store, const EntryToOpen& entry,
                                                const mls::GroupState& group,
                                                const mls::ReceivedApplication& app) {
  // This name comes from the sender's leaf in the group, while entry.sender is what the server
  // claims. The full texts must be equal, so another device of the same person is refused too.
  const std::string identity = bytes_to_text(group.identity_of(app.sender));
  if (identity != entry.sender) {
    return refuse(fmt::format("sent by {}, but the server says {}", identity, entry.sender));
  }
  auto parsed_identity = proto::parse_identity(identity);
  if (!parsed_identity) return refuse(fmt::format("{} is not a device or agent identity", identity));
  // The entry carries its own agent flag, which is used further down for the author kind. An entry
  // marked as a person whose identity is an agent's stops here.
  if (parsed_identity->is_agent() != entry.sender_is_agent) {
    return refuse(fmt::format("the entry names {} but its key is {}", form_word(entry.sender_is_agent),
                              form_word(parsed_identity->is_agent())));
  }

  auto parsed = records::parse_message_content(BytesView(app.data));
  if (!parsed) return refuse(parsed.error().message());
  // Content from a newer format can't be shown yet, but dropping it would lose the message. A
  // placeholder row keeps its room, author and time.
  if (std::holds_alternative<records::ParsedContent::Newer>(parsed->value)) {
    // Checked before the insert, so an id that is already taken ends as a refusal and the stored
    // message stays as it is.
    NV_TRY(bool taken, query_message_exists(store, entry.received_id));
    if (taken) return refuse(fmt::format("a message with id {} is already here", entry.received_id));
    store::StoredMessage row;
    // The id the entry was received under is used, because this branch has no parsed content to
    // take one from.
    row.id = std::string(entry.received_id);
    row.room = std::string(entry.room);
    row.author = identity;
    row.author_kind = entry.sender_is_agent ? store::AuthorKind::Agent : store::AuthorKind::Person;
    row.sent_at = entry.at;
    row.needs_newer = true;
    row.delivery = store::Delivery::Sent;
    NV_TRY_VOID(insert_message(store, row));
    NV_TRY_VOID(stamp_arrival(store, row.id));
    // The id is moved out last, since the insert and the arrival stamp both read the row.
    return Received{Received::NeedsNewer{std::move(row.id)}};
  }
  const records::MessageContent& content = std::get<records::MessageContent>(parsed->value);
  // The comparison is made when the caller expects an id; without one, the content's own id is
  // accepted as it is.
  if (entry.expected_id && content.id() != *entry.expected_id) {
    return refuse(fmt::format("the message's id {} does not match the id it was received under ({})",
                              content.id(), *entry.expected_id));
  }
  // The questions are built from the group state after processing, the same state the sender's
  // identity was read from.
  return apply_room_message(store, entry.room, content, identity, entry.sender_is_agent,
                            member_questions(group), entry.at, entry.room_change_mark);
}

// ---- key changes ----

records::ProposalKind proposal_kind(mls::ProposalType type) {
  // A value without a case of its own leaves the switch just as kReserved does, and is reported as
  // Custom.
  switch (type) {
    case mls::ProposalType::kAdd:
      return records::ProposalKind::Add;
    case mls::ProposalType::kUpdate:
      return records::ProposalKind::Update;
    case mls::ProposalType::kRemove:
      return records::ProposalKind::Remove;
    case mls::ProposalType::kPsk:
      return records::ProposalKind::PreSharedKey;
    case mls::ProposalType::kReinit:
      return records::ProposalKind::Reinit;
    case mls::ProposalType::kExternalInit:
      return records::ProposalKind::ExternalInit;
    case mls::ProposalType::kGroupContextExtensions:
      return records::ProposalKind::GroupContextExtensions;
    case mls::ProposalType::kReserved:
      break;
  }
  return records::ProposalKind::Custom;
}

// What the membership rules read of the staged commit; identities of
// removed members come from the group before the change (empty for a
// blank leaf, which the leaver step refuses).
records::StagedCommitView commit_view(const mls::GroupState& group, const mls::StagedCommit& staged) {
  records::StagedCommitView view;
  for (const auto& committed : staged.proposals) {
    records::StagedProposal proposal;
    proposal.kind = proposal_kind(committed.kind());
    // Set for known kinds too, so a proposal reported as Custom still carries its number.
    proposal.custom_type = static_cast<std::uint16_t>(committed.kind());
    if (const auto* add = std::get_if<mls::Add>(&committed.proposal.body)) {
      proposal.identity = credential_text(add->key_package.leaf_node.credential);
    } else if (const auto* remove = std::get_if<mls::Remove>(&committed.proposal.body)) {
      if (group.tree.leaf(remove->removed) != nullptr)
        proposal.identity = bytes_to_text(group.identity_of(remove->removed));
    }
    view.proposals.push_back(std::move(proposal));
  }
  // A commit may come without an update path. The sender's leaf is then unchanged, and sender_leaf
  // stays empty.
  if (staged.path_leaf) {
    view.sender_leaf = records::StagedCommitView::NewLeaf{credential_text(staged.path_leaf->credential),
                                                          staged.path_leaf->signature_key};
  }
  return view;
}

// The people still in the room, in leaf order, each once.
expected<std::vector<std::string>, StoreError> persons_in_room(store::Store& store, std::string_view room,
                                                               const mls::GroupState& group) {
  std::vector<std::string> persons;
  for (const std::string& identity : group_identities(group)) {
    // Removal is looked up per identity, not per person: someone with one removed device and one
    // that remains still counts as being in the room.
    NV_TRY(bool removed, is_removed_from_room(store, room, identity));
    if (removed) continue;
    std::string person(person_of(identity));
    if (!contains(persons, person)) persons.push_back(std::move(person));
  }
  return persons;
}

// Who may remove whom: the role holders among the people in the room, and
// the removals the relay listed for the room.
expected<records::RemovalRights, StoreError> removal_rights(store::Store& store, std::string_view room,
                                                            const mls::GroupState& group,
                                                            const std::vector<std::string>& persons) {
  records::RemovalRights rights;
  NV_TRY(auto holders,
         current_role_holders(store, room, [&](std::string_view p) { return contains(persons, p); }));
  // Without known role holders, owner and admins stay empty, and the listed removals below are the
  // one source of rights left.
  if (holders) {
    rights.owner = holders->owner;
    rights.admins = holders->admins;
  }
  // These are the identities persons_in_room leaves out: still in the group, but marked as removed
  // from the room.
  for (const std::string& identity : group_identities(group)) {
    NV_TRY(bool listed, is_removed_from_room(store, room, identity));
    if (listed) rights.listed_removals.push_back(identity);
  }
  return rights;
}

// Checks run in a fixed order: sender, membership rules, vouching for newcomers, roles, removals.
// They all read `group`, the state before the commit, and nothing is written until the last one
// has passed, so a refusal from here leaves no part of the change behind.
expected<Received, StoreError> open_key_change(store::Store& store, const EntryToOpen& entry,
                                               const mls::GroupState& group, const mls::StagedCommit& staged,
                                               const VouchQuestion& is_vouched) {
  std::optional<records::KeyChangeSender> sender;
  // MLS also lets non-members send commits, for example someone joining from outside. Such a
  // sender has no leaf in the current tree to compare with.
  const bool outside = staged.sender.sender_type != mls::SenderType::kMember;
  if (!outside) {
    // A blank leaf leaves `sender` empty, the same as an outside sender; the membership check
    // below gets that case as well.
    if (const mls::LeafNode* leaf = group.tree.leaf(staged.sender.leaf_index)) {
      sender = records::KeyChangeSender{credential_text(leaf->credential), leaf->signature_key};
    }
  }
  if (sender) {
    if (sender->identity != entry.sender) {
      return refuse(fmt::format("sent by {}, but the server says {}", sender->identity, entry.sender));
    }
    if (proto::is_agent_identity(sender->identity))
      return refuse("an agent key does not change who is in a room");
  }
  const records::StagedCommitView view = commit_view(group, staged);
  if (auto checked = check_key_change_members(outside, sender, view); !checked)
    return refuse(checked.error());
  // Here and at the removal check `sender` is read without a test, so check_key_change_members has
  // to refuse a commit whose sender is empty. Don't move this above it.
  const std::string sender_person(person_of(sender->identity));

  std::vector<std::string> added;
  std::vector<std::string> unvouched;
  for (const auto& add : staged.proposals_of(mls::ProposalType::kAdd)) {
    const mls::KeyPackage& key_package = std::get<mls::Add>(add.body).key_package;
    Newcomer newcomer{credential_text(key_package.leaf_node.credential), key_package.leaf_node.signature_key,
                      mls::has_last_resort(key_package)};
    // Unvouched newcomers are collected, not refused at the first one, so the refusal can name
    // them all. The name is copied here because the next line moves it.
    if (!is_vouched(newcomer)) unvouched.push_back(newcomer.identity);
    added.push_back(std::move(newcomer.identity));
  }
  if (!unvouched.empty()) {
    return refuse(fmt::format("the key change adds {}, not vouched for by their account key",
                              fmt::join(unvouched, ", ")));
  }

  NV_TRY(std::vector<std::string> persons, persons_in_room(store, entry.room, group));
  // The result says whether the sender holds a role; a change the roles forbid has already
  // returned as a refusal.
  NV_TRY(bool holder, check_key_change_roles(store, entry.room, sender_person, added, persons));
  // True when a sender without a role adds a key for someone else. If p is a plain member, adding
  // p/phone gives false and adding q/phone gives true; with p as an admin both give false.
  const bool added_for_others = !holder && std::any_of(added.begin(), added.end(), [&](const std::string& a) {
    return person_of(a) != sender_person;
  });

  std::vector<std::string> removed;
  for (const auto& remove : staged.proposals_of(mls::ProposalType::kRemove)) {
    const mls::LeafIndex leaf = std::get<mls::Remove>(remove.body).removed;
    // The leaf must be occupied before its identity is read on the next line.
    if (group.tree.leaf(leaf) == nullptr)
      return refuse("the key change removes someone who is not in the room");
    removed.push_back(bytes_to_text(group.identity_of(leaf)));
  }
  NV_TRY(records::RemovalRights rights, removal_rights(store, entry.room, group, persons));
  if (auto checked = check_key_change_removals(*sender, view, rights); !checked)
    return refuse(checked.error());

  // Taken from the state before the commit, so that update_member_gens gets the member lists from
  // both sides of the change.
  const std::vector<std::string> before = group_identities(group);
  // Merging gives a new state and leaves `group` as it was; the stored group changes at the save
  // that follows.
  const mls::GroupState next = mls::merge_staged_commit(staged);
  NV_TRY_VOID(save_room_group(store, next, "apply key change"));
  NV_TRY_VOID(update_member_gens(store, entry.room, before, group_identities(next)));
  return Received{Received::KeyChange{std::move(added), std::move(removed), added_for_others}};
}

}  // namespace

expected<Received, StoreError> open_room_message(store::Store& store, const EntryToOpen& entry,
                                                 const VouchQuestion& is_vouched) {
  NV_TRY(Bytes group_id, query_room_group_id(store, entry.room));
  // A missing group is a store error, not a refusal: it says something about this store and
  // nothing about the entry.
  NV_TRY(mls::GroupState group, open_room_group_by_id(store, group_id));

  auto message = mls::decode<mls::MlsMessage>(entry.bytes, "MLSMessage");
  if (!message) return refuse("not an MLS message: " + message.error().text);

  mls::StoredPsks psks(store.mls().storage());
  // Runs before the wire format is looked at, so that the refusal for a wrong kind of message can
  // include the MLS layer's own text.
  auto processed = mls::process_message(group, *message, psks.lookup());
  const mls::WireFormat wire = message->wire_format();
  if (wire != mls::WireFormat::kPublicMessage && wire != mls::WireFormat::kPrivateMessage) {
    return refuse("not a room message: " +
                  (processed ? std::string("not a group message") : processed.error().text));
  }
  if (!processed) {
    // A storage failure says nothing about whether the entry is good, so it must not become a
    // refusal.
    if (processed.error().kind == mls::MlsErrorKind::kStorage) {
      return unexpected(StoreError::mls(processed.error().kind,
                                        "storage while reading a message: " + processed.error().text));
    }
    // The key lookup notes its failure on the side in `psks`, and the processing error need not be
    // of the storage kind then. Without this test, a failed read would look like an entry that
    // does not check out.
    if (psks.failure())
      return unexpected(
          StoreError::mls(psks.failure()->kind, "storage while reading a message: " + psks.failure()->text));
    return refuse("does not check out: " + processed.error().text);
  }

  if (const auto* app = std::get_if<mls::ReceivedApplication>(&processed->content)) {
    // The sender's ratchet moved on; a later refusal rolls this back with the rest.
    NV_TRY_VOID(save_room_group(store, processed->state, "save room"));
    return open_application(store, entry, processed->state, *app);
  }
  // Nothing is saved yet, unlike for an application message: open_key_change stores the merged
  // state itself.
  if (const auto* staged = std::get_if<mls::StagedCommit>(&processed->content)) {
    return open_key_change(store, entry, processed->state, *staged, is_vouched);
  }
  // The two other kinds of content were handled above, and std::get throws if this is not a
  // proposal. Even a valid proposal is refused, since members change here through commits alone;
  // the rest just builds its name for the text.
  const auto& proposal = std::get<mls::ReceivedProposal>(processed->content);
  const records::StagedProposal kind{proposal_kind(proposal.proposal.proposal_type()),
                                     static_cast<std::uint16_t>(proposal.proposal.proposal_type()),
                                     {}};
  return refuse(fmt::format("unexpected message in the room: {}{} proposal",
                            proposal.external() ? "external " : "", proposal_kind_name(kind)));
}

// Works from the bytes alone, without a store or a group. Bytes that have no readable epoch give a
// default EntryClass, not an error.
EntryClass classify_mls_entry(BytesView bytes) {
  auto epoch = mls::message_epoch(bytes);
  if (!epoch) return {};
  return EntryClass{true, *epoch};
}

expected<bool, StoreError> check_key_change_roles(store::Store& store, std::string_view room,
                                                  std::string_view sender_person,
                                                  const std::vector<std::string>& added,
                                                  const std::vector<std::string>& persons) {
  NV_TRY(auto roles, room_roles(store, room));
  if (!roles) return refuse("this room's roles are not known yet");
  // In a private chat the admins are the two people, so an added identity must belong to one of
  // them. The result is true without a look at the sender, which also keeps added_for_others
  // false.
  if (roles->is_private()) {
    for (const std::string& identity : added) {
      if (!contains(roles->admins, person_of(identity)))
        return refuse("a private chat holds only its two people");
    }
    return true;
  }

  auto in_room = [&](std::string_view person) { return contains(persons, person); };
  // Roles are counted among the people now in the room, so `persons` must come from the group
  // before the commit.
  NV_TRY(auto holders, current_role_holders(store, room, in_room));
  if (!holders) return refuse("this room's roles are not known yet");
  auto holds = [&](std::string_view person) {
    return (holders->owner && *holders->owner == person) || contains(holders->admins, person);
  };
  for (const std::string& identity : added) {
    auto parsed = proto::parse_identity(identity);
    // People's own devices are skipped here and judged by all_known below.
    if (!parsed || !parsed->is_agent()) continue;
    const std::string& person = parsed->person();
    // This holds for the owner and admins as senders too. Adding a new person's device and agent
    // in one commit is refused, because `persons` does not include the newcomer yet.
    if (!in_room(person)) return refuse("an agent key needs a person who is already a member of this room");
    // An entry in no_agents blocks that person's agents unless the person holds a role. What
    // counts is the agent's person, not the sender.
    if (!holds(person) && contains(roles->no_agents, person)) {
      return refuse("an agent key does not change who is in a room");
    }
  }
  // A commit that adds nobody counts as all known, so a plain member can still send one, for
  // example to renew keys.
  const bool all_known =
      added.empty() ||
      (!persons.empty() &&
       std::all_of(added.begin(), added.end(), [&](const std::string& a) { return in_room(person_of(a)); }));
  const bool holder = holds(sender_person);
  // With p and q in the room and neither holding a role, p may add q/phone and the result is
  // false; adding r/desk is refused, because r is new.
  if (!holder && !all_known) return refuse("only the room's owner or an admin may add a new person");
  return holder;
}

// No room is given to the lookup, so an id used in another room counts as taken as well.
expected<bool, StoreError> query_message_exists(const store::Store& store, std::string_view message_id) {
  return message_exists(store, message_id);
}

}  // namespace nolvane::core::rooms

// The encrypted database of one identity (the device, or an agent on it):
// opening it with its 32-byte key, its schema, and the store methods of
// identity, account key, people, rooms, search and kept files.
//
// A Store exists only as the result of Store::open and closes its connection
// when dropped. It holds no lock: its owner (the identity's relay client)
// lets one task at a time use it. Every method gives a StoreError on failure;
// methods that say "transaction" run one BEGIN IMMEDIATE transaction of their
// own, all others run inside the caller's transaction when there is one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/expected.h"
#include "base/json.h"
#include "core/records/message.h"
#include "core/records/role_record.h"
#include "core/store/kept_files.h"
#include "core/store/mls_port.h"
#include "core/store/store_error.h"
#include "core/store/types.h"

namespace nolvane::core::store {

class Connection;

// Asked once per member of a group being joined: whether the identity's
// account key vouches for `signature_key` as far as the caller knows. The
// caller notes pairs it has no answer for when `mark` is set.
using SeenPairCheck = std::function<bool(std::string_view identity, BytesView signature_key, bool mark)>;

inline constexpr std::int64_t kSchemaVersion = 51;
inline constexpr std::size_t kStoreKeySize = 32;
inline constexpr int kBusyTimeoutMs = 5000;
inline constexpr std::size_t kSearchLimit = 200;
// How long a replaced last-resort key package stays joinable: eight days.
inline constexpr std::int64_t kLastResortKeepMs = 691'200'000;

// The kept-files folder of a store file: "files" beside it, or "./files"
// when the path names no folder. Touches nothing on disk.
std::filesystem::path files_folder_of_store(const std::filesystem::path& store_path);

// A path as shown in messages: its bytes read as UTF-8, broken sequences
// replaced by U+FFFD.
std::string display_path(const std::filesystem::path& path);

// The twenty-digit comparison code of a person's account key: five groups of
// four digits joined by single spaces.
std::string account_key_code(std::string_view person, BytesView account_key);

class Store {
 public:
  // Opens an existing store (`must_exist`) or creates a new one where no
  // file is. Errors: NotFound, AlreadyExists, WrongKey, Db, Corrupt (written
  // by a newer app) or System. Every time the store reads comes from `clock`,
  // which must outlive the store.
  [[nodiscard]] static expected<Store, StoreError> open(const std::filesystem::path& path, BytesView key,
                                                        bool must_exist, const Clock& clock = default_clock());
  // As open, with the MLS layer's port made by `mls` (tests pass doubles).
  [[nodiscard]] static expected<Store, StoreError> open_with(const std::filesystem::path& path, BytesView key,
                                                             bool must_exist, const MlsPortFactory& mls,
                                                             const Clock& clock = default_clock());

  Store(Store&&) noexcept;
  Store& operator=(Store&&) noexcept;
  ~Store();

  const std::filesystem::path& path() const;
  const std::filesystem::path& kept_files_folder() const;
  // Creates the kept-files folder (and its parents) when it is missing.
  [[nodiscard]] expected<void, StoreError> make_kept_files_folder() const;

  // The one connection; other core modules run their statements on it.
  Connection& connection() const;
  MlsPort& mls() const;
  // The clock given at open.
  const Clock& clock() const;

  // ---- single-row queries of other subsystems ----
  [[nodiscard]] expected<std::string, StoreError> first_snapshot_line() const;
  [[nodiscard]] expected<std::string, StoreError> snapshot_line(std::int64_t n) const;
  [[nodiscard]] expected<bool, StoreError> message_exists(std::string_view id) const;
  [[nodiscard]] expected<bool, StoreError> message_file_exists(std::string_view message_id,
                                                               std::string_view file_ref) const;
  [[nodiscard]] expected<bool, StoreError> attachment_exists(std::string_view message_id,
                                                             std::string_view name) const;

  // ---- schema and snapshot helpers ----
  [[nodiscard]] expected<bool, StoreError> has_messages() const;
  // Room id to the largest rowid of `table` in that room. Only plain table
  // names are accepted (the name is written into the statement).
  [[nodiscard]] expected<std::map<std::string, std::int64_t>, StoreError> max_rowid_per_room(
      std::string_view table) const;
  // The person of the own identity, for taking a snapshot in.
  [[nodiscard]] expected<std::string, StoreError> require_identity_for_snapshot() const;

  // ---- search ----
  [[nodiscard]] expected<std::vector<SearchRow>, StoreError> search(std::string_view text,
                                                                    const SearchFilters& filters) const;

  // ---- own identity, account key, people ----
  [[nodiscard]] expected<std::optional<OwnIdentity>, StoreError> own_identity() const;
  // Makes the signature key, files it in the MLS storage and records the
  // identity (transaction). Gives the public signature key.
  [[nodiscard]] expected<Bytes, StoreError> set_identity(std::string_view identity);
  // The own identity and its signature key pair from the MLS storage.
  [[nodiscard]] expected<std::pair<std::string, crypto::Ed25519KeyPair>, StoreError> own_signer() const;
  [[nodiscard]] expected<Bytes, StoreError> sign_connect_challenge(BytesView nonce) const;

  [[nodiscard]] expected<Bytes, StoreError> account_key_pair() const;
  [[nodiscard]] expected<void, StoreError> require_account_key() const;
  [[nodiscard]] expected<std::optional<Bytes>, StoreError> account_public_key() const;
  [[nodiscard]] expected<Bytes, StoreError> make_account_key();
  [[nodiscard]] expected<void, StoreError> adopt_account_key(BytesView key_pair_json);
  // The account key's signature over "nolvane device vouch v1:" followed by
  // the device's signature key bytes.
  [[nodiscard]] expected<Bytes, StoreError> vouch_for_device(BytesView device_signature_key) const;

  // Seals and opens person data under the account key (see person_data.h);
  // both fail with the account_key_pair error before anything else.
  [[nodiscard]] expected<Bytes, StoreError> seal_person_data(const json::Value& data) const;
  [[nodiscard]] expected<json::Value, StoreError> open_person_data(BytesView sealed) const;

  [[nodiscard]] expected<void, StoreError> remember_person(std::string_view person, BytesView account_key,
                                                           const std::optional<std::string>& nickname);
  [[nodiscard]] expected<void, StoreError> remember_own_person(const std::optional<std::string>& nickname);
  [[nodiscard]] expected<std::optional<Bytes>, StoreError> person_account_key(std::string_view person) const;
  [[nodiscard]] expected<std::optional<std::string>, StoreError> person_nickname(std::string_view person) const;
  [[nodiscard]] expected<std::string, StoreError> own_key_code() const;

  // ---- start-over ----
  [[nodiscard]] expected<void, StoreError> check_start_over_allowed() const;
  [[nodiscard]] expected<bool, StoreError> start_over_pending() const;
  // A new account key and the pending mark, both or neither (transaction).
  [[nodiscard]] expected<Bytes, StoreError> start_over_with_account_key();
  [[nodiscard]] expected<void, StoreError> finish_start_over();

  // ---- rooms ----
  [[nodiscard]] expected<std::vector<std::string>, StoreError> room_ids() const;
  [[nodiscard]] expected<std::optional<std::string>, StoreError> room_name(std::string_view room) const;
  [[nodiscard]] expected<bool, StoreError> room_confirmed(std::string_view room) const;
  [[nodiscard]] expected<bool, StoreError> is_room_deleted(std::string_view room) const;
  [[nodiscard]] expected<bool, StoreError> has_left_room(std::string_view room) const;
  [[nodiscard]] expected<void, StoreError> mark_room_deleted(std::string_view room, std::int64_t at);
  [[nodiscard]] expected<void, StoreError> mark_room_left(std::string_view room, std::int64_t at);
  [[nodiscard]] expected<void, StoreError> unmark_room_left(std::string_view room);
  [[nodiscard]] expected<void, StoreError> set_room_removals(std::string_view room,
                                                             const std::vector<std::string>& identities);
  [[nodiscard]] expected<bool, StoreError> is_removed_from_room(std::string_view room,
                                                                std::string_view identity) const;
  // Makes the local side of a new private chat (transaction); gives the new
  // group's information for the relay.
  [[nodiscard]] expected<Bytes, StoreError> create_private_chat(std::string_view room, std::string_view own_person,
                                                                std::string_view other_person);
  // Forgets a room started here and never used (transaction); Refused when
  // it holds history.
  [[nodiscard]] expected<void, StoreError> drop_unopened_room(std::string_view room);
  [[nodiscard]] expected<std::vector<std::string>, StoreError> room_members(std::string_view room) const;
  [[nodiscard]] expected<bool, StoreError> is_room_member(std::string_view room, std::string_view identity) const;
  [[nodiscard]] expected<std::vector<RoomAgent>, StoreError> room_agents(std::string_view room) const;
  [[nodiscard]] expected<bool, StoreError> rejoin_state(std::string_view room) const;

  // ---- last-resort key packages ----
  // Makes a last-resort key package of the own identity, files its private
  // keys in the MLS storage and records it as current (transaction). Gives
  // the MLSMessage to publish.
  [[nodiscard]] expected<Bytes, StoreError> make_last_resort_key_package();
  // After the relay accepted `published` (exact bytes from the method
  // above): every other current package is replaced at `now`, and packages
  // replaced more than kLastResortKeepMs before `now` are deleted with their
  // private keys (transaction).
  [[nodiscard]] expected<void, StoreError> retire_last_resort_packages(BytesView published, std::int64_t now);

  // ---- room roles and member generations ----
  [[nodiscard]] expected<std::optional<RoomRoles>, StoreError> room_roles(std::string_view room) const;
  // Replaces the room's row; `at_seq` is the argument's, and without
  // `member_gen` the room's current counter is stored.
  [[nodiscard]] expected<void, StoreError> put_room_roles(std::string_view room, const RoomRoles& roles,
                                                          std::int64_t at_seq,
                                                          std::optional<std::int64_t> member_gen);
  // put_room_roles only when no row is stored or the stored place is lower.
  [[nodiscard]] expected<void, StoreError> put_room_roles_if_newer(std::string_view room, const RoomRoles& roles,
                                                                   std::int64_t at_seq,
                                                                   std::optional<std::int64_t> member_gen);
  [[nodiscard]] expected<std::vector<records::SignedRoleRecord>, StoreError> role_records(std::string_view room) const;
  // Stores a received record unless its number is already stored.
  [[nodiscard]] expected<void, StoreError> add_role_record(std::string_view room, const records::SignedRoleRecord& signed_record);
  [[nodiscard]] expected<std::optional<std::int64_t>, StoreError> member_gen(std::string_view room,
                                                                             std::string_view person) const;
  [[nodiscard]] expected<void, StoreError> set_member_gen(std::string_view room, std::string_view person,
                                                          std::int64_t gen);
  [[nodiscard]] expected<void, StoreError> add_member_gen_zero(std::string_view room, std::string_view person);
  // 0 when the room has no counter.
  [[nodiscard]] expected<std::int64_t, StoreError> room_member_gen_counter(std::string_view room) const;
  // After a membership change: newcomers without a row share the raised
  // counter, people who left lose their row.
  [[nodiscard]] expected<void, StoreError> update_member_gens(std::string_view room,
                                                              const std::vector<std::string>& before,
                                                              const std::vector<std::string>& after);
  // The stored owner and admins that `accept` takes and that were not
  // removed and added again since the roles were stored.
  [[nodiscard]] expected<std::optional<records::RoleHolders>, StoreError> current_role_holders(
      std::string_view room, const std::function<bool(std::string_view person)>& accept) const;

  // The people still in the room: the persons of its MLS group's members,
  // leaving out identities the relay reported removed, each once, sorted.
  [[nodiscard]] expected<std::vector<std::string>, StoreError> room_member_persons(std::string_view room) const;
  // current_role_holders among room_member_persons.
  [[nodiscard]] expected<std::optional<records::RoleHolders>, StoreError> room_role_holders(std::string_view room) const;
  // Signs a new record of this account; Refused when `by` is not this
  // device's person or the record breaks a rule.
  [[nodiscard]] expected<records::SignedRoleRecord, StoreError> sign_role_record(const records::RoleRecord& record) const;

  // ---- role chain checks (inside the caller's transaction) ----
  // True while an added device waits for its adder's statement of the chain.
  [[nodiscard]] expected<bool, StoreError> roles_await_confirmation(std::string_view room) const;
  [[nodiscard]] expected<bool, StoreError> room_roles_trusted(std::string_view room) const {
    return roles_await_confirmation(room);
  }
  // The adder's statement while awaiting confirmation, else role_good.
  [[nodiscard]] expected<std::optional<RoleChainHead>, StoreError> role_chain_state(std::string_view room) const;
  [[nodiscard]] expected<std::optional<RoleChainHead>, StoreError> role_good(std::string_view room) const;
  // Only a strictly newer record replaces the row.
  [[nodiscard]] expected<void, StoreError> put_role_good(std::string_view room, std::int64_t n, std::string_view hash,
                                                         std::int64_t member_gen);
  [[nodiscard]] expected<std::optional<std::int64_t>, StoreError> role_good_gen_for(std::string_view room,
                                                                                    std::int64_t n,
                                                                                    std::string_view hash) const;
  // Only the adder's statement is kept; an older head than the stored one is ignored.
  [[nodiscard]] expected<void, StoreError> put_role_confirm(std::string_view room, std::string_view sender,
                                                            std::int64_t n, std::string_view hash, std::int64_t at,
                                                            const std::optional<records::EffectiveIn>& effective,
                                                            const std::map<std::string, std::string>& keys);
  [[nodiscard]] expected<std::map<std::string, std::string>, StoreError> stated_fingerprints_of(
      std::string_view room) const;
  [[nodiscard]] expected<bool, StoreError> stated_keys_differ(std::string_view room) const;
  // The first failure stays until cleared.
  [[nodiscard]] expected<void, StoreError> note_role_failed(std::string_view room, std::int64_t n, std::int64_t at);
  [[nodiscard]] expected<void, StoreError> clear_role_failed(std::string_view room);
  [[nodiscard]] expected<void, StoreError> note_role_holders_failed(std::string_view room, std::int64_t at);
  [[nodiscard]] expected<std::optional<RoleChainFailure>, StoreError> room_role_failures(std::string_view room) const;
  // While a room is read: notes a dispute when the relay's holders disagree
  // with the newest record (the given text, else the stored one); when they
  // agree and the roles await confirmation, holders with a row go back to
  // generation 0 (own transaction).
  [[nodiscard]] expected<void, StoreError> refresh_member_gens(std::string_view room, const records::RoleHolders& holders,
                                                               const std::optional<std::string>& newest_record);
  [[nodiscard]] expected<ChainCheck, StoreError> check_role_chain(std::string_view room, std::int64_t now) const;
  // The newest record of the chain's good prefix at the current time.
  [[nodiscard]] expected<std::optional<records::HashedRoleRecord>, StoreError> verify_room_roles(std::string_view room) const;
  // Acts on check_role_chain: drops failing records, notes failures, and
  // moves role_good and room_roles forward on success.
  [[nodiscard]] expected<void, StoreError> settle_role_chain(std::string_view room, std::int64_t at_seq,
                                                             std::int64_t now);

  // ---- messages ----
  // The writers run inside the caller's transaction or savepoint and open
  // none: a message, its search row, files, mentions and arrival number are
  // one unit of the caller's work.
  // The row (no conflict clause: a stored id fails) and its search row.
  [[nodiscard]] expected<void, StoreError> insert_message(const StoredMessage& message);
  // An attachment's readable text, searchable when present.
  [[nodiscard]] expected<void, StoreError> add_attachment(std::string_view message_id, std::string_view room,
                                                          std::string_view author, std::int64_t sent_at,
                                                          std::string_view name,
                                                          const std::optional<std::string>& text);
  [[nodiscard]] expected<void, StoreError> add_message_file(std::string_view message_id,
                                                            const std::vector<records::FileIn>& files);
  [[nodiscard]] expected<void, StoreError> add_mention(std::string_view message_id,
                                                       const std::vector<records::Mention>& mentions);
  [[nodiscard]] expected<void, StoreError> delete_mentions(std::string_view message_id);
  // The next arrival number, given to the message (used up even when no row has the id).
  [[nodiscard]] expected<std::int64_t, StoreError> stamp_arrival(std::string_view message_id);
  [[nodiscard]] expected<void, StoreError> add_resume(std::string_view room, std::string_view id, std::int64_t at,
                                                      std::string_view author);
  // Readers. A message whose author is an unaccepted device reads with an
  // empty text, no first text and no mentions until the device is accepted.
  [[nodiscard]] expected<std::vector<StoredMessage>, StoreError> room_messages(std::string_view room) const;
  [[nodiscard]] expected<std::optional<StoredMessage>, StoreError> arrived_message(std::string_view id) const;
  [[nodiscard]] expected<std::optional<std::int64_t>, StoreError> last_arrived() const;
  [[nodiscard]] expected<std::vector<MentionRow>, StoreError> message_mentions(std::string_view message_id) const;
  [[nodiscard]] expected<std::vector<ReactionRow>, StoreError> message_reactions(std::string_view message_id) const;
  [[nodiscard]] expected<std::vector<MessageFile>, StoreError> message_files(std::string_view message_id) const;
  [[nodiscard]] expected<std::vector<ResumeRow>, StoreError> room_resumes(std::string_view room) const;
  [[nodiscard]] expected<bool, StoreError> is_mentioned(std::string_view message_id) const;
  [[nodiscard]] expected<bool, StoreError> has_waiting_post(std::int64_t now) const;
  // The person's name in the room, else the nickname.
  [[nodiscard]] expected<std::optional<std::string>, StoreError> profile_name_in_room_for_check(
      std::string_view room, std::string_view person) const;

  // ---- key changes and unaccepted devices ----
  // Records a new, not yet accepted account key of a person; the open change
  // of the same key stays as it is, one of another key is rewritten.
  [[nodiscard]] expected<void, StoreError> note_new_account_key(std::string_view person, BytesView old_key,
                                                                BytesView new_key, std::int64_t first_seen);
  // note_new_account_key in a transaction of its own.
  [[nodiscard]] expected<void, StoreError> record_key_change(std::string_view person, BytesView old_key,
                                                             BytesView new_key, std::int64_t first_seen);
  // A change accepted elsewhere; nothing when that key was already accepted.
  [[nodiscard]] expected<void, StoreError> add_accepted_key_change(std::string_view person, BytesView old_key,
                                                                   BytesView new_key, std::int64_t at,
                                                                   bool taken_back);
  // Pins `new_key`, marks the open change accepted and clears the person's
  // unaccepted devices (transaction). Refused when the open change holds
  // another key or none is open; accepting a still-pinned key again writes
  // nothing and succeeds.
  [[nodiscard]] expected<void, StoreError> accept_key_change(std::string_view person, BytesView new_key,
                                                             std::int64_t at);
  [[nodiscard]] expected<void, StoreError> take_back_key_change(std::string_view person, BytesView new_key,
                                                                std::int64_t at);
  [[nodiscard]] expected<std::vector<KeyChange>, StoreError> unaccepted_key_changes() const;
  // Accepted changes whose take-back is unfinished and whose key is still pinned.
  [[nodiscard]] expected<std::vector<KeyChange>, StoreError> accepted_key_changes() const;
  [[nodiscard]] expected<std::optional<KeyChange>, StoreError> key_change_to(BytesView new_key) const;
  [[nodiscard]] expected<std::vector<UnacceptedDeviceRow>, StoreError> unaccepted_devices() const;
  [[nodiscard]] expected<void, StoreError> note_unaccepted_device(std::string_view identity, std::string_view person,
                                                                  BytesView account_key);
  // 0 before the first check.
  [[nodiscard]] expected<std::int64_t, StoreError> key_reset_checked_at() const;
  [[nodiscard]] expected<void, StoreError> set_key_reset_checked_at(std::int64_t at);
  // Whether one of this device's key changes of the room waits in the outbox.
  [[nodiscard]] expected<bool, StoreError> has_pending_change(std::string_view room) const;

  // ---- joining from a Welcome ----
  // Joins `room` (or joins it again after must_rejoin or a removal) from
  // `welcome`, proven against `adding_change` (the key change the relay
  // placed just before `next_seq`) and against every member's vouch
  // (transaction). Gives the local ids of this device's own key changes of
  // the room that the relay never accepted and that were dropped.
  [[nodiscard]] expected<std::vector<std::string>, StoreError> join_room_from_welcome(
      std::string_view room, std::string_view name, BytesView welcome, std::int64_t next_seq,
      BytesView adding_change, const SeenPairCheck& check_seen_pair);
  // One welcomes row per newcomer of an accepted key change; nothing when
  // the Welcome or the list is absent. A damaged list is a failure.
  [[nodiscard]] expected<void, StoreError> insert_welcomes(std::string_view room, std::int64_t seq,
                                                           const std::optional<Bytes>& welcome,
                                                           const std::optional<std::string>& added);
  // A generation-1 row for the person when it has none.
  [[nodiscard]] expected<void, StoreError> add_member_gen(std::string_view room, std::string_view person);
  // The room's member generation raised to at least 1.
  [[nodiscard]] expected<void, StoreError> start_room_member_gen(std::string_view room);
  // The outbox row and its message marked failed with `reason` at `at`.
  [[nodiscard]] expected<void, StoreError> mark_outbox_failed(std::string_view local_id, std::string_view reason,
                                                              std::int64_t at);

  // ---- repairs ----
  // A repair replaces a room's MLS group by a new one bound, through an
  // external PSK, to the repair secret of one place of the room's log.
  struct StartedRepair {
    Bytes group_id;    // 16 random bytes
    Bytes group_info;  // MLSMessage with the ratchet tree, for the relay
    Bytes welcome;     // MLSMessage for the added devices
  };
  struct RepairSecretInfo {
    std::vector<std::string> members;  // the group's members before that key change
    std::optional<std::string> sender;  // who sent that key change
    bool operator==(const RepairSecretInfo&) const = default;
  };
  struct WaitingRepair {
    std::int64_t seq = 0;  // the repair entry's place
    std::int64_t at = 0;   // the place it continues from
    bool operator==(const WaitingRepair&) const = default;
  };
  struct RepairRecord {
    std::string room;
    std::int64_t seq = 0;
    std::int64_t at = 0;
    std::vector<std::string> left_out;
    std::string by_identity;
    std::int64_t at_ms = 0;
    bool operator==(const RepairRecord&) const = default;
  };
  // Starts this device's repair of `room` from place `at`, adding the
  // devices of `key_packages` (MLSMessages, in this order) to a new group;
  // the room stays on its old group until the repair is finished
  // (transaction). "a repair of {} is already started and not finished";
  // "no repair secret for {} at place {}: this device was not in the room
  // just before that key change"; "the repair of {} added nobody, so it has
  // no Welcome"; failed MLS steps as "{step}: {cause}".
  [[nodiscard]] expected<StartedRepair, StoreError> start_repair(std::string_view room, std::int64_t at,
                                                                 const std::vector<Bytes>& key_packages);
  // Forgets a started repair the relay refused, with its group when that is
  // still stored (transaction). "no repair of {} is started".
  [[nodiscard]] expected<void, StoreError> drop_pending_repair(std::string_view room);
  // Joins the repaired group of `room` from its Welcome once it matches the
  // waiting repair and every member passes `check_seen_pair` (transaction);
  // any failure leaves the waiting repair for another try. "room {} is not
  // waiting for a repair's Welcome"; "no repair secret for {} at place {}:
  // this device cannot join the repaired room"; "the Welcome is not bound to
  // the repair secret of room {} at place {}" (its maker need not have held
  // it); "the Welcome is not the repaired group of room {} that its entry
  // names"; "the repaired room has members not vouched for by their account
  // key: {}".
  [[nodiscard]] expected<void, StoreError> join_waiting_repair(std::string_view room, BytesView welcome,
                                                               const SeenPairCheck& check_seen_pair);
  // Takes this device's started repair over once the relay placed its entry
  // at `seq`; `from_seq` is the place it continues from and `by_identity`
  // this device's identity (transaction; nothing changes on failure).
  [[nodiscard]] expected<void, StoreError> finish_repair(std::string_view room, std::int64_t seq,
                                                         std::int64_t from_seq, std::string_view by_identity);
  // "no repair secret for {} at place {}: this device was not in the room
  // just before that key change"; "the saved members of room {} at place {}
  // are damaged: {}".
  [[nodiscard]] expected<RepairSecretInfo, StoreError> repair_secret_info(std::string_view room,
                                                                          std::int64_t seq) const;
  [[nodiscard]] expected<std::optional<WaitingRepair>, StoreError> waiting_repair(std::string_view room) const;
  // In ascending place order.
  [[nodiscard]] expected<std::vector<RepairRecord>, StoreError> room_repairs(std::string_view room) const;

  // ---- profiles, drafts, agent rows and local settings ----
  // Display-name records; which records are accepted is decided by the
  // caller. Both writers run inside the caller's transaction.
  // Keeps the record only when the stored one is older (same time: kept
  // as it is); true when it was written.
  [[nodiscard]] expected<bool, StoreError> put_profile(std::string_view room, std::string_view person,
                                                       std::string_view name, std::int64_t at,
                                                       std::string_view record, std::string_view sig);
  [[nodiscard]] expected<void, StoreError> add_profile_note(std::string_view room, std::string_view person,
                                                            std::string_view reason, std::int64_t at);
  // In the order written.
  [[nodiscard]] expected<std::vector<ProfileNote>, StoreError> profile_notes(std::string_view room) const;
  // As stored, by person; checking them again is the caller's.
  [[nodiscard]] expected<std::vector<ProfileRow>, StoreError> room_profile_rows(std::string_view room) const;
  [[nodiscard]] expected<std::optional<std::string>, StoreError> profile_name_in_room(std::string_view room,
                                                                                    std::string_view person) const;

  // Agent drafts. A link made here (`own`) is never replaced by one learned
  // from elsewhere; each link write also drops links older than
  // kDraftLinkKeepMs before its `at` (own deferred transaction).
  static constexpr std::int64_t kDraftLinkKeepMs = 604'800'000;
  // Absent: no link. Present with no post: claimed, not yet posted.
  [[nodiscard]] expected<std::optional<std::optional<std::string>>, StoreError> post_of_draft(
      std::string_view draft) const;
  // The post of a link made here; absent for no link, a foreign one, or no post yet.
  [[nodiscard]] expected<std::optional<std::string>, StoreError> own_post_of_draft(std::string_view draft) const;
  [[nodiscard]] expected<void, StoreError> claim_draft(std::string_view draft, bool own, std::int64_t at);
  [[nodiscard]] expected<void, StoreError> link_draft_to_post(std::string_view draft, std::string_view post, bool own,
                                                              std::int64_t at);
  [[nodiscard]] expected<void, StoreError> keep_draft(std::string_view draft, std::string_view post,
                                                      std::string_view body, bool edited, std::int64_t at);
  // Oldest first, by draft id among equal times.
  [[nodiscard]] expected<std::vector<KeptDraft>, StoreError> kept_drafts() const;
  [[nodiscard]] expected<void, StoreError> forget_kept_draft(std::string_view draft);

  // Agent rows of a room.
  // The writer is set_ready_agents.
  [[nodiscard]] expected<std::optional<ReadyAgents>, StoreError> ready_agents(std::string_view room) const;
  // Absent for a room the store does not hold, whatever agent_providers says.
  [[nodiscard]] expected<std::optional<AgentProviderRow>, StoreError> agent_provider_in_room(
      std::string_view room, std::string_view identity) const;

  // A value of this computer only, read as JSON; absent when never set.
  [[nodiscard]] expected<std::optional<json::Value>, StoreError> local_setting(std::string_view name) const;

  // ---- people and role holders ----
  // The own identity text alone, none before one is set.
  [[nodiscard]] expected<std::optional<std::string>, StoreError> own_identity_text() const;
  // Pins a person's account key on first sight and records the nickname the
  // relay reports. A different key, a different nickname, or a nickname held
  // by another person fails "...; not trusted". Opens no transaction: rows
  // written before a failure stay until the caller rolls back.
  [[nodiscard]] expected<void, StoreError> remember_person_key_rows(std::string_view person, BytesView account_key,
                                                                    const std::optional<std::string>& nickname,
                                                                    std::int64_t first_seen);

  // Of `persons`, the one that has held its place in the room longest: a
  // person with a member_gen row before one without, then the lower
  // generation, then the lower person id; none for an empty list.
  [[nodiscard]] expected<std::optional<std::string>, StoreError> member_gen_of_holder(
      std::string_view room, const std::vector<std::string>& persons) const;
  // The most senior member person other than `me`, preferring `candidates`.
  [[nodiscard]] expected<std::optional<std::string>, StoreError> role_holder_member_gens(
      std::string_view room, std::string_view me, const std::vector<std::string>& candidates) const;
  // Whom an owner's roles pass to when the owner `me` leaves for good; none
  // for a private chat or a room with nobody else.
  [[nodiscard]] expected<std::optional<std::string>, StoreError> room_role_holders_checked(std::string_view room,
                                                                                            std::string_view me) const;
  // Whether `by` still holds a role of `head` among the room's member persons,
  // leaving out people removed and added again since the good roles. Passes
  // for a room without a stored group.
  [[nodiscard]] expected<bool, StoreError> still_holds_role(std::string_view room, const records::RoleRecord& head,
                                                            std::string_view by) const;
  // Stores the records a read brought and settles the chain (transaction).
  [[nodiscard]] expected<void, StoreError> add_role_records(std::string_view room,
                                                            const std::vector<records::SignedRoleRecord>& records,
                                                            std::int64_t next_seq);
  // For a read that states no holders: a room awaiting confirmation whose
  // newest record is an ordinary room's notes a holder dispute (transaction).
  [[nodiscard]] expected<void, StoreError> recheck_role_chain(std::string_view room);
  // Compares the relay's holders with this device's count of them; notes or
  // clears the dispute. Nothing while the roles await confirmation or are
  // unknown (transaction).
  [[nodiscard]] expected<void, StoreError> check_role_holders(std::string_view room, const records::RoleHolders& holders);
  [[nodiscard]] expected<void, StoreError> set_ready_agents(std::string_view room,
                                                            const std::vector<std::string>& agents, std::int64_t at);
  // (room, fingerprint) of each room awaiting confirmation whose adder stated
  // a fingerprint for the person; unreadable statements are passed over.
  [[nodiscard]] expected<std::vector<std::pair<std::string, std::string>>, StoreError> stated_fingerprints(
      std::string_view person) const;
  // Notes the room's roles failed at the stated head (else at 0, now).
  [[nodiscard]] expected<void, StoreError> mark_roles_failed(std::string_view room);
  // What this device tells devices it just added: none without a verified
  // chain; Refused "this room's roles are not known yet" without roles.
  [[nodiscard]] expected<std::optional<VerifiedRoleHolders>, StoreError> verified_role_holders(
      std::string_view room) const;

  // ---- kept files ----
  // Records the file as kept at `at` and indexes the readable text of its
  // copy (read through `read_copy`). Problems of the copy itself only leave
  // a reason in keep_failed_reason.
  [[nodiscard]] expected<void, StoreError> mark_file_kept(std::string_view room, std::string_view file_ref,
                                                          std::int64_t at, const KeptCopyReader& read_copy);
  [[nodiscard]] expected<void, StoreError> drop_kept_file(std::string_view room, std::string_view file_ref);
  [[nodiscard]] expected<void, StoreError> mark_file_gone(std::string_view room, std::string_view file_ref);
  [[nodiscard]] expected<KeepState, StoreError> file_keep_state(std::string_view room,
                                                                std::string_view file_ref) const;
  [[nodiscard]] expected<std::vector<MessageFileState>, StoreError> all_message_files() const;
  [[nodiscard]] expected<std::optional<KeepFailure>, StoreError> file_keep_failure(std::string_view room,
                                                                                    std::string_view file_ref) const;
  [[nodiscard]] expected<void, StoreError> note_file_keep_failure(std::string_view room, std::string_view file_ref,
                                                                  std::string_view reason, std::int64_t next_at,
                                                                  std::uint32_t count);
  [[nodiscard]] expected<void, StoreError> ask_for_file(std::string_view room, std::string_view file_ref,
                                                        std::int64_t at);
  [[nodiscard]] expected<void, StoreError> clear_file_ask(std::string_view room, std::string_view file_ref);
  [[nodiscard]] expected<std::vector<std::pair<std::string, std::string>>, StoreError> file_asks() const;
  [[nodiscard]] expected<std::optional<std::int64_t>, StoreError> file_asked_at(std::string_view room,
                                                                                 std::string_view file_ref) const;

 private:
  struct Impl;
  explicit Store(std::unique_ptr<Impl> impl);
  [[nodiscard]] expected<void, StoreError> migrate();
  [[nodiscard]] expected<void, StoreError> record_person(std::string_view person, BytesView account_key,
                                                         const std::optional<std::string>& nickname,
                                                         std::int64_t now);
  [[nodiscard]] expected<void, StoreError> adopt_history_account_key(BytesView key_pair_json);

  std::unique_ptr<Impl> impl_;
};

}  // namespace nolvane::core::store

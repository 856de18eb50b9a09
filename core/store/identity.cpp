// Own identity, account key, people, key codes and start-over records.
#include "core/store/identity.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/json.h"
#include "core/store/account_key.h"
#include "core/store/db.h"
#include "core/store/helpers.h"
#include "core/store/people.h"
#include "core/store/person_data.h"
#include "core/store/store.h"
#include "core/store/store_impl.h"
#include "crypto/hash.h"
#include "proto/identity.h"
#include "proto/texts.h"

namespace nolvane::core::store {

// Both the person and the key go into the hash, so the same key under another person's name gives
// another code. The result depends on nothing else, which lets two sides work it out separately
// and compare.
std::string account_key_code(std::string_view person, BytesView account_key) {
  const Bytes digest =
      crypto::sha256(concat(to_bytes("nolvane key code v1:"), to_bytes(person), to_bytes(":"), account_key));
  // The first 66 bits, big-endian: below 2^66, so at most twenty digits.
  std::uint64_t high = 0;
  // Each round pushes the earlier bytes up by eight bits, so digest[0] ends up as the top byte.
  // Eight rounds fill the 64 bits exactly and none are lost.
  for (int i = 0; i < 8; ++i) high = (high << 8) | digest[static_cast<std::size_t>(i)];
  __extension__ using u128 = unsigned __int128;
  // Bits 65 and 66 are the top two bits of digest[8]; shifting by two makes room for them and
  // needs a type wider than 64 bits. With high = 1 and digest[8] = 0xC0 this gives 4 | 3 = 7.
  u128 value = (static_cast<u128>(high) << 2) | (digest[8] >> 6);
  std::string digits(20, '0');
  // Digits are filled from the right, and the loop stops once the value runs out. The untouched
  // places keep their '0', so a value of 7 becomes "0000 0000 0000 0000 0007" and the length stays
  // fixed.
  for (int i = 19; i >= 0 && value != 0; --i) {
    digits[static_cast<std::size_t>(i)] = static_cast<char>('0' + static_cast<int>(value % 10));
    value /= 10;
  }
  std::string out;
  for (int g = 0; g < 5; ++g) {
    if (g) out += ' ';
    out += digits.substr(static_cast<std::size_t>(g * 4), 4);
  }
  return out;
}

// ---- own identity ----

expected<std::optional<OwnIdentity>, StoreError> own_identity(const Store& store) {
  // No row is a normal answer here, given as an empty optional. Callers that need an identity turn
  // it into their own error.
  return store.connection().query_optional<OwnIdentity>(
      "SELECT identity, signature_key FROM own_identity WHERE id = 1", {},
      [](const Row& r) -> expected<OwnIdentity, StoreError> {
        OwnIdentity o;
        NV_TRY(o.identity, r.text(0));
        NV_TRY(o.signature_key, r.bytes(1));
        return o;
      });
}

// An identity is set once: a second call is refused before a key is generated, even when the text
// is the same.
expected<Bytes, StoreError> set_identity(Store& store, std::string_view identity) {
  NV_TRY(auto existing, own_identity(store));
  if (existing) return unexpected(StoreError::invalid("this store already has an identity"));
  auto pair = crypto::ed25519_generate();
  if (!pair) return unexpected(StoreError::system("signature key: the system's random source failed"));

  Connection& conn = store.connection();
  // The signature key, the identity row and the person's row belong together, so an error return
  // below leaves before the commit. own_signer relies on this: it treats an identity without its
  // key as corruption.
  NV_TRY(Transaction tx, Transaction::begin(conn));
  if (auto stored = store.mls().store_signature_key(*pair); !stored) {
    return unexpected(StoreError::from_mls("store signature key", stored.error()));
  }
  NV_TRY_VOID(conn.execute("INSERT INTO own_identity (id, identity, signature_key) VALUES (1, ?1, ?2)",
                           {identity, pair->public_key}));
  // The account key may be older than the identity, and the person's row can only be written once
  // the person is known. For a key adopted after the identity, adopt_history_account_key writes
  // that row instead.
  NV_TRY(auto account, account_public_key(store));
  if (account) {
    NV_TRY(std::int64_t now, now_ms(store));
    NV_TRY_VOID(record_person(store, std::string(proto::person_of(identity)), *account, std::nullopt, now));
  }
  NV_TRY_VOID(transaction_commit(tx));
  return pair->public_key;
}

// Three failures are kept apart: no identity yet is an invalid call, a failed MLS read keeps its
// own kind, and an identity whose key is absent counts as corrupt, because set_identity writes
// both.
expected<std::pair<std::string, crypto::Ed25519KeyPair>, StoreError> own_signer(const Store& store) {
  NV_TRY(auto own, own_identity(store));
  if (!own) return unexpected(StoreError::invalid("this store has no identity yet"));
  auto pair = store.mls().load_signature_key(own->signature_key);
  if (!pair) return unexpected(StoreError::mls(pair.error().kind, pair.error().text));
  if (!*pair) return unexpected(StoreError::corrupt("the signature key is missing from the store"));
  // `pair` is an optional inside an expected, hence the double dereference. Both parts are moved
  // out, so neither local may be used after this.
  return std::pair<std::string, crypto::Ed25519KeyPair>(std::move(own->identity), std::move(**pair));
}

// The signature is made with this device's signature key, not with the account key. The text
// covers the own identity as well as the nonce, so it is tied to who is connecting.
expected<Bytes, StoreError> sign_connect_challenge(const Store& store, BytesView nonce) {
  NV_TRY(auto signer, own_signer(store));
  auto text = proto::connect_challenge_text(signer.first, nonce);
  if (!text) return unexpected(StoreError::invalid(text.error()));
  auto sig = crypto::ed25519_sign(signer.second.seed, *text);
  if (!sig)
    return unexpected(StoreError::internal(
        fmt::format("the connect challenge could not be signed: {}", crypto::error_text(sig.error()))));
  return std::move(*sig);
}

// ---- account key ----

expected<crypto::SecretBytes, StoreError> account_key_pair(const Store& store) {
  // This reads the private half, so the bytes move straight into SecretBytes. A missing row is an
  // error here, while account_public_key reports it as an empty optional.
  NV_TRY(auto pair, store.connection().query_optional<Bytes>("SELECT key_pair FROM account_key WHERE id = 1",
                                                             {}, [](const Row& r) { return r.bytes(0); }));
  if (!pair) return unexpected(StoreError::invalid("this store has no account key"));
  return crypto::SecretBytes(std::move(*pair));
}

// Loads the pair only to see whether that works and drops it again, so the caller gets the same
// error account_key_pair would give.
expected<void, StoreError> require_account_key(const Store& store) {
  NV_TRY_VOID(account_key_pair(store));
  return {};
}

// Selects the public column alone, so a mere check for an account key does not load the private
// half.
expected<std::optional<Bytes>, StoreError> account_public_key(const Store& store) {
  return store.connection().query_optional<Bytes>("SELECT public FROM account_key WHERE id = 1", {},
                                                  [](const Row& r) { return r.bytes(0); });
}

// Storing goes through adopt_account_key, which brings its refusal of an existing key and its
// writing of the person's row. When it refuses, the fresh pair is simply dropped.
expected<Bytes, StoreError> make_account_key(Store& store) {
  auto pair = crypto::ed25519_generate();
  if (!pair)
    return unexpected(StoreError::system("the system's random source failed: no account key was made"));
  // The written form contains the private seed, as parse_account_key gets it back from these
  // bytes, so it is held in SecretBytes too.
  const crypto::SecretBytes stored = write_account_key(*pair);
  NV_TRY_VOID(adopt_account_key(store, stored.view()));
  return pair->public_key;
}

// Stricter than adopt_history_account_key: any account key already present is refused, even an
// equal one. Adopting the same pair twice fails the second time here but passes there.
expected<void, StoreError> adopt_account_key(Store& store, BytesView key_pair_json) {
  NV_TRY(auto existing, account_public_key(store));
  if (existing) return unexpected(StoreError::invalid("this store already has an account key"));
  return adopt_history_account_key(store, key_pair_json);
}

expected<void, StoreError> adopt_history_account_key(Store& store, BytesView key_pair_json) {
  // Parsing comes first, so damaged input is refused before the store is read or changed.
  auto pair = parse_account_key(crypto::SecretBytes(key_pair_json));
  if (!pair) return unexpected(StoreError::invalid(pair.error()));
  NV_TRY(auto existing, account_public_key(store));
  // Comparing the public halves is enough to tell the keys apart. With no stored key the pair is
  // inserted, with an equal one the insert is skipped, and with a different one nothing is
  // written.
  if (existing && *existing != pair->public_key) {
    return unexpected(StoreError::invalid("this history belongs to another account key"));
  }
  if (!existing) {
    NV_TRY_VOID(
        store.connection().execute("INSERT INTO account_key (id, key_pair, public) VALUES (1, ?1, ?2)",
                                   {key_pair_json, pair->public_key}));
  }
  // This also runs when the key was already stored, so a repeated call still records the person.
  // An identity without a '/' gets no row, and with no identity yet the row is left to
  // set_identity.
  NV_TRY(auto own, own_identity_text(store));
  if (own && own->find('/') != std::string::npos) {
    NV_TRY(std::int64_t now, now_ms(store));
    NV_TRY_VOID(remember_person_key_rows(store, std::string(proto::person_of(*own)), pair->public_key,
                                         std::nullopt, now));
  }
  return {};
}

expected<Bytes, StoreError> vouch_for_device(const Store& store, BytesView device_signature_key) {
  NV_TRY(crypto::SecretBytes stored, account_key_pair(store));
  auto pair = parse_account_key(stored);
  // Both inserts into account_key in this file come after a successful parse. A pair that no
  // longer parses therefore points at the stored data, not at the caller, and is reported as
  // corrupt.
  if (!pair)
    return unexpected(
        StoreError::corrupt(fmt::format("the stored account key is damaged: {}", pair.error())));
  auto sig = crypto::ed25519_sign(pair->seed, device_vouch_text(device_signature_key));
  if (!sig)
    return unexpected(StoreError::internal(
        fmt::format("the device vouch could not be signed: {}", crypto::error_text(sig.error()))));
  return std::move(*sig);
}

expected<Bytes, StoreError> vouch_for_agent(const Store& store, std::string_view agent_identity,
                                            BytesView agent_signature_key) {
  // A device vouch must never come out of here under an agent's name.
  auto parsed = proto::parse_identity(agent_identity);
  if (!parsed) return unexpected(StoreError::invalid(parsed.error()));
  // A device identity parses without error as well, so a successful parse alone is not enough to
  // go on.
  if (!parsed->is_agent()) {
    return unexpected(
        StoreError::invalid(fmt::format("{} is a device, not an agent identity", agent_identity)));
  }
  NV_TRY(crypto::SecretBytes stored, account_key_pair(store));
  auto pair = parse_account_key(stored);
  if (!pair)
    return unexpected(
        StoreError::corrupt(fmt::format("the stored account key is damaged: {}", pair.error())));
  // Unlike the device text, which takes the key alone, this one also takes the identity, so the
  // signature holds for this name and key together.
  auto sig = crypto::ed25519_sign(pair->seed, proto::agent_vouch_text(agent_identity, agent_signature_key));
  if (!sig)
    return unexpected(StoreError::internal(
        fmt::format("the agent vouch could not be signed: {}", crypto::error_text(sig.error()))));
  return std::move(*sig);
}

expected<Bytes, StoreError> seal_person_data(const Store& store, const json::Value& data) {
  NV_TRY(crypto::SecretBytes pair, account_key_pair(store));
  // The key pair as first argument selects the overload that does the sealing; this is not a call
  // to itself.
  auto sealed = store::seal_person_data(pair, data);
  if (!sealed) return unexpected(std::move(sealed.error()));
  return std::move(*sealed);
}

expected<OpenedPersonData, StoreError> open_person_data(const Store& store, BytesView sealed) {
  NV_TRY(crypto::SecretBytes pair, account_key_pair(store));
  // As in sealing, the key pair selects the other overload. Its error goes to the caller
  // unchanged.
  auto data = store::open_person_data(pair, sealed);
  if (!data) return unexpected(std::move(data.error()));
  return std::move(*data);
}

// ---- people ----

expected<void, StoreError> record_person(Store& store, std::string_view person, BytesView account_key,
                                         const std::optional<std::string>& nickname, std::int64_t now) {
  // Opens no transaction or savepoint and uses the caller's time. A caller that needs this undone
  // together with other writes must hold a transaction, as set_identity does.
  return remember_person_key_rows(store, person, account_key, nickname, now);
}

expected<void, StoreError> remember_person(Store& store, std::string_view person, BytesView account_key,
                                           const std::optional<std::string>& nickname) {
  NV_TRY(std::int64_t now, now_ms(store));
  // All or nothing: a refused nickname must not leave a freshly pinned key
  // behind, which would then vouch for the person on its own.
  Connection& conn = store.connection();
  // SQLite does not allow a BEGIN inside a transaction, so the same write needs two forms: its own
  // transaction when none is open, otherwise a savepoint.
  if (!conn.in_transaction()) {
    NV_TRY(Transaction tx, Transaction::begin(conn));
    NV_TRY_VOID(remember_person_key_rows(store, person, account_key, nickname, now));
    return transaction_commit(tx);
  }
  // The savepoint limits an undo to this step and leaves the caller's earlier writes alone.
  // Committing it makes nothing lasting until the outer transaction commits.
  NV_TRY(Savepoint step, Savepoint::begin(conn, "remember_person"));
  NV_TRY_VOID(remember_person_key_rows(store, person, account_key, nickname, now));
  return step.commit();
}

// Needs both an identity and an account key, as the row joins the person from the one with the
// public half of the other.
expected<void, StoreError> remember_own_person(Store& store, const std::optional<std::string>& nickname) {
  NV_TRY(auto own, own_identity(store));
  if (!own) return unexpected(StoreError::invalid("this store has no identity yet"));
  NV_TRY(auto account, account_public_key(store));
  if (!account) return unexpected(StoreError::invalid("this store has no account key"));
  NV_TRY(std::int64_t now, now_ms(store));
  return record_person(store, std::string(proto::person_of(own->identity)), *account, nickname, now);
}

expected<std::optional<Bytes>, StoreError> person_account_key(const Store& store, std::string_view person) {
  return store.connection().query_optional<Bytes>("SELECT account_key FROM person_keys WHERE person = ?1",
                                                  {person}, [](const Row& r) { return r.bytes(0); });
}

expected<std::map<std::string, std::string, std::less<>>, StoreError> person_nicknames(
    const Store& store, const std::vector<std::string>& persons) {
  std::map<std::string, std::string, std::less<>> out;
  // The names travel as one JSON array in a single parameter, so the statement is the same for a
  // list of any length. An empty list gives an empty map, and a person without a nickname is left
  // out of it.
  NV_TRY_VOID(store.connection().for_each_row(
      "SELECT person, nickname FROM person_keys WHERE nickname IS NOT NULL AND person IN (SELECT value FROM "
      "json_each(?1))",
      {json_text_list(persons)}, [&](const Row& r) -> expected<bool, StoreError> {
        NV_TRY(std::string person, r.text(0));
        NV_TRY(std::string nickname, r.text(1));
        out.insert_or_assign(std::move(person), std::move(nickname));
        return true;
      }));
  return out;
}

expected<std::optional<std::string>, StoreError> person_nickname(const Store& store,
                                                                 std::string_view person) {
  // The outer optional says whether the person has a row, the inner one whether its nickname is
  // set. Both cases come out as "no nickname".
  NV_TRY(auto row, store.connection().query_optional<std::optional<std::string>>(
                       "SELECT nickname FROM person_keys WHERE person = ?1", {person},
                       [](const Row& r) { return r.opt_text(0); }));
  if (!row) return std::optional<std::string>{};
  return std::move(*row);
}

expected<std::string, StoreError> own_key_code(const Store& store) {
  NV_TRY(auto own, own_identity(store));
  if (!own)
    return unexpected(StoreError::invalid("this store has no identity yet; there is no key code to show"));
  NV_TRY(auto account, account_public_key(store));
  if (!account)
    return unexpected(StoreError::invalid("this store has no account key; there is no key code to show"));
  // Only the person part of the identity is used, so identities that share the person and the
  // account key show the same code.
  return account_key_code(std::string(proto::person_of(own->identity)), *account);
}

// ---- start-over ----

expected<bool, StoreError> start_over_pending(const Store& store) {
  return store.connection().query_one<bool>("SELECT EXISTS(SELECT 1 FROM start_over WHERE id = 1)", {},
                                            read_flag);
}

expected<void, StoreError> check_start_over_allowed(const Store& store, std::string_view person) {
  NV_TRY(bool pending, start_over_pending(store));
  // This must come before the other checks: a pending start-over has already stored an account
  // key, and they would refuse to let it continue.
  if (pending) return {};
  NV_TRY(auto own, own_identity(store));
  NV_TRY(auto account, account_public_key(store));
  NV_TRY(bool has_room,
         store.connection().query_one<bool>("SELECT EXISTS(SELECT 1 FROM rooms)", {}, read_flag));
  NV_TRY(bool has_message,
         store.connection().query_one<bool>("SELECT EXISTS(SELECT 1 FROM messages)", {}, read_flag));
  // This branch returns either way, so the checks after it deal only with a store without an
  // identity. An identity of the right person passes with no key, room or message; a single room
  // is enough for a refusal.
  if (own) {
    // A failed link or restore leaves the identity it stored and nothing
    // else; the person waiting must still be able to start over with it.
    if (proto::person_of(own->identity) == person && !account && !has_room && !has_message) return {};
    return unexpected(
        StoreError::refused("this store is not empty; finish the restore or start with an empty store"));
  }
  // No start-over is pending at this point, so a key found here does not come from one still under
  // way.
  if (account)
    return unexpected(StoreError::refused("this store already has an account key; it cannot start over"));
  if (has_room || has_message) {
    return unexpected(
        StoreError::refused("this store holds a room; finish the restore or start with an empty store"));
  }
  return {};
}

// Does not use make_account_key, because the key has to be committed together with the pending
// mark. Only an existing key is refused here; the wider conditions are in
// check_start_over_allowed.
expected<Bytes, StoreError> start_over_with_account_key(Store& store) {
  NV_TRY(auto existing, account_public_key(store));
  if (existing)
    return unexpected(
        StoreError::invalid("this store already has an account key; a start-over cannot replace it"));
  auto made = crypto::ed25519_generate();
  if (!made)
    return unexpected(StoreError::system("the system's random source failed: no account key was made"));
  const crypto::SecretBytes stored = write_account_key(*made);
  // Reading the written form back shows that it parses before it is stored. The bytes were made a
  // line earlier, so a failure is internal and not the caller's mistake.
  auto pair = parse_account_key(stored);
  if (!pair) return unexpected(StoreError::internal(pair.error()));
  NV_TRY(std::int64_t now, now_ms(store));

  Connection& conn = store.connection();
  NV_TRY(Transaction tx, Transaction::begin(conn));
  NV_TRY_VOID(conn.execute("INSERT INTO account_key (id, key_pair, public) VALUES (1, ?1, ?2)",
                           {stored.view(), pair->public_key}));
  // Without this mark beside the key, an interrupted start-over could not go on:
  // check_start_over_allowed would find an account key and refuse.
  NV_TRY_VOID(conn.execute("INSERT INTO start_over (id, at) VALUES (1, ?1)", {now}));
  NV_TRY_VOID(transaction_commit(tx));
  return pair->public_key;
}

// Only the mark goes; the new key stays, so check_start_over_allowed refuses from then on.
// Deleting a mark that is not there is no error, so a second call does nothing.
expected<void, StoreError> finish_start_over(Store& store) {
  NV_TRY_VOID(store.connection().execute("DELETE FROM start_over WHERE id = 1"));
  return {};
}

}  // namespace nolvane::core::store

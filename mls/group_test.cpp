// Groups in one process: three members through create, Welcome joins,
// messages both ways, a removal, the exporter, commits without a path, a
// last-resort key package used twice, and a rolled-back storage transaction.
#include "mls/group.h"

#include <gtest/gtest.h>

#include "mls/group_store.h"
#include "mls/join.h"
#include "mls/key_packages.h"
#include "mls/welcome.h"

namespace nolvane::mls {
namespace {

constexpr std::int64_t kNow = 1'790'000'000'000;  // ms

// One device: its storage, signer and identity.
struct Device {
  MemoryStorage storage;
  Signer signer;
  std::string identity;
  LeafIndex welcomer{99};

  explicit Device(std::string id) : signer(*generate_signer()), identity(std::move(id)) {
    EXPECT_TRUE(store_signer(storage, signer).has_value());
  }

  KeyPackage key_package(bool last_resort = false) {
    auto bundle = new_key_package(storage, signer, basic_credential(identity), last_resort, kNow);
    EXPECT_TRUE(bundle.has_value());
    return bundle->key_package;
  }

  GroupState group(const Bytes& id) {
    auto loaded = load_group(storage, id);
    EXPECT_TRUE(loaded.has_value() && loaded->has_value());
    return std::move(**loaded);
  }

  void save(const GroupState& state) { ASSERT_TRUE(save_group(storage, state).has_value()); }

  GroupState join(const Bytes& welcome_bytes) {
    auto message = decode<MlsMessage>(welcome_bytes, "MLSMessage");
    EXPECT_TRUE(message.has_value());
    auto staged = stage_stored_welcome(storage, std::get<Welcome>(message->message));
    EXPECT_TRUE(staged.has_value()) << staged.error().text;
    welcomer = staged->staged.welcomer;
    auto joined = join_stored_welcome(storage, std::move(*staged));
    EXPECT_TRUE(joined.has_value()) << joined.error().text;
    return std::move(*joined);
  }

  Bytes seal(const Bytes& group_id, std::string_view text) {
    auto sealed = create_application_message(group(group_id), signer, to_bytes(text));
    EXPECT_TRUE(sealed.has_value()) << sealed.error().text;
    save(sealed->state);
    return sealed->message;
  }

  MlsResult<Processed> open(const Bytes& group_id, const Bytes& message) {
    StoredPsks psks(storage);
    return process_message(group(group_id), message, psks.lookup());
  }

  // The text of an application message, saving the ratchet step.
  std::string read(const Bytes& group_id, const Bytes& message) {
    auto processed = open(group_id, message);
    EXPECT_TRUE(processed.has_value()) << processed.error().text;
    if (!processed) return {};
    const auto* app = std::get_if<ReceivedApplication>(&processed->content);
    EXPECT_NE(app, nullptr);
    save(processed->state);
    return app ? std::string(app->data.begin(), app->data.end()) : std::string{};
  }

  StagedCommit stage(const Bytes& group_id, const Bytes& commit) {
    auto processed = open(group_id, commit);
    EXPECT_TRUE(processed.has_value()) << processed.error().text;
    auto* staged = std::get_if<StagedCommit>(&processed->content);
    EXPECT_NE(staged, nullptr);
    return std::move(*staged);
  }
};

Bytes exported(const GroupState& state) {
  auto secret = export_secret(state, "room key", to_bytes("ctx"), 32);
  return secret ? secret->reveal() : Bytes{};
}

TEST(Group, ThreeMembers) {
  const Bytes room = to_bytes("room-7f3a");
  Device alice("alice/d1"), bob("bob/d1"), carol("carol/d1");

  auto created =
      create_stored_group(alice.storage, room, alice.signer, basic_credential(alice.identity), kNow);
  ASSERT_TRUE(created.has_value()) << created.error().text;
  EXPECT_EQ(create_stored_group(alice.storage, room, alice.signer, basic_credential(alice.identity), kNow)
                .error()
                .text,
            "create group: the group is already stored");
  EXPECT_EQ(created->epoch(), 0u);
  EXPECT_EQ(created->members().size(), 1u);

  // Alice adds Bob and Carol in one commit.
  const KeyPackage bob_kp = bob.key_package();
  const KeyPackage carol_kp = carol.key_package();
  auto commit =
      create_commit(alice.group(room), alice.signer, CommitRequest{{}, {bob_kp, carol_kp}, {}}, {}, kNow);
  ASSERT_TRUE(commit.has_value()) << commit.error().text;
  ASSERT_TRUE(commit->welcome.has_value());
  alice.save(commit->state);
  ASSERT_TRUE(alice.group(room).pending.has_value());
  EXPECT_EQ(alice.group(room).pending->proposals.size(), 2u);

  // While the commit is pending, Alice still writes in epoch 0.
  const Bytes early = alice.seal(room, "before the change");
  EXPECT_EQ(*message_epoch(early), 0u);
  EXPECT_EQ(*message_epoch(commit->commit_message), 0u);

  auto merged = merge_pending_commit(alice.group(room));
  ASSERT_TRUE(merged.has_value()) << merged.error().text;
  alice.save(*merged);
  EXPECT_EQ(merged->epoch(), 1u);

  GroupState bob_state = bob.join(*commit->welcome);
  GroupState carol_state = carol.join(*commit->welcome);
  EXPECT_EQ(bob_state.epoch(), 1u);
  EXPECT_EQ(bob_state.own_leaf(), LeafIndex{1});
  EXPECT_EQ(carol_state.own_leaf(), LeafIndex{2});
  EXPECT_EQ(bob_state.epoch_authenticator(), merged->epoch_authenticator());
  EXPECT_EQ(carol_state.epoch_authenticator(), merged->epoch_authenticator());
  EXPECT_EQ(bob_state.identity_of(LeafIndex{0}), to_bytes("alice/d1"));
  EXPECT_EQ(bob.welcomer, LeafIndex{0});
  // Single-use packages are gone once used.
  EXPECT_FALSE(load_key_package(bob.storage, make_key_package_ref(bob_kp))->has_value());

  // What a joiner reads of the Welcome and of the adding commit.
  {
    auto facts = read_commit_facts(commit->commit_message);
    ASSERT_TRUE(facts.has_value());
    EXPECT_EQ(facts->sender.leaf_index, LeafIndex{0});
    EXPECT_EQ(facts->epoch, 0u);
    EXPECT_EQ(facts->confirmation_tag, bob_state.confirmation_tag);
  }

  // Messages both ways.
  EXPECT_EQ(bob.read(room, alice.seal(room, "hello both")), "hello both");
  EXPECT_EQ(carol.read(room, alice.seal(room, "again")), "again");
  EXPECT_EQ(alice.read(room, bob.seal(room, "hi alice")), "hi alice");
  EXPECT_EQ(carol.read(room, bob.seal(room, "hi carol")), "hi carol");
  // The message of epoch 0 cannot be read in epoch 1.
  EXPECT_FALSE(bob.open(room, early).has_value());
  EXPECT_EQ(exported(alice.group(room)), exported(bob.group(room)));
  EXPECT_EQ(exported(alice.group(room)), exported(carol.group(room)));

  // Bob removes Carol.
  auto removal = create_commit(bob.group(room), bob.signer, CommitRequest{{LeafIndex{2}}, {}, {}}, {}, kNow);
  ASSERT_TRUE(removal.has_value()) << removal.error().text;
  EXPECT_FALSE(removal->welcome.has_value());
  bob.save(*merge_pending_commit(removal->state));

  StagedCommit seen = alice.stage(room, removal->commit_message);
  ASSERT_EQ(seen.proposals.size(), 1u);
  EXPECT_EQ(seen.proposals[0].kind(), ProposalType::kRemove);
  EXPECT_FALSE(seen.proposals[0].ref.has_value());
  EXPECT_EQ(std::get<Remove>(seen.proposals[0].proposal.body).removed, LeafIndex{2});
  ASSERT_TRUE(seen.path_leaf.has_value());
  EXPECT_EQ(seen.path_leaf->signature_key, bob.signer.public_key);
  EXPECT_EQ(seen.sender.leaf_index, LeafIndex{1});
  alice.save(merge_staged_commit(std::move(seen)));

  StagedCommit carol_seen = carol.stage(room, removal->commit_message);
  EXPECT_TRUE(carol_seen.removes_us);
  carol.save(merge_staged_commit(std::move(carol_seen)));
  EXPECT_FALSE(carol.group(room).is_active());

  EXPECT_EQ(alice.group(room).epoch(), 2u);
  EXPECT_EQ(alice.group(room).members().size(), 2u);
  EXPECT_EQ(exported(alice.group(room)), exported(bob.group(room)));
  EXPECT_EQ(export_secret(carol.group(room), "room key", {}, 32).error().text,
            "export secret: we are no longer a member of the group");

  // Carol can no longer read, and cannot write either.
  const Bytes after = alice.seal(room, "just us");
  EXPECT_EQ(bob.read(room, after), "just us");
  auto refused = carol.open(room, after);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text, "process message: we are no longer a member of the group");
  EXPECT_FALSE(create_application_message(carol.group(room), carol.signer, to_bytes("x")).has_value());
}

bool carries_path(const Bytes& commit_message) {
  auto message = decode<MlsMessage>(commit_message, "MLSMessage");
  EXPECT_TRUE(message.has_value());
  return std::get<Commit>(std::get<PublicMessage>(message->message).content.content).path.has_value();
}

// Commits that only add go without a path unless one is asked for; a path
// after them, and they after a path (whose parents then list the newcomer as
// unmerged), must leave every member in the same epoch. A removal always
// carries one.
TEST(Group, AddOnlyCommitsWithoutPath) {
  struct Case {
    const char* name;
    bool first_forced;   // Alice adds Bob and Carol
    bool second_forced;  // Bob adds Dave
  };
  const Case cases[] = {
      {"add-only twice", false, false},
      {"add-only after a path", true, false},
      {"a forced path after add-only", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes room = to_bytes(std::string("room-") + c.name);
    Device alice("alice/d1"), bob("bob/d1"), carol("carol/d1"), dave("dave/d1");
    alice.save(*create_group(room, alice.signer, basic_credential(alice.identity), kNow));

    CommitRequest first{{}, {bob.key_package(), carol.key_package()}, {}};
    first.force_path = c.first_forced;
    auto added = create_commit(alice.group(room), alice.signer, first, {}, kNow);
    ASSERT_TRUE(added.has_value()) << added.error().text;
    EXPECT_EQ(carries_path(added->commit_message), c.first_forced);
    alice.save(*merge_pending_commit(added->state));
    bob.join(*added->welcome);
    carol.join(*added->welcome);

    // Bob adds Dave; Alice and Carol follow, Dave joins from the Welcome.
    const Bytes bob_key = bob.group(room).tree.leaf(LeafIndex{1})->encryption_key;
    CommitRequest second{{}, {dave.key_package()}, {}};
    second.force_path = c.second_forced;
    auto add_dave = create_commit(bob.group(room), bob.signer, second, {}, kNow);
    ASSERT_TRUE(add_dave.has_value()) << add_dave.error().text;
    EXPECT_EQ(carries_path(add_dave->commit_message), c.second_forced);
    bob.save(*merge_pending_commit(add_dave->state));
    // Without a path the committer's leaf stays as it was.
    EXPECT_EQ(bob.group(room).tree.leaf(LeafIndex{1})->encryption_key == bob_key, !c.second_forced);
    for (Device* member : {&alice, &carol}) {
      StagedCommit staged = member->stage(room, add_dave->commit_message);
      EXPECT_EQ(staged.path_leaf.has_value(), c.second_forced);
      member->save(merge_staged_commit(std::move(staged)));
    }
    dave.join(*add_dave->welcome);
    EXPECT_EQ(dave.welcomer, LeafIndex{1});

    std::vector<Device*> members{&alice, &bob, &carol, &dave};
    for (Device* from : members) {
      const Bytes message = from->seal(room, "from " + from->identity);
      for (Device* to : members) {
        if (to == from) continue;
        EXPECT_EQ(to->read(room, message), "from " + from->identity);
      }
    }
    for (Device* member : members) {
      EXPECT_EQ(member->group(room).epoch(), 2u);
      EXPECT_EQ(exported(member->group(room)), exported(alice.group(room)));
    }

    // Carol removes Alice: a path, though none was asked for.
    auto removal =
        create_commit(carol.group(room), carol.signer, CommitRequest{{LeafIndex{0}}, {}, {}}, {}, kNow);
    ASSERT_TRUE(removal.has_value()) << removal.error().text;
    EXPECT_TRUE(carries_path(removal->commit_message));
    carol.save(*merge_pending_commit(removal->state));
    for (Device* member : {&bob, &dave}) {
      StagedCommit staged = member->stage(room, removal->commit_message);
      ASSERT_TRUE(staged.path_leaf.has_value());
      member->save(merge_staged_commit(std::move(staged)));
    }
    EXPECT_EQ(dave.read(room, bob.seal(room, "after")), "after");
    EXPECT_EQ(bob.read(room, carol.seal(room, "still here")), "still here");
    EXPECT_EQ(exported(bob.group(room)), exported(carol.group(room)));
    EXPECT_EQ(exported(dave.group(room)), exported(carol.group(room)));
  }
}

TEST(Group, LastResortPackageServesTwoJoins) {
  Device alice("alice/d1"), dave("dave/d1");
  const KeyPackage last_resort = dave.key_package(true);
  EXPECT_TRUE(has_last_resort(last_resort));
  EXPECT_TRUE(validate_key_package(last_resort, kNow).has_value());

  for (const char* name : {"room-a", "room-b"}) {
    SCOPED_TRACE(name);
    const Bytes room = to_bytes(name);
    auto created = create_group(room, alice.signer, basic_credential(alice.identity), kNow);
    ASSERT_TRUE(created.has_value());
    auto commit = create_commit(*created, alice.signer, CommitRequest{{}, {last_resort}, {}}, {}, kNow);
    ASSERT_TRUE(commit.has_value()) << commit.error().text;
    GroupState joined = dave.join(*commit->welcome);
    EXPECT_EQ(joined.epoch_authenticator(), merge_pending_commit(commit->state)->epoch_authenticator());
  }
  // Still there for a third, until it is deleted by reference.
  const Bytes ref = make_key_package_ref(last_resort);
  EXPECT_TRUE(load_key_package(dave.storage, ref)->has_value());
  ASSERT_TRUE(delete_key_package(dave.storage, ref).has_value());
  EXPECT_FALSE(load_key_package(dave.storage, ref)->has_value());
}

TEST(Group, RolledBackTransactionRestoresTheRatchet) {
  const Bytes room = to_bytes("room-rb");
  Device alice("alice/d1"), bob("bob/d1");
  auto created = create_group(room, alice.signer, basic_credential(alice.identity), kNow);
  auto commit = create_commit(*created, alice.signer, CommitRequest{{}, {bob.key_package()}, {}}, {}, kNow);
  ASSERT_TRUE(commit.has_value());
  alice.save(*merge_pending_commit(commit->state));
  bob.join(*commit->welcome);

  const Bytes message = alice.seal(room, "once");
  const MemoryStorage::Contents before = bob.storage.snapshot();
  EXPECT_EQ(bob.read(room, message), "once");
  // The key of that generation is used up now.
  EXPECT_EQ(bob.open(room, message).error().kind, MlsErrorKind::kKeyUnavailable);
  // The caller refused the message and rolled back: the key is there again.
  bob.storage.restore(before);
  EXPECT_EQ(bob.read(room, message), "once");
}

TEST(Group, StorageFailuresAreToldApart) {
  Device alice("alice/d1");
  auto created = create_group(to_bytes("room-f"), alice.signer, basic_credential(alice.identity), kNow);
  alice.storage.fail_writes(true);
  auto saved = save_group(alice.storage, *created);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().kind, MlsErrorKind::kStorage);
  EXPECT_EQ(saved.error().text, "save group: write refused");
}

TEST(Group, RefusesMessagesThatAreNotGroupMessages) {
  Device alice("alice/d1"), bob("bob/d1");
  const Bytes room = to_bytes("room-w");
  auto created = create_group(room, alice.signer, basic_credential(alice.identity), kNow);
  const KeyPackage kp = bob.key_package();
  auto commit = create_commit(*created, alice.signer, CommitRequest{{}, {kp}, {}}, {}, kNow);
  ASSERT_TRUE(commit.has_value());
  const GroupState state = *merge_pending_commit(commit->state);
  struct Row {
    const char* name;
    Bytes message;
    const char* error;
  };
  const Row rows[] = {
      {"welcome", *commit->welcome, "process message: a Welcome where a group message is expected"},
      {"key package", key_package_message(kp),
       "process message: a KeyPackage where a group message is expected"},
      {"group info", encode(MlsMessage{make_group_info(state, alice.signer)}),
       "process message: a GroupInfo where a group message is expected"},
      // our own commit, from the epoch before
      {"old epoch", commit->commit_message, "process message: a message of another epoch"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto processed = process_message(state, row.message, {});
    ASSERT_FALSE(processed.has_value());
    EXPECT_EQ(processed.error().text, row.error);
  }
  // Our own commit in its epoch is merged, never processed.
  auto own = process_message(commit->state, commit->commit_message, {});
  ASSERT_FALSE(own.has_value());
  EXPECT_EQ(own.error().text, "process message: our own commit: merge the pending commit instead");
}

TEST(Group, ApplicationMessagesWaitForProposalsToBeCommitted) {
  Device alice("alice/d1");
  auto created = create_group(to_bytes("room-q"), alice.signer, basic_credential(alice.identity), kNow);
  GroupState state = std::move(*created);
  state.proposals.push_back(
      CachedProposal{Bytes(32, 1), Proposal{Remove{LeafIndex{0}}}, Sender::member(LeafIndex{0})});
  auto refused = create_application_message(state, alice.signer, to_bytes("x"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text,
            "encrypt application message: the group holds proposals that are not committed");
}

TEST(Group, AlteredCommitsAreRefused) {
  const Bytes room = to_bytes("room-t");
  Device alice("alice/d1"), bob("bob/d1"), carol("carol/d1");
  auto created = create_group(room, alice.signer, basic_credential(alice.identity), kNow);
  auto first = create_commit(*created, alice.signer, CommitRequest{{}, {bob.key_package()}, {}}, {}, kNow);
  ASSERT_TRUE(first.has_value());
  const GroupState alice_state = *merge_pending_commit(first->state);
  const GroupState bob_state = bob.join(*first->welcome);
  auto second =
      create_commit(alice_state, alice.signer, CommitRequest{{}, {carol.key_package()}, {}}, {}, kNow);
  ASSERT_TRUE(second.has_value());
  // The last bytes are the membership tag.
  Bytes altered = second->commit_message;
  altered.back() ^= 1;
  auto refused = process_message(bob_state, altered, {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, MlsErrorKind::kBadAuthentication);
  // Adding a member that is already in the group is refused by its builder.
  auto twice = create_commit(alice_state, alice.signer, CommitRequest{{}, {bob.key_package()}, {}}, {}, kNow);
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().text, "apply proposals: an Add of a signature key already in the group");
  // The untouched commit goes through.
  EXPECT_TRUE(process_message(bob_state, second->commit_message, {}).has_value());
}

TEST(Group, PublicGroupFromGroupInfo) {
  Device alice("alice/d1"), bob("bob/d1");
  auto created = create_group(to_bytes("room-p"), alice.signer, basic_credential(alice.identity), kNow);
  auto commit = create_commit(*created, alice.signer, CommitRequest{{}, {bob.key_package()}, {}}, {}, kNow);
  const GroupState state = *merge_pending_commit(commit->state);
  auto info_message = decode<MlsMessage>(group_info_message(state, alice.signer), "MLSMessage");
  ASSERT_TRUE(info_message.has_value());
  GroupInfo info = std::get<GroupInfo>(info_message->message);
  auto group = read_public_group(info);
  ASSERT_TRUE(group.has_value()) << group.error().text;
  EXPECT_EQ(group->context.group_id, to_bytes("room-p"));
  EXPECT_EQ(group->context.epoch, 1u);
  EXPECT_EQ(group->members().size(), 2u);
  EXPECT_EQ(group->confirmation_tag, state.confirmation_tag);
  // A changed signature is refused.
  info.signature[0] ^= 1;
  EXPECT_EQ(read_public_group(info).error().kind, MlsErrorKind::kBadAuthentication);
}

// The GroupInfo written in place for a Welcome is byte for byte the one
// encoded from its struct, also once the tree needs the longest vector
// headers; the last member added joins from it.
TEST(Group, GroupInfoWrittenInPlaceIsTheEncodedStruct) {
  for (const std::size_t members : {2u, 120u}) {
    SCOPED_TRACE(members);
    Device alice("alice/d1");
    std::vector<Device> others;
    others.reserve(members - 1);
    CommitRequest request;
    for (std::size_t i = 1; i < members; ++i) {
      others.emplace_back("member/" + std::to_string(i));
      request.adds.push_back(others.back().key_package());
    }
    auto created = create_group(to_bytes("room-g"), alice.signer, basic_credential(alice.identity), kNow);
    auto commit = create_commit(*created, alice.signer, request, {}, kNow);
    ASSERT_TRUE(commit.has_value()) << commit.error().text;
    const GroupState state = *merge_pending_commit(commit->state);
    const Bytes in_place = group_info_message(state, alice.signer);
    if (members > 2) {
      EXPECT_GT(in_place.size(), std::size_t{0x4000});
    }
    EXPECT_EQ(in_place, encode(MlsMessage{make_group_info(state, alice.signer)}));
    EXPECT_EQ(others.back().join(*commit->welcome).tree, state.tree);
  }
}

TEST(Group, ExternalPskInCommitAndJoin) {
  const Bytes room = to_bytes("room-psk");
  Device alice("alice/d1"), bob("bob/d1");
  const Bytes psk_id = to_bytes("repair 1");
  const crypto::SecretBytes psk(Bytes(32, 0x42));
  ASSERT_TRUE(store_psk(alice.storage, psk_id, psk).has_value());
  auto created = create_group(room, alice.signer, basic_credential(alice.identity), kNow);
  StoredPsks psks(alice.storage);
  auto commit = create_commit(*created, alice.signer, CommitRequest{{}, {bob.key_package()}, {psk_id}},
                              psks.lookup(), kNow);
  ASSERT_TRUE(commit.has_value()) << commit.error().text;
  // Without the PSK Bob cannot join; with it he can.
  auto message = decode<MlsMessage>(*commit->welcome, "MLSMessage");
  auto refused = stage_stored_welcome(bob.storage, std::get<Welcome>(message->message));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text, "resolve PSKs: an unknown external PSK");
  ASSERT_TRUE(store_psk(bob.storage, psk_id, psk).has_value());
  GroupState joined = bob.join(*commit->welcome);
  EXPECT_EQ(joined.epoch_authenticator(), merge_pending_commit(commit->state)->epoch_authenticator());
}

TEST(Group, WelcomeRefusals) {
  Device alice("alice/d1"), bob("bob/d1"), eve("eve/d1");
  auto created = create_group(to_bytes("room-x"), alice.signer, basic_credential(alice.identity), kNow);
  auto commit = create_commit(*created, alice.signer, CommitRequest{{}, {bob.key_package()}, {}}, {}, kNow);
  ASSERT_TRUE(commit.has_value());
  auto message = decode<MlsMessage>(*commit->welcome, "MLSMessage");
  const Welcome welcome = std::get<Welcome>(message->message);

  // A device whose package is not in the Welcome.
  eve.key_package();
  auto not_ours = stage_stored_welcome(eve.storage, welcome);
  ASSERT_FALSE(not_ours.has_value());
  EXPECT_EQ(not_ours.error().text, "join from Welcome: no key package of ours is in the Welcome");

  // A changed GroupInfo ciphertext does not open.
  Welcome altered = welcome;
  altered.encrypted_group_info.back() ^= 1;
  auto broken = stage_stored_welcome(bob.storage, altered);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().kind, MlsErrorKind::kBadAuthentication);

  // The untouched Welcome opens to the committed epoch.
  auto joined = stage_stored_welcome(bob.storage, welcome);
  ASSERT_TRUE(joined.has_value()) << joined.error().text;
  EXPECT_EQ(joined->staged.state.epoch(), 1u);
  EXPECT_EQ(joined->staged.state.confirmation_tag, merge_pending_commit(commit->state)->confirmation_tag);
}

TEST(Group, KeyPackageChecks) {
  Device bob("bob/d1");
  KeyPackage kp = bob.key_package();
  EXPECT_FALSE(has_last_resort(kp));
  auto read = read_key_package_message(key_package_message(kp));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, kp);
  // Outside its lifetime.
  EXPECT_EQ(validate_key_package(kp, kNow + 13LL * 7 * 24 * 3600 * 1000).error().text,
            "validate KeyPackage: outside its lifetime");
  kp.signature[0] ^= 1;
  EXPECT_EQ(validate_key_package(kp, kNow).error().kind, MlsErrorKind::kBadAuthentication);
}

}  // namespace
}  // namespace nolvane::mls

// Adding two devices to a room of 10 and 100 members through a real
// nolvane-relay (add_devices: key packages taken and checked, one commit, the
// room step, the Welcome, telling the newcomers) until both have joined,
// beside an anchor of the MLS layer alone: a commit adding two members to a
// group of the same size, merged, and both joins from its Welcome.
//
// The live room grows by two each iteration; the iterations are few.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/ops/add_members.h"
#include "core/ops/directory.h"
#include "core/ops/store_lookups.h"
#include "core/store/test_support.h"
#include "crypto/hpke.h"
#include "mls/copy.h"
#include "mls/group.h"
#include "mls/join.h"
#include "mls/key_packages.h"
#include "mls/key_schedule.h"
#include "mls/messages.h"
#include "mls/signing.h"
#include "mls/treekem.h"
#include "tests/relay_driver.h"

namespace nolvane {
namespace {

using namespace core;
using e2e::Member;

constexpr std::string_view kRoom = "bench";

// ---- the live room ----

struct LiveRoom {
  // The order of the fields matters: they are destroyed from the last to the first, so the members
  // and the owner close their clients and stores before the relay stops and the folder is removed.
  store::testing::TempDir dir;
  std::unique_ptr<net::live::RelayProcess> relay;
  std::string server;
  Member owner;
  std::vector<Member> members;
  store::RoomRoles roles;
  int made = 0;

  Member person(std::string_view tag) {
    const std::string n = std::string(tag) + std::to_string(made++);
    Member m = e2e::new_person_device(server, dir.path(), n, n + "@example.org", "p" + n + ".042",
                                      "desk-" + std::to_string(100000 + made));
    // One key package is enough, as each person is added to the one room once.
    e2e::publish_key_packages(m, 1);
    return m;
  }

  // Asks the relay as the owner and checks the answer against the people the owner's store knows.
  // The result is in the form add_devices takes.
  std::vector<net::DirectoryDevice> devices_of(const Member& of) {
    auto answer = owner.client->request("personDevices", net::person_devices_request(of.person_id()));
    if (!answer) throw std::runtime_error(answer.error().to_string());
    net::StoreKnownPeople people(owner.store());
    auto resolved = net::resolve_person_for_room(people, of.person_id(), *answer);
    if (!resolved) throw std::runtime_error(resolved.error().to_string());
    return resolved->second;
  }

  explicit LiveRoom(int size) {
    // One owner takes a key package of every member: the relay's rate windows would hold it back.
    relay = std::make_unique<net::live::RelayProcess>(e2e::relay_binary(),
                                                      std::vector<std::string>{"--rate-window-ms", "1"});
    server = relay->address();
    if (server.empty()) throw std::runtime_error("the relay did not start");
    owner = person("owner");
    roles.owner = owner.person_id();
    e2e::open_room(owner, kRoom, roles);
    std::vector<net::DirectoryDevice> devices;
    // Starts at 1 because the owner already counts as a member: size 10 creates nine more people.
    for (int i = 1; i < size; ++i) {
      members.push_back(person("m"));
      for (auto& d : devices_of(members.back())) devices.push_back(d);
    }
    // One call adds all the devices. These members never join from their Welcomes; the room's
    // group only has to have the right size.
    auto added = net::add_devices(*owner.client, kRoom, devices);
    if (!added) throw std::runtime_error(added.error().to_string());
  }
};

// With three iterations the room that starts at 10 members takes its pairs at sizes 10, 12 and 14.
void BM_AddTwoDevicesUntilJoined(benchmark::State& state) {
  LiveRoom room(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // Signing up the two people and looking up their devices is preparation and stays outside the
    // measured time.
    state.PauseTiming();
    Member x = room.person("x");
    Member y = room.person("y");
    std::vector<net::DirectoryDevice> devices = room.devices_of(x);
    for (auto& d : room.devices_of(y)) devices.push_back(d);
    state.ResumeTiming();
    auto added = net::add_devices(*room.owner.client, kRoom, devices);
    if (!added) throw std::runtime_error(added.error().to_string());
    for (Member* m : {&x, &y}) {
      e2e::join_from_welcome(*m, e2e::wait_for_welcome(*m, kRoom), room.roles, room.owner);
    }
    state.PauseTiming();
    // Kept in the room while the clock is stopped; otherwise closing their clients and stores at
    // the end of the iteration would be measured too.
    room.members.push_back(std::move(x));
    room.members.push_back(std::move(y));
    state.ResumeTiming();
  }
}
BENCHMARK(BM_AddTwoDevicesUntilJoined)->Arg(10)->Arg(100)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nolvane

// ---- the anchor: the MLS layer alone ----
// A group of n members whose tree is full, as in mls_bench.
namespace nolvane::mls {
namespace {

// The same fixed time is used to build the key packages and to commit, so their lifetimes are
// judged alike on whatever day this runs.
constexpr std::int64_t kBenchNow = 1'790'000'000'000;

struct FullGroup {
  Signer creator_signer;
  GroupState creator;
};

// Fills the parent nodes by giving every second leaf a fresh path, as a commit from it would,
// without running any commits. Signers and leaf keys are kept at the index of their leaf; in the
// end only the secrets of leaf 0 leave the function.
FullGroup make_full_group(std::uint32_t n) {
  const Bytes group_id = to_bytes("bench room");
  std::vector<Signer> signers;
  std::vector<crypto::SecretBytes> leaf_private;
  RatchetTree tree;
  for (std::uint32_t i = 0; i < n; ++i) {
    signers.push_back(*generate_signer());
    auto bundle =
        build_key_package(signers.back(), basic_credential("member/" + std::to_string(i)), false, kBenchNow);
    leaf_private.push_back(bundle->encryption_private.copy());
    if (i == 0) {
      tree = RatchetTree(bundle->key_package.leaf_node);
    } else {
      tree.add_leaf(bundle->key_package.leaf_node);
    }
  }
  std::map<std::uint32_t, std::pair<Bytes, crypto::SecretBytes>> node_keys;
  // Two neighbouring leaves share a parent, so the paths of the even ones reach every occupied
  // parent: for n = 10 those are the leaves 0, 2, 4, 6 and 8.
  for (std::uint32_t i = 0; i < n; i += 2) {
    const LeafIndex leaf{i};
    // Gives each leaf a different starting secret: i = 98 fills the bytes with 98 and sets the
    // second to 0, and from 251 on the second byte tells repeats apart.
    crypto::SecretBytes secret(Bytes(32, static_cast<std::uint8_t>(i % 251)));
    secret.data()[1] = static_cast<std::uint8_t>(i / 251);
    std::vector<Bytes> keys;
    for (NodeIndex p : tree.filtered_direct_path(leaf)) {
      crypto::hpke::KeyPair pair = node_key_pair(secret.view());
      keys.push_back(pair.public_key);
      // Later paths replace the upper nodes, so the map keeps the last pair for each node, the
      // same one that merge_path leaves in the tree.
      node_keys[p.value] = {pair.public_key, std::move(pair.private_key)};
      secret = next_path_secret(secret.view());
    }
    LeafNode renewed = *tree.leaf(leaf);
    auto fresh = crypto::hpke::generate_key_pair();
    renewed.leaf_node_source = LeafNodeSource::kCommit;
    renewed.encryption_key = fresh->public_key;
    leaf_private[i] = std::move(fresh->private_key);
    // The signature covers the parent hash, so the path is merged first, the leaf signed next and
    // placed in the tree last.
    renewed.parent_hash = tree.merge_path(leaf, keys);
    sign_leaf_node(renewed, signers[i].private_key, group_id, leaf);
    tree.set_node(leaf.node(), Node{renewed});
  }
  GroupState base;
  base.context.group_id = group_id;
  base.context.epoch = 1;
  // Taken once the last leaf is in place. The epoch secrets are derived from this context, so it
  // must be complete before that call.
  base.context.tree_hash = tree.root_hash();
  base.context.confirmed_transcript_hash = Bytes(32, 0x55);
  base.tree = tree;
  base.secrets =
      derive_epoch_secrets(Bytes(32, 0x66), zero_secret().view(), zero_secret().view(), base.context);
  base.confirmation_tag = Bytes(32, 0x77);
  base.interim_transcript_hash = Bytes(32, 0x88);
  base.secret_tree = SecretTree(tree.leaf_count(), base.secrets.encryption_secret);
  FullGroup out;
  out.creator_signer = copy_of(signers[0]);
  out.creator = copy_of(base);
  out.creator.own.leaf = LeafIndex{0};
  out.creator.own.set(LeafIndex{0}.node(), tree.leaf(LeafIndex{0})->encryption_key, leaf_private[0].copy());
  // The creator holds private keys only for its own leaf and the nodes above it; a node that no
  // path filled has no entry and is passed over.
  for (NodeIndex p : direct_path(LeafIndex{0}.node(), tree.leaf_count())) {
    const auto found = node_keys.find(p.value);
    if (found != node_keys.end()) out.creator.own.set(p, found->second.first, found->second.second.copy());
  }
  out.creator.own.prune(tree);
  return out;
}

// Each iteration commits from the same unchanged state, so the group keeps its size, unlike the
// live room.
void BM_MlsCommitTwoAddsAndJoins(benchmark::State& state) {
  const FullGroup group = make_full_group(static_cast<std::uint32_t>(state.range(0)));
  std::vector<KeyPackageBundle> newcomers;
  for (int i = 0; i < 2; ++i) {
    const Signer signer = *generate_signer();
    newcomers.push_back(
        *build_key_package(signer, basic_credential("newcomer/" + std::to_string(i)), false, kBenchNow));
  }
  const CommitRequest request{{}, {newcomers[0].key_package, newcomers[1].key_package}, {}};
  for (auto _ : state) {
    auto commit = create_commit(group.creator, group.creator_signer, request, {}, kBenchNow);
    if (!commit) throw std::runtime_error(commit.error().text);
    benchmark::DoNotOptimize(merge_pending_commit(commit->state));
    // Decoded from its bytes, so the measured joins include reading the Welcome. Both newcomers
    // use the same one, each with its own key package.
    auto message = decode<MlsMessage>(*commit->welcome, "MLSMessage");
    const Welcome welcome = std::get<Welcome>(message->message);
    for (const KeyPackageBundle& newcomer : newcomers) {
      auto staged = stage_welcome(welcome, newcomer, std::nullopt, {});
      if (!staged) throw std::runtime_error(staged.error().text);
      benchmark::DoNotOptimize(join_group(std::move(*staged)));
    }
  }
}
BENCHMARK(BM_MlsCommitTwoAddsAndJoins)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nolvane::mls

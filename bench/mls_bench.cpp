// Speed of the message path of a room: signing and encrypting a 1 KiB
// application message as a PrivateMessage, and decrypting and verifying it.
// The argument is the number of leaves of the group's tree.
#include <benchmark/benchmark.h>

#include <map>
#include <string>

#include "crypto/ed25519.h"
#include "mls/copy.h"
#include "mls/framing.h"
#include "mls/key_schedule.h"
#include "mls/messages.h"

namespace nolvane::mls {
namespace {

struct Room {
  GroupContext context;
  crypto::Ed25519KeyPair signer = crypto::ed25519_from_seed(Bytes(32, 0x11));
  crypto::SecretBytes encryption_secret{Bytes(32, 0x22)};
  Bytes sender_data_secret = Bytes(32, 0x33);
  LeafCount leaves;
  LeafIndex sender{1};

  explicit Room(std::uint32_t leaf_count) : leaves{leaf_count} {
    context.group_id = to_bytes("bench room");
    context.epoch = 7;
    context.tree_hash = Bytes(32, 0x44);
    context.confirmed_transcript_hash = Bytes(32, 0x55);
  }

  Bytes seal(SecretTree& tree) const {
    FramedContent framed{
        context.group_id, context.epoch, Sender::member(sender), {}, ApplicationData{Bytes(1024, 0x5a)}};
    const AuthenticatedContent content =
        sign_content(WireFormat::kPrivateMessage, std::move(framed), signer.seed, context);
    auto message = protect_private(content, tree, sender_data_secret);
    if (!message) throw std::runtime_error(message.error().text);
    return encode(MlsMessage{std::move(*message)});
  }

  void open(SecretTree& tree, const Bytes& wire) const {
    auto message = decode<MlsMessage>(wire, "MLSMessage");
    if (!message) throw std::runtime_error(message.error().text);
    auto content = unprotect_private(std::get<PrivateMessage>(message->message), tree, sender_data_secret);
    if (!content) throw std::runtime_error(content.error().text);
    if (!verify_content_signature(*content, signer.public_key, context))
      throw std::runtime_error("signature");
    benchmark::DoNotOptimize(content);
  }
};

void BM_MlsEncryptApplication1KiB(benchmark::State& state) {
  const Room room(static_cast<std::uint32_t>(state.range(0)));
  SecretTree tree(room.leaves, room.encryption_secret);
  for (auto _ : state) benchmark::DoNotOptimize(room.seal(tree));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 1024);
}
BENCHMARK(BM_MlsEncryptApplication1KiB)->Arg(2)->Arg(256);

void BM_MlsDecryptApplication1KiB(benchmark::State& state) {
  const Room room(static_cast<std::uint32_t>(state.range(0)));
  SecretTree sender(room.leaves, room.encryption_secret);
  SecretTree receiver(room.leaves, room.encryption_secret);
  for (auto _ : state) {
    state.PauseTiming();
    const Bytes wire = room.seal(sender);
    state.ResumeTiming();
    room.open(receiver, wire);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 1024);
}
BENCHMARK(BM_MlsDecryptApplication1KiB)->Arg(2)->Arg(256);

}  // namespace
}  // namespace nolvane::mls

// Groups of n members in two shapes. Full: every parent node holds a key, as
// in a room where everyone has committed once, so a commit encrypts to about
// log n nodes; those states are made directly rather than by n commits.
// Blank: the tree was built by one commit adding everyone, so its parents are
// blank (as in a room that has grown by many adds) and a commit with a path
// encrypts to nearly every leaf.
#include "mls/crypto_basics.h"
#include "mls/group.h"
#include "mls/join.h"
#include "mls/key_packages.h"
#include "mls/signing.h"
#include "mls/treekem.h"

namespace nolvane::mls {
namespace {

constexpr std::int64_t kBenchNow = 1'790'000'000'000;

struct BenchGroup {
  Signer creator_signer;
  GroupState creator;    // leaf 0
  GroupState processor;  // the last leaf, which receives commits
  KeyPackageBundle newcomer;
};

KeyPackageBundle new_member(const std::string& name) {
  const Signer signer = *generate_signer();
  return *build_key_package(signer, basic_credential(name), false, kBenchNow);
}

BenchGroup make_full_group(std::uint32_t n) {
  BenchGroup out;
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
  // Every even leaf commits in turn, left to right: the last path through a
  // parent is the one it keeps, so the parent hashes chain as after real commits.
  std::map<std::uint32_t, std::pair<Bytes, crypto::SecretBytes>> node_keys;
  for (std::uint32_t i = 0; i < n; i += 2) {
    const LeafIndex leaf{i};
    crypto::SecretBytes secret(Bytes(32, static_cast<std::uint8_t>(i % 251)));
    secret.data()[1] = static_cast<std::uint8_t>(i / 251);
    std::vector<Bytes> keys;
    for (NodeIndex p : tree.filtered_direct_path(leaf)) {
      crypto::hpke::KeyPair pair = node_key_pair(secret.view());
      keys.push_back(pair.public_key);
      node_keys[p.value] = {pair.public_key, std::move(pair.private_key)};
      secret = next_path_secret(secret.view());
    }
    LeafNode renewed = *tree.leaf(leaf);
    auto fresh = crypto::hpke::generate_key_pair();
    renewed.leaf_node_source = LeafNodeSource::kCommit;
    renewed.encryption_key = fresh->public_key;
    leaf_private[i] = std::move(fresh->private_key);
    renewed.parent_hash = tree.merge_path(leaf, keys);
    sign_leaf_node(renewed, signers[i].private_key, group_id, leaf);
    tree.set_node(leaf.node(), Node{renewed});
  }

  GroupState base;
  base.context.group_id = group_id;
  base.context.epoch = 1;
  base.context.tree_hash = tree.root_hash();
  base.context.confirmed_transcript_hash = Bytes(32, 0x55);
  base.tree = tree;
  base.secrets =
      derive_epoch_secrets(Bytes(32, 0x66), zero_secret().view(), zero_secret().view(), base.context);
  base.confirmation_tag = Bytes(32, 0x77);
  base.interim_transcript_hash = Bytes(32, 0x88);
  base.secret_tree = SecretTree(tree.leaf_count(), base.secrets.encryption_secret);

  auto own_state = [&](LeafIndex leaf) {
    GroupState s = copy_of(base);
    s.own.leaf = leaf;
    s.own.set(leaf.node(), tree.leaf(leaf)->encryption_key, leaf_private[leaf.value].copy());
    for (NodeIndex p : direct_path(leaf.node(), tree.leaf_count())) {
      const auto found = node_keys.find(p.value);
      if (found != node_keys.end()) s.own.set(p, found->second.first, found->second.second.copy());
    }
    s.own.prune(tree);
    return s;
  };
  out.creator_signer = copy_of(signers[0]);
  out.creator = own_state(LeafIndex{0});
  out.processor = own_state(LeafIndex{n - 1});
  out.newcomer = new_member("newcomer");
  return out;
}

template <class T>
T checked(MlsResult<T> result) {
  if (!result) throw std::runtime_error(result.error().text);
  return std::move(*result);
}

// The creator adds the other n - 1 members in one commit; the last of them
// joins from its Welcome.
BenchGroup make_blank_group(std::uint32_t n) {
  BenchGroup out;
  out.creator_signer = *generate_signer();
  const GroupState created = checked(
      create_group(to_bytes("bench room"), out.creator_signer, basic_credential("member/0"), kBenchNow));
  CommitRequest request;
  request.force_path = true;  // as such a group was made before add-only commits went without
  KeyPackageBundle last;
  for (std::uint32_t i = 1; i < n; ++i) {
    last = new_member("member/" + std::to_string(i));
    request.adds.push_back(last.key_package);
  }
  CommitResult commit = checked(create_commit(created, out.creator_signer, request, {}, kBenchNow));
  out.creator = checked(merge_pending_commit(commit.state));
  const MlsMessage welcome = checked(decode<MlsMessage>(*commit.welcome, "MLSMessage"));
  out.processor =
      join_group(checked(stage_welcome(std::get<Welcome>(welcome.message), last, std::nullopt, {})));
  out.newcomer = new_member("newcomer");
  return out;
}

enum Shape : std::int64_t { kFull = 0, kBlank = 1 };

BenchGroup make_group(const benchmark::State& state) {
  const auto n = static_cast<std::uint32_t>(state.range(0));
  return state.range(1) == kBlank ? make_blank_group(n) : make_full_group(n);
}

// Arguments: n, the shape, and for commits whether the add carries a path
// anyway (as every commit did before add-only commits went without).
void shapes(benchmark::internal::Benchmark* b, std::initializer_list<std::int64_t> sizes, bool path_too) {
  b->ArgNames({"n", "blank", "path"});
  for (std::int64_t path : {0, 1}) {
    if (path == 1 && !path_too) break;
    for (std::int64_t shape : {kFull, kBlank}) {
      for (std::int64_t n : sizes) b->Args({n, shape, path});
    }
  }
  b->Unit(benchmark::kMillisecond);
}

CommitRequest add_newcomer(const BenchGroup& group, const benchmark::State& state) {
  CommitRequest request;
  request.adds.push_back(group.newcomer.key_package);
  request.force_path = state.range(2) != 0;
  return request;
}

// The committer's side: a commit adding one member, with its Welcome.
void BM_MlsCommitAddOne(benchmark::State& state) {
  const BenchGroup group = make_group(state);
  const CommitRequest request = add_newcomer(group, state);
  for (auto _ : state) {
    auto commit = create_commit(group.creator, group.creator_signer, request, {}, kBenchNow);
    if (!commit) throw std::runtime_error(commit.error().text);
    benchmark::DoNotOptimize(merge_pending_commit(commit->state));
    state.counters["welcome_bytes"] = static_cast<double>(commit->welcome->size());
  }
}
BENCHMARK(BM_MlsCommitAddOne)->Apply([](auto* b) { shapes(b, {2, 10, 100, 1000}, true); });

// A member's side: processing that commit and merging it.
void BM_MlsProcessAddOne(benchmark::State& state) {
  const BenchGroup group = make_group(state);
  auto commit = create_commit(group.creator, group.creator_signer, add_newcomer(group, state), {}, kBenchNow);
  if (!commit) throw std::runtime_error(commit.error().text);
  for (auto _ : state) {
    auto processed = process_message(group.processor, commit->commit_message, {});
    if (!processed) throw std::runtime_error(processed.error().text);
    benchmark::DoNotOptimize(merge_staged_commit(std::get<StagedCommit>(std::move(processed->content))));
  }
}
BENCHMARK(BM_MlsProcessAddOne)->Apply([](auto* b) { shapes(b, {2, 10, 100, 1000}, true); });

// The newcomer's side: staging the Welcome (every leaf signature and parent
// hash of the tree checked) and joining. Should grow linearly with n.
void BM_MlsJoinFromWelcome(benchmark::State& state) {
  const BenchGroup group = make_group(state);
  auto commit = create_commit(group.creator, group.creator_signer, add_newcomer(group, state), {}, kBenchNow);
  if (!commit) throw std::runtime_error(commit.error().text);
  auto message = decode<MlsMessage>(*commit->welcome, "MLSMessage");
  const Welcome welcome = std::get<Welcome>(message->message);
  for (auto _ : state) {
    auto staged = stage_welcome(welcome, group.newcomer, std::nullopt, {});
    if (!staged) throw std::runtime_error(staged.error().text);
    benchmark::DoNotOptimize(join_group(std::move(*staged)));
  }
}
BENCHMARK(BM_MlsJoinFromWelcome)->Apply([](auto* b) { shapes(b, {10, 100, 1000}, false); });

// A 1 KiB application message through the group state, as a room sends and
// reads it: the whole state is copied by each transition.
void BM_MlsGroupApplicationRoundTrip(benchmark::State& state) {
  const BenchGroup group = make_full_group(static_cast<std::uint32_t>(state.range(0)));
  GroupState sender = copy_of(group.creator);
  GroupState receiver = copy_of(group.processor);
  const Bytes body(1024, 0x5a);
  for (auto _ : state) {
    auto sealed = create_application_message(sender, group.creator_signer, body);
    if (!sealed) throw std::runtime_error(sealed.error().text);
    sender = std::move(sealed->state);
    auto opened = process_message(receiver, sealed->message, {});
    if (!opened) throw std::runtime_error(opened.error().text);
    receiver = std::move(opened->state);
  }
}
BENCHMARK(BM_MlsGroupApplicationRoundTrip)->Arg(10)->Arg(1000)->Unit(benchmark::kMicrosecond);

// The round trip's floor: one Ed25519 signature and one check of the bytes
// the sender signs for that message (SignContent of its FramedContentTBS),
// through the same signing code. Report the round trip as a ratio to this.
// The round trip's earlier goal, 100 us at 1,000 members, is below this
// floor with OpenSSL's Ed25519 (here about 60 us to sign and 150 us to
// check); the goal is now the floor itself. Measured, medians of 12 on one
// pinned core of a loaded machine: 1.43x the floor before the secret tree
// kept only its filled places and leaves their built keys, 1.20x after.
void BM_MlsApplicationSignVerifyFloor(benchmark::State& state) {
  const BenchGroup group = make_full_group(static_cast<std::uint32_t>(state.range(0)));
  const GroupState& sender = group.creator;
  const FramedContent framed{sender.context.group_id,
                             sender.context.epoch,
                             Sender::member(sender.own.leaf),
                             {},
                             ApplicationData{Bytes(1024, 0x5a)}};
  Writer w;
  write_sign_label(w, "FramedContentTBS");
  w.opaque(framed_content_tbs(WireFormat::kPrivateMessage, framed, &sender.context));
  const Bytes sign_content = w.take();
  const Signer& signer = group.creator_signer;
  for (auto _ : state) {
    const Bytes signature = sign_content_bytes(signer.private_key, sign_content);
    if (!verify_content_bytes(signer.public_key, sign_content, signature))
      throw std::runtime_error("signature");
  }
}
BENCHMARK(BM_MlsApplicationSignVerifyFloor)->Arg(10)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace nolvane::mls

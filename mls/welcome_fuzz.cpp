// libFuzzer target for a Welcome from the relay, opened as a joiner opens it.
// The input is a key package bundle (two bytes of length, then its encoding)
// and an MLSMessage. A message that decodes is its only encoding; a Welcome
// is staged with the bundle (group secrets, GroupInfo, its signature and
// confirmation, the tree) and either refused with a text or joined to a
// group that holds the bundle's leaf and reads as a public group. The whole
// input, read as an MLSMessage (a GroupInfo as a public group, its tree
// checked) and as the adding commit's facts, never crashes either. Seeds
// (bundles with Welcomes made for them, a GroupInfo) are made here.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "base/fuzz_seeds.h"
#include "mls/join.h"
#include "mls/key_packages.h"
#include "mls/messages.h"

namespace {

using namespace nolvane;

constexpr std::int64_t kNow = 1'800'000'000'000;

mls::Signer signer() {
  auto made = mls::generate_signer();
  if (!made) std::abort();
  return std::move(*made);
}

mls::KeyPackageBundle bundle(const mls::Signer& signer, const std::string& identity) {
  auto made = mls::build_key_package(signer, mls::basic_credential(identity), false, kNow);
  if (!made) std::abort();
  return std::move(*made);
}

Bytes framed(const mls::KeyPackageBundle& own, const Bytes& welcome) {
  const Bytes encoded = mls::encode(own);
  if (encoded.size() > 0xFFFF) std::abort();
  Bytes out = {static_cast<std::uint8_t>(encoded.size() >> 8), static_cast<std::uint8_t>(encoded.size())};
  out.insert(out.end(), encoded.begin(), encoded.end());
  out.insert(out.end(), welcome.begin(), welcome.end());
  return out;
}

// A group of `members` made by the first, then a commit adding the joiner;
// or that group's GroupInfo (with its tree) as a message of its own.
Bytes seed_welcome(int members, bool force_path, bool group_info = false) {
  const mls::Signer creator = signer();
  auto group = mls::create_group(Bytes(16, 0x42), creator, mls::basic_credential("creator"), kNow);
  if (!group) std::abort();
  mls::GroupState state = std::move(*group);
  const auto no_psks = [](const mls::PreSharedKeyId&) -> std::optional<crypto::SecretBytes> { return {}; };
  if (members > 1) {
    mls::CommitRequest request;
    for (int k = 1; k < members; ++k)
      request.adds.push_back(bundle(signer(), "m" + std::to_string(k)).key_package);
    auto commit = mls::create_commit(state, creator, request, no_psks, kNow);
    if (!commit) std::abort();
    auto merged = mls::merge_pending_commit(commit->state);
    if (!merged) std::abort();
    state = std::move(*merged);
  }
  if (group_info) return mls::group_info_message(state, creator);
  const mls::KeyPackageBundle own = bundle(signer(), "joiner");
  mls::CommitRequest request;
  request.adds.push_back(own.key_package);
  request.force_path = force_path;
  auto commit = mls::create_commit(state, creator, request, no_psks, kNow);
  if (!commit || !commit->welcome) std::abort();
  return framed(own, *commit->welcome);
}

void check_welcome(const mls::KeyPackageBundle& own, BytesView bytes) {
  auto message = mls::decode<mls::MlsMessage>(bytes, "MLSMessage");
  if (!message) return;
  const Bytes again = mls::encode(*message);
  if (!std::ranges::equal(again, bytes)) std::abort();
  const auto* welcome = std::get_if<mls::Welcome>(&message->message);
  if (welcome == nullptr) return;
  (void)mls::welcome_key_package_refs(*welcome);
  const auto no_psks = [](const mls::PreSharedKeyId&) -> std::optional<crypto::SecretBytes> { return {}; };
  auto staged = mls::stage_welcome(*welcome, own, std::nullopt, no_psks);
  if (!staged) {
    if (staged.error().text.empty()) std::abort();
    return;
  }
  if (!mls::read_public_group(staged->group_info)) std::abort();
  const mls::GroupState joined = mls::join_group(std::move(*staged));
  const mls::LeafNode* leaf = joined.tree.leaf(joined.own_leaf());
  if (leaf == nullptr || leaf->signature_key != own.key_package.leaf_node.signature_key) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzzing::write_seeds_if_empty(
      *argc, *argv,
      {seed_welcome(1, false), seed_welcome(3, false), seed_welcome(2, true), seed_welcome(3, false, true)});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const BytesView input(data, size);
  (void)mls::read_commit_facts(input);
  if (auto whole = mls::decode<mls::MlsMessage>(input, "MLSMessage")) {
    if (const auto* welcome = std::get_if<mls::Welcome>(&whole->message))
      (void)mls::welcome_key_package_refs(*welcome);
    if (const auto* info = std::get_if<mls::GroupInfo>(&whole->message)) (void)mls::read_public_group(*info);
  }
  if (size < 2) return 0;
  const std::size_t length = std::size_t{data[0]} << 8 | data[1];
  if (size - 2 < length) return 0;
  auto own = mls::decode<mls::KeyPackageBundle>(input.subspan(2, length), "KeyPackageBundle");
  if (!own) return 0;
  check_welcome(*own, input.subspan(2 + length));
  return 0;
}

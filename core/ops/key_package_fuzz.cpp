// libFuzzer target for a key package taken from the relay: check_key_package
// for the identity and signature key the package itself names, at a fixed
// time. An accepted package is valid by the MLS layer's own check too, was
// its only encoding, and is refused for any other identity or key. Never a
// crash or a read past the input. Seeds (packages of this time, signed) are
// made here, since signatures cannot be checked in.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/fuzz_seeds.h"
#include "core/ops/key_package_check.h"
#include "mls/key_packages.h"
#include "mls/messages.h"

namespace {

using namespace nolvane;

constexpr std::int64_t kNow = 1'800'000'000'000;

Bytes seed_package(const std::string& identity, bool last_resort) {
  auto signer = mls::generate_signer();
  if (!signer) std::abort();
  auto bundle = mls::build_key_package(*signer, mls::basic_credential(identity), last_resort, kNow);
  if (!bundle) std::abort();
  return mls::key_package_message(bundle->key_package);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzzing::write_seeds_if_empty(*argc, *argv,
                                {seed_package(std::string(32, 'a') + "/dev1", false),
                                 seed_package(std::string(32, 'b') + "/agent-x", true)});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const BytesView input(data, size);
  auto message = mls::decode<mls::MlsMessage>(input, "MLSMessage");
  const mls::KeyPackage* package = message ? std::get_if<mls::KeyPackage>(&message->message) : nullptr;
  if (package == nullptr) {
    auto checked = core::net::check_key_package(input, "x", {}, kNow);
    if (checked || checked.error().empty()) std::abort();
    return 0;
  }
  const auto* basic = std::get_if<mls::BasicCredential>(&package->leaf_node.credential.body);
  const std::string identity = basic ? std::string(basic->identity.begin(), basic->identity.end()) : "";
  const Bytes& key = package->leaf_node.signature_key;
  auto checked = core::net::check_key_package(input, identity, key, kNow);
  if (!checked) {
    if (checked.error().empty()) std::abort();
    return 0;
  }
  if (!mls::validate_key_package(*package, kNow)) std::abort();
  const Bytes again = mls::key_package_message(*package);
  if (!std::ranges::equal(again, input)) std::abort();
  if (core::net::check_key_package(input, identity + "x", key, kNow)) std::abort();
  Bytes other_key = key;
  if (other_key.empty()) std::abort();
  other_key[0] ^= 1;
  if (core::net::check_key_package(input, identity, other_key, kNow)) std::abort();
  return 0;
}

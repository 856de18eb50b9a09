// Extensions travel as (type, bytes) so that unknown ones round-trip
// untouched; the bodies of the kinds we understand are read on demand.
#pragma once

#include <optional>
#include <vector>

#include "base/bytes.h"
#include "mls/codec.h"
#include "mls/error.h"
#include "mls/leaf_node.h"
#include "mls/wire_types.h"

namespace nolvane::mls {

// struct {
//     HPKEPublicKey external_pub;
// } ExternalPub;
struct ExternalPub {
  Bytes external_pub;

  bool operator==(const ExternalPub&) const = default;
  NV_MLS_FIELDS(external_pub)
};

// struct {
//   SignaturePublicKey signature_key;
//   Credential credential;
// } ExternalSender;
struct ExternalSender {
  Bytes signature_key;
  Credential credential;

  bool operator==(const ExternalSender&) const = default;
  NV_MLS_FIELDS(signature_key, credential)
};

// struct {
//     ExtensionType extension_types<V>;
//     ProposalType proposal_types<V>;
//     CredentialType credential_types<V>;
// } RequiredCapabilities;
struct RequiredCapabilities {
  std::vector<ExtensionType> extension_types;
  std::vector<ProposalType> proposal_types;
  std::vector<CredentialType> credential_types;

  bool operator==(const RequiredCapabilities&) const = default;
  NV_MLS_FIELDS(extension_types, proposal_types, credential_types)
};

// The first extension of that type, or nothing.
const Extension* find_extension(const std::vector<Extension>& extensions, ExtensionType type);

// Errors name the extension whose body did not decode.
[[nodiscard]] MlsResult<ExternalPub> read_external_pub(const Extension& extension);
// ExternalSender external_senders<V>;
[[nodiscard]] MlsResult<std::vector<ExternalSender>> read_external_senders(const Extension& extension);
[[nodiscard]] MlsResult<RequiredCapabilities> read_required_capabilities(const Extension& extension);

// An extension list as a group may accept it: no type twice, and the bodies
// of the types we know decode. Unknown types pass untouched, and so does the
// body of `decoded_apart`, which the caller decodes itself.
[[nodiscard]] MlsResult<void> check_extensions(const std::vector<Extension>& extensions,
                                               ExtensionType decoded_apart = ExtensionType::kReserved);

template <typename Body>
Extension make_extension(ExtensionType type, const Body& body) {
  return Extension{type, encode(body)};
}

}  // namespace nolvane::mls

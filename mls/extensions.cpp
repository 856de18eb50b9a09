#include "mls/extensions.h"

#include <set>
#include <string>

#include "mls/tree_nodes.h"

namespace nolvane::mls {
namespace {

template <typename Body>
MlsResult<Body> read_body(const Extension& extension, ExtensionType expected, const char* name) {
  if (extension.extension_type != expected) {
    return std::unexpected(mls_error(MlsErrorKind::kInvalid, std::string("read ") + name + " extension",
                                     "wrong extension type"));
  }
  return decode<Body>(extension.extension_data, std::string(name) + " extension");
}

}  // namespace

const Extension* find_extension(const std::vector<Extension>& extensions, ExtensionType type) {
  for (const Extension& extension : extensions) {
    if (extension.extension_type == type) return &extension;
  }
  return nullptr;
}

MlsResult<ExternalPub> read_external_pub(const Extension& extension) {
  return read_body<ExternalPub>(extension, ExtensionType::kExternalPub, "external_pub");
}

MlsResult<std::vector<ExternalSender>> read_external_senders(const Extension& extension) {
  return read_body<std::vector<ExternalSender>>(extension, ExtensionType::kExternalSenders,
                                                "external_senders");
}

MlsResult<RequiredCapabilities> read_required_capabilities(const Extension& extension) {
  return read_body<RequiredCapabilities>(extension, ExtensionType::kRequiredCapabilities,
                                         "required_capabilities");
}

MlsResult<void> check_extensions(const std::vector<Extension>& extensions, ExtensionType decoded_apart) {
  std::set<ExtensionType> seen;
  for (const Extension& extension : extensions) {
    if (!seen.insert(extension.extension_type).second) {
      return std::unexpected(mls_error(
          MlsErrorKind::kInvalid, "check extensions",
          "type " + std::to_string(static_cast<unsigned>(extension.extension_type)) + " appears twice"));
    }
    if (extension.extension_type == decoded_apart) continue;
    switch (extension.extension_type) {
      case ExtensionType::kRatchetTree:
        NV_TRY_VOID(read_ratchet_tree(extension));
        break;
      case ExtensionType::kRequiredCapabilities:
        NV_TRY_VOID(read_required_capabilities(extension));
        break;
      case ExtensionType::kExternalPub:
        NV_TRY_VOID(read_external_pub(extension));
        break;
      case ExtensionType::kExternalSenders:
        NV_TRY_VOID(read_external_senders(extension));
        break;
      default:
        break;
    }
  }
  return {};
}

}  // namespace nolvane::mls

/*
 * Holds the missing-value sentences whose value has a fixed type, so they need no template, and
 * the sentence for an agent without a provider. A present false or 0 passes as a value:
 * msg_read_no_more(false) returns false, and only an empty optional becomes the error.
 */
#include "core/net/texts.h"

#include <fmt/format.h>

namespace nolvane::core::net {

std::expected<bool, NetError> msg_read_no_more(std::optional<bool> v) {
  return detail::unexpected_if_absent(std::move(v), "a read answer has no more");
}

std::expected<bool, NetError> msg_answer_not_bool(std::optional<bool> v) {
  return detail::unexpected_if_absent(std::move(v), "an answer has no true or false lastResort");
}

std::expected<std::uint64_t, NetError> msg_file_get_no_size(std::optional<std::uint64_t> v) {
  return detail::unexpected_if_absent(std::move(v), "fileGet answered without a size");
}

std::expected<std::uint64_t, NetError> msg_blob_get_no_size(std::optional<std::uint64_t> v) {
  return detail::unexpected_if_absent(std::move(v), "blobGet answered without a size");
}

std::string provider_gone_text(std::string_view agent_name, std::optional<std::string_view> provider) {
  // A named provider means one was chosen and is gone; the sentence names the agent and leaves the
  // provider's name out.
  if (provider) return fmt::format("the provider {} was set up with is gone from this computer", agent_name);
  return fmt::format("no provider is chosen for {} on this computer", agent_name);
}

}  // namespace nolvane::core::net

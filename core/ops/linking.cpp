/*
 * Prepares the new device's side of a linking run and words how a pairing ended. The functions
 * share no state: begin_new_device_link checks the code before it leaves the assembly to
 * make_new_device_link.
 */
#include "core/ops/linking.h"

#include "core/link/code.h"
#include "core/net/own_identity.h"

namespace nolvane::core::net {

NewDeviceLink make_new_device_link(std::string session, std::string_view server, std::string pairing,
                                   std::string password) {
  while (server.ends_with('/')) server.remove_suffix(1);
  return {std::move(session), std::string(server), std::move(pairing), std::move(password)};
}

expected<NewDeviceLink, NetError> begin_new_device_link(std::string_view server, std::string session,
                                                        std::string_view code) {
  if (!link::is_six_digits(code))
    return unexpected(NetError::link(LinkError::bad_password("a code is exactly six digits")));
  return make_new_device_link(std::move(session), server, "code", std::string(code));
}

expected<std::string, NetError> own_identity_for_linking(const std::optional<std::string>& identity) {
  if (!identity)
    return unexpected(NetError::message("this store has no identity yet; make one before linking"));
  NV_TRY(const std::string_view person, split_identity(*identity));
  return std::string(person);
}

NetError msg_linking_ended(const NetError& ended) {
  if (ended.kind() == NetError::Kind::Closed) {
    // The match is on the whole text: "the code was wrong." with a full stop falls through to the
    // refusal below.
    if (ended.text() == "the code was wrong") {
      return NetError::link(LinkError::wrong_code_or_tampered());
    }
    return NetError::refused("the linking ended: " + ended.text());
  }
  return NetError::refused("the linking ended: " + ended.to_string());
}

}  // namespace nolvane::core::net

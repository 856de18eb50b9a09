// Shared sentences for a missing value or a failed step, and the small text
// helpers of the relay layer. The sentences are shown to
// people and compared by tests: lower case, no full stop.
//
// Two shapes:
//  - missing value: given an optional, the value when present (an empty but
//    present value passes), else the error with the fixed text;
//  - failed step: given an expected, the value on success, else the error whose
//    text is the sentence followed by the step's own error text.
// A step's error text is the error itself when it is text, else its message()
// (store errors, std::error_code, boost::system::error_code).
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/net/error.h"

namespace nolvane::core::net {

namespace detail {

template <typename E>
std::string cause_text(const E& error) {
  // Decided at compile time, and the branch not taken is not instantiated, so a std::string error
  // needs no message() and an error code needs no conversion to text. An error type with neither
  // fails to compile.
  if constexpr (std::convertible_to<const E&, std::string_view>) {
    return std::string(std::string_view(error));
  } else {
    return std::string(error.message());
  }
}

// make is called only when the value is absent, so a present value costs no building of an error.
// The error type is whatever make returns, so the same helper serves NetError and plain text.
// Since T is deduced, the parameter binds only to an rvalue, and callers have to write std::move.
template <typename T, typename Make>
auto present_or(std::optional<T>&& value, Make&& make) -> std::expected<T, decltype(make())> {
  // Tests that the optional is filled, not what it holds: an optional holding 0 returns 0, and one
  // holding an empty string returns the empty string.
  if (value) return std::move(*value);
  return std::unexpected(make());
}

// The counterpart of present_or for a step that can fail. The make(std::string()) in the return
// type is not run; it only names the error type. make itself is called at most once, with the
// cause, and not at all on success.
template <typename T, typename E, typename Make>
auto succeeded_or(std::expected<T, E>&& step, Make&& make)
    -> std::expected<T, decltype(make(std::string()))> {
  if (step) {
    // A void step has no value to move out, so success is returned empty; std::move(*step) would
    // not compile for it.
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*step);
    }
  }
  // Only the words of the step's error go on. Its kind or code is not kept, so a caller that needs
  // them must look before wrapping the step.
  return std::unexpected(make(cause_text(step.error())));
}

template <typename T>
std::expected<T, NetError> unexpected_if_absent(std::optional<T>&& value, const char* text) {
  return present_or(std::move(value), [&] { return NetError::unexpected(text); });
}

template <typename T>
std::expected<T, std::string> text_if_absent(std::optional<T>&& value, const char* text) {
  // The explicit std::string fixes the error type; returning text itself would make present_or's
  // error a const char*.
  return present_or(std::move(value), [&] { return std::string(text); });
}

// `prefix` is the sentence up to its final "{}".
template <typename T, typename E>
std::expected<T, std::string> text_on_failure(std::expected<T, E>&& step, const char* prefix) {
  // Prefix and cause are joined with nothing between, so the prefix has to end with its own colon
  // and space. "the rooms could not be read: " and the cause "locked" give "the rooms could not be
  // read: locked".
  return succeeded_or(std::move(step), [&](std::string cause) { return std::string(prefix) + cause; });
}

template <typename T, typename E>
std::expected<T, NetError> unexpected_on_failure(std::expected<T, E>&& step, const char* prefix) {
  return succeeded_or(std::move(step),
                      [&](std::string cause) { return NetError::unexpected(std::string(prefix) + cause); });
}

}  // namespace detail

// ---- Missing values, NetError::Unexpected ----

template <typename T>
[[nodiscard]] std::expected<T, NetError> msg_nonce_not_hex(std::optional<T> v) {
  // No hex is checked here. The caller decodes and passes an empty optional when that fails; a
  // filled one is returned whatever it holds.
  return detail::unexpected_if_absent(std::move(v), "the challenge's nonce is not hex");
}
template <typename T>
[[nodiscard]] std::expected<T, NetError> msg_no_nonce(std::optional<T> v) {
  return detail::unexpected_if_absent(std::move(v), "the challenge has no nonce");
}
// T is deduced from the optional, so a caller passes a typed one; a bare std::nullopt does not
// compile. The parameter is taken by value, so an lvalue is copied, while a moved optional has its
// value moved on to the result.
template <typename T>
[[nodiscard]] std::expected<T, NetError> msg_auth_result_no_account_key(std::optional<T> v) {
  return detail::unexpected_if_absent(std::move(v), "the auth/result answer has no account key");
}
template <typename T>
[[nodiscard]] std::expected<T, NetError> msg_signup_no_nickname(std::optional<T> v) {
  return detail::unexpected_if_absent(std::move(v), "the signup answer has no nickname");
}
template <typename T>
[[nodiscard]] std::expected<T, NetError> msg_signup_no_session(std::optional<T> v) {
  return detail::unexpected_if_absent(std::move(v), "the signup answer has no session");
}
// A page with no entries passes, because a filled optional holding an empty list is a value; only
// a missing list is the error.
template <typename T>
[[nodiscard]] std::expected<T, NetError> msg_read_no_entries(std::optional<T> v) {
  return detail::unexpected_if_absent(std::move(v), "a read answer has no entries");
}
template <typename T>
[[nodiscard]] std::expected<T, NetError> msg_read_no_admins(std::optional<T> v) {
  return detail::unexpected_if_absent(std::move(v), "a read answer's holders has no admins list");
}
// The type is fixed here, so these four are ordinary functions with bodies in texts.cpp, and
// unlike the templates they accept a bare std::nullopt.
[[nodiscard]] std::expected<bool, NetError> msg_read_no_more(std::optional<bool> v);
[[nodiscard]] std::expected<bool, NetError> msg_answer_not_bool(std::optional<bool> v);
[[nodiscard]] std::expected<std::uint64_t, NetError> msg_file_get_no_size(std::optional<std::uint64_t> v);
[[nodiscard]] std::expected<std::uint64_t, NetError> msg_blob_get_no_size(std::optional<std::uint64_t> v);
template <typename T>
[[nodiscard]] std::expected<T, NetError> msg_no_vouched_key(std::string_view identity, std::optional<T> v) {
  // The identity goes into the sentence, so the fixed-text helper does not fit. It is made a
  // std::string first because a literal and a string_view cannot be joined with +; the join
  // happens only when the key is absent.
  return detail::present_or(std::move(v), [&] {
    return NetError::unexpected("no vouched signature key for " + std::string(identity));
  });
}
template <typename T>
[[nodiscard]] std::expected<T, NetError> msg_invites_no_list(std::optional<T> v) {
  return detail::unexpected_if_absent(std::move(v), "an invites answer has no invites");
}
template <typename T>
[[nodiscard]] std::expected<T, NetError> msg_account_key_not_hex(std::optional<T> v) {
  return detail::unexpected_if_absent(std::move(v), "the account key is not hex");
}
template <typename T>
[[nodiscard]] std::expected<T, NetError> msg_refusal_no_reason(std::optional<T> v) {
  return detail::unexpected_if_absent(std::move(v), "the refusal has no reason");
}
template <typename T>
[[nodiscard]] std::expected<T, NetError> msg_account_no_room_count(std::optional<T> v) {
  return detail::unexpected_if_absent(std::move(v), "the account message has no room count");
}

// ---- Missing values, other NetError kinds ----

template <typename T>
[[nodiscard]] std::expected<T, NetError> msg_no_identity_for_linking(std::optional<T> v) {
  // NetError::message rather than unexpected, since what is missing belongs to this device's own
  // store and not to an answer of the relay.
  return detail::present_or(
      std::move(v), [] { return NetError::message("this store has no identity; make one before linking"); });
}
template <typename T>
[[nodiscard]] std::expected<T, NetError> msg_kept_place_not_folder(std::optional<T> v) {
  return detail::present_or(
      std::move(v), [] { return NetError::file_invalid("the place for kept files is not a folder"); });
}

// ---- Failed steps, NetError ----

template <typename T, typename E>
[[nodiscard]] std::expected<T, NetError> msg_protocol_header(std::expected<T, E> step) {
  // T may be void in the failed-step functions, for a step that only succeeds or fails; the
  // success is then returned empty.
  return detail::unexpected_on_failure(std::move(step), "the protocol version is not a header value: ");
}
template <typename T, typename E>
[[nodiscard]] std::expected<T, NetError> msg_answer_request_not_written(std::expected<T, E> step) {
  return detail::unexpected_on_failure(std::move(step), "the answer request could not be written: ");
}
template <typename T, typename E>
[[nodiscard]] std::expected<T, NetError> msg_session_header(std::expected<T, E> step) {
  return detail::unexpected_on_failure(std::move(step), "the session does not fit an authorization header: ");
}
// "{address} is not a WebSocket address: {cause}".
template <typename T, typename E>
[[nodiscard]] std::expected<T, NetError> msg_not_websocket_address(std::string_view address,
                                                                   std::expected<T, E> step) {
  return detail::succeeded_or(std::move(step), [&](std::string cause) {
    return NetError::connection_failed(std::string(address) + " is not a WebSocket address: " + cause);
  });
}
// "making {name} failed: {cause}"; `name` is the file's name as messages show it.
template <typename T, typename E>
[[nodiscard]] std::expected<T, NetError> msg_making_failed(std::string_view name, std::expected<T, E> step) {
  // With the name a.txt and the cause "disk full" the text is "making a.txt failed: disk full".
  // The name is a view read before this returns, so it need only live through the call.
  return detail::succeeded_or(std::move(step), [&](std::string cause) {
    return NetError::connection_failed("making " + std::string(name) + " failed: " + cause);
  });
}

// ---- Missing values, plain text ----

template <typename T>
[[nodiscard]] std::expected<T, std::string> msg_no_identity_yet(std::optional<T> v) {
  return detail::text_if_absent(std::move(v), "this device has no identity yet");
}
template <typename T>
[[nodiscard]] std::expected<T, std::string> msg_no_device_part(std::optional<T> v) {
  return detail::text_if_absent(std::move(v), "this device's identity has no device part");
}
// The error is plain text, so this result can itself be the step of a failed-step function: passed
// to msg_setup_not_saved, it gives "the setup could not be saved: this computer is not signed in".
template <typename T>
[[nodiscard]] std::expected<T, std::string> msg_not_signed_in(std::optional<T> v) {
  return detail::text_if_absent(std::move(v), "this computer is not signed in");
}
template <typename T>
[[nodiscard]] std::expected<T, std::string> msg_no_account_key_yet(std::optional<T> v) {
  return detail::text_if_absent(std::move(v), "this device has no account key yet");
}
template <typename T>
[[nodiscard]] std::expected<T, std::string> msg_account_key_missing(std::optional<T> v) {
  return detail::text_if_absent(std::move(v), "the account key is missing after it was made");
}
template <typename T>
[[nodiscard]] std::expected<T, std::string> msg_no_room_name_yet(std::optional<T> v) {
  return detail::text_if_absent(
      std::move(v), "this room has no name yet, so its description cannot be set; try again in a moment");
}
template <typename T>
[[nodiscard]] std::expected<T, std::string> msg_no_such_agent(std::optional<T> v) {
  return detail::text_if_absent(std::move(v), "no such agent");
}

// ---- Failed steps, plain text ----

#define NOLVANE_NET_TEXT_ON_FAILURE(name, prefix)                              \
  template <typename T, typename E>                                            \
  [[nodiscard]] std::expected<T, std::string> name(std::expected<T, E> step) { \
    return detail::text_on_failure(std::move(step), prefix);                   \
  }

// Each line defines a whole function template, so no semicolon follows. A new one needs a prefix
// that ends in a colon and a space, and has to stand before the #undef that closes the list.
NOLVANE_NET_TEXT_ON_FAILURE(msg_account_key_unreadable, "the account key could not be read: ")
NOLVANE_NET_TEXT_ON_FAILURE(msg_account_key_not_made, "the account key could not be made: ")
NOLVANE_NET_TEXT_ON_FAILURE(msg_identity_unreadable, "the identity could not be read: ")
NOLVANE_NET_TEXT_ON_FAILURE(msg_device_identity_not_made, "this device's identity could not be made: ")
NOLVANE_NET_TEXT_ON_FAILURE(msg_start_over_state, "the start-over state could not be read: ")
NOLVANE_NET_TEXT_ON_FAILURE(msg_nickname_not_recorded, "this device's nickname could not be recorded: ")
NOLVANE_NET_TEXT_ON_FAILURE(msg_room_name_unreadable, "the room's name could not be read: ")
NOLVANE_NET_TEXT_ON_FAILURE(msg_room_description_unreadable, "the room's description could not be read: ")
NOLVANE_NET_TEXT_ON_FAILURE(msg_rooms_unreadable, "the rooms could not be read: ")
NOLVANE_NET_TEXT_ON_FAILURE(msg_agents_folder, "the agents folder could not be made: ")
NOLVANE_NET_TEXT_ON_FAILURE(msg_agent_key_store, "this agent's key store could not be opened: ")
NOLVANE_NET_TEXT_ON_FAILURE(msg_agent_identity_unreadable, "this agent's identity could not be read: ")
NOLVANE_NET_TEXT_ON_FAILURE(msg_agent_identity_not_made, "this agent's identity could not be made: ")
NOLVANE_NET_TEXT_ON_FAILURE(msg_agent_key_not_vouched, "this agent's key could not be vouched for: ")
NOLVANE_NET_TEXT_ON_FAILURE(msg_setup_not_written, "the setup could not be written: ")
NOLVANE_NET_TEXT_ON_FAILURE(msg_setup_not_saved, "the setup could not be saved: ")
NOLVANE_NET_TEXT_ON_FAILURE(msg_agent_setup_not_removed, "the agent's setup could not be removed: ")
NOLVANE_NET_TEXT_ON_FAILURE(msg_connector_key_not_vouched, "the connector's key could not be vouched for: ")

#undef NOLVANE_NET_TEXT_ON_FAILURE

// "the members of {room} could not be read: {cause}".
template <typename T, typename E>
[[nodiscard]] std::expected<T, std::string> msg_members_unreadable(std::string_view room,
                                                                   std::expected<T, E> step) {
  // Written out because the room's name stands inside the sentence, while the macro above takes
  // only a fixed prefix. Room r with the cause "locked" gives "the members of r could not be read:
  // locked".
  return detail::succeeded_or(std::move(step), [&](std::string cause) {
    return "the members of " + std::string(room) + " could not be read: " + cause;
  });
}

// The reason an agent cannot answer for want of a provider: `provider` is the
// one the agent names (which this computer no longer has), or none.
std::string provider_gone_text(std::string_view agent_name, std::optional<std::string_view> provider);

}  // namespace nolvane::core::net

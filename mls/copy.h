// Deliberate copies of MLS state that holds secrets.
//
// crypto::SecretBytes has no implicit copy, so neither has any struct that
// holds one (GroupState, EpochSecrets, TreePrivate, ...). copy_of() makes the
// copy a transition needs, field by field through the struct's field list:
// a stored type lists every member there, or storing it would lose one.
#pragma once

#include <concepts>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "crypto/ed25519.h"
#include "crypto/secret.h"
#include "mls/codec.h"

namespace nolvane::mls {

namespace detail {

template <typename T>
constexpr bool holds_secret();

// A type that keeps its secrets in a form of its own copies them itself.
template <typename T>
concept CopiesItself = requires(const T& value) {
  { value.copy() } -> std::same_as<T>;
};

template <typename Tuple>
struct any_field_holds_secret;
template <typename... F>
struct any_field_holds_secret<std::tuple<F...>> {
  static constexpr bool value = (holds_secret<std::remove_cvref_t<F>>() || ...);
};

// Whether a plain copy of T would duplicate a secret (and so does not compile).
template <typename T>
constexpr bool holds_secret() {
  if constexpr (std::is_same_v<T, crypto::SecretBytes> || std::is_same_v<T, crypto::Ed25519Signer> ||
                CopiesItself<T>) {
    return true;
  } else if constexpr (is_vector<T>::value || is_optional<T>::value) {
    return holds_secret<typename T::value_type>();
  } else if constexpr (HasFields<T>) {
    return any_field_holds_secret<decltype(std::declval<const T&>().fields())>::value;
  } else {
    return false;
  }
}

}  // namespace detail

template <typename T>
T copy_of(const T& value) {
  if constexpr (!detail::holds_secret<T>()) {
    return value;
  } else if constexpr (std::is_same_v<T, crypto::SecretBytes> || std::is_same_v<T, crypto::Ed25519Signer> ||
                       detail::CopiesItself<T>) {
    return value.copy();
  } else if constexpr (detail::is_vector<T>::value) {
    T out;
    out.reserve(value.size());
    for (const auto& element : value) out.push_back(copy_of(element));
    return out;
  } else if constexpr (detail::is_optional<T>::value) {
    if (!value) return T{};
    return T{copy_of(*value)};
  } else {
    T out{};
    auto to = out.fields();
    const auto from = value.fields();
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((std::get<I>(to) = copy_of(std::get<I>(from))), ...);
    }(std::make_index_sequence<std::tuple_size_v<decltype(from)>>{});
    return out;
  }
}

}  // namespace nolvane::mls

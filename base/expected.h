// std::expected and the early-return helpers used with it everywhere.
#pragma once

#include <expected>
#include <utility>

namespace nolvane {

using std::expected;
using std::unexpected;

}  // namespace nolvane

#define NV_CONCAT_INNER(a, b) a##b
#define NV_CONCAT(a, b) NV_CONCAT_INNER(a, b)

// NV_TRY(auto x, f()) declares x from f()'s value or returns f()'s error.
#define NV_TRY(decl, expr) NV_TRY_IMPL(NV_CONCAT(nv_try_, __LINE__), decl, expr)
#define NV_TRY_IMPL(tmp, decl, expr)                                      \
  auto tmp = (expr);                                                      \
  if (!tmp.has_value()) return ::std::unexpected(std::move(tmp).error()); \
  decl = std::move(tmp).value()

// NV_TRY_VOID(f()) returns f()'s error when it has one.
#define NV_TRY_VOID(expr) NV_TRY_VOID_IMPL(NV_CONCAT(nv_try_, __LINE__), expr)
#define NV_TRY_VOID_IMPL(tmp, expr)                                         \
  do {                                                                      \
    auto tmp = (expr);                                                      \
    if (!tmp.has_value()) return ::std::unexpected(std::move(tmp).error()); \
  } while (false)

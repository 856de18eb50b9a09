/*
 * Wraps PCRE2 so that callers get compiled patterns and a three-way match result. Compiling yields
 * a code block and a match context that holds the limit, both owned by the pattern. Each search
 * goes through a Matcher with its own match data, which is what lets threads share one pattern.
 */
#include "core/checks/pattern.h"

// Must come before the include: it makes the plain pcre2_ names mean the 8-bit library.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

namespace nolvane::core::checks {

struct Pattern::Compiled {
  pcre2_code* code = nullptr;
  pcre2_match_context* context = nullptr;
  // Both calls accept null, so an object abandoned halfway through compile is freed as well.
  ~Compiled() {
    pcre2_match_context_free(context);
    pcre2_code_free(code);
  }
};

namespace {

// PCRE2_MATCH_INVALID_UTF lets ill-formed text be searched around its bad bytes instead of ending
// in an error.
constexpr std::uint32_t kOptions = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;

std::string engine_error(int code) {
  std::array<PCRE2_UCHAR, 256> buffer{};
  const int n = pcre2_get_error_message(code, buffer.data(), buffer.size());
  if (n < 0) return "the pattern does not compile";
  return std::string(reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(n));
}

}  // namespace

expected<Pattern, std::string> Pattern::compile(std::string_view source, std::uint32_t match_limit) {
  auto compiled = std::make_unique<Compiled>();
  int error = 0;
  PCRE2_SIZE error_offset = 0;
  compiled->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(), kOptions, &error,
                                 &error_offset, nullptr);
  if (compiled->code == nullptr) return unexpected(engine_error(error));
  // Without JIT support the interpreter serves; the results are the same.
  (void)pcre2_jit_compile(compiled->code, PCRE2_JIT_COMPLETE);
  compiled->context = pcre2_match_context_create(nullptr);
  if (compiled->context == nullptr) throw std::bad_alloc();
  pcre2_set_match_limit(compiled->context, match_limit);
  return Pattern(std::move(compiled));
}

Pattern::Pattern(std::string_view source, std::string_view failure) {
  auto made = compile(source);
  if (!made) {
    // The view need not end in a zero byte, so its length is passed along.
    std::fprintf(stderr, "%.*s\n", static_cast<int>(failure.size()), failure.data());
    std::abort();
  }
  compiled_ = std::move(made->compiled_);
}

Pattern::Pattern(std::unique_ptr<Compiled> compiled) : compiled_(std::move(compiled)) {}
Pattern::Pattern(Pattern&&) noexcept = default;
Pattern& Pattern::operator=(Pattern&&) noexcept = default;
Pattern::~Pattern() = default;

bool Pattern::found_in(std::string_view subject) const {
  Matcher matcher(*this);
  // One match is enough; a search that gives up also answers false.
  return matcher.next(subject, 0) == Step::match;
}

Pattern::Matcher::Matcher(const Pattern& pattern) : pattern_(pattern) {
  // Sized from the pattern, so the offsets of all its groups fit.
  data_ = pcre2_match_data_create_from_pattern(pattern.compiled_->code, nullptr);
  if (data_ == nullptr) throw std::bad_alloc();
}

Pattern::Matcher::~Matcher() { pcre2_match_data_free(static_cast<pcre2_match_data*>(data_)); }

Pattern::Step Pattern::Matcher::next(std::string_view subject, std::size_t offset) {
  const int rc =
      pcre2_match(pattern_.compiled_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(),
                  offset, 0, static_cast<pcre2_match_data*>(data_), pattern_.compiled_->context);
  if (rc >= 0) return Step::match;
  if (rc == PCRE2_ERROR_NOMATCH) return Step::none;
  // The match, depth or heap limit: the engine gave up, it found no absence.
  return Step::gave_up;
}

const std::size_t* Pattern::Matcher::groups() const {
  static_assert(sizeof(PCRE2_SIZE) == sizeof(std::size_t));
  // Points into the match data: the next search overwrites it and the matcher's destructor frees
  // it.
  return pcre2_get_ovector_pointer(static_cast<pcre2_match_data*>(data_));
}

}  // namespace nolvane::core::checks

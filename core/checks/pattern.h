// The regular-expression engine the checks share: PCRE2 with UTF and Unicode
// classes, JIT-compiled where the machine allows, run under a match limit so
// that no text can keep a check busy. A scan tells a limit hit apart from
// running out of matches. A compiled pattern is read-only and may be used
// from any thread at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/expected.h"

namespace nolvane::core::checks {

class Pattern {
 public:
  static constexpr std::uint32_t kMatchLimit = 10'000'000;
  // A group that took no part in the match.
  static constexpr std::size_t kUnset = ~std::size_t{0};

  // A fixed pattern: one that does not compile is a programming error that
  // stops the program with `failure`.
  explicit Pattern(std::string_view source, std::string_view failure = "check pattern");
  // A pattern made from outside words: the engine's error text on refusal.
  [[nodiscard]] static expected<Pattern, std::string> compile(std::string_view source,
                                                              std::uint32_t match_limit = kMatchLimit);

  Pattern(Pattern&&) noexcept;
  Pattern& operator=(Pattern&&) noexcept;
  ~Pattern();

  enum class Scan {
    done,     // every match was reported
    gave_up,  // the engine hit its limit; the text from `gave_up_at` on is unscanned
  };
  struct ScanEnd {
    Scan scan = Scan::done;
    std::size_t gave_up_at = 0;
  };

  // Calls `found(groups)` for every match, leftmost-first and without
  // overlap, from the start of `subject`; groups[2i] and groups[2i + 1] are
  // group i's byte range, kUnset when it took no part.
  template <typename Found>
  ScanEnd for_each_match(std::string_view subject, Found&& found) const {
    Matcher matcher(*this);
    std::size_t offset = 0;
    while (offset <= subject.size()) {
      const Step step = matcher.next(subject, offset);
      if (step == Step::none) return {};
      if (step == Step::gave_up) return {Scan::gave_up, offset};
      const std::size_t* groups = matcher.groups();
      found(groups);
      if (groups[1] > groups[0]) {
        offset = groups[1];
      } else {
        // An empty match moves on by one character.
        offset = groups[1] + 1;
        while (offset < subject.size() && (static_cast<unsigned char>(subject[offset]) & 0xC0) == 0x80)
          ++offset;
      }
    }
    return {};
  }

  bool found_in(std::string_view subject) const;

 private:
  struct Compiled;
  explicit Pattern(std::unique_ptr<Compiled> compiled);

  enum class Step { match, none, gave_up };
  class Matcher {
   public:
    explicit Matcher(const Pattern& pattern);
    Matcher(const Matcher&) = delete;
    Matcher& operator=(const Matcher&) = delete;
    ~Matcher();
    Step next(std::string_view subject, std::size_t offset);
    const std::size_t* groups() const;

   private:
    const Pattern& pattern_;
    void* data_ = nullptr;
  };

  std::unique_ptr<Compiled> compiled_;
};

}  // namespace nolvane::core::checks

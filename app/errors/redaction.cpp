/*
 * Hides private texts in two passes. The first replaces the needles of a list, byte by byte
 * through a sorted index; the second runs a regular expression over the result and replaces what
 * still looks like a file path. The list is either the app folder alone or everything
 * report_redaction_pairs reads from the store. The list must go first: it turns a folder at the
 * start of a path into words, and the tail left behind then no longer counts as a path.
 */
#include "app/errors/redaction.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>

#include "app/own_identity.h"
#include "core/store/identity.h"
#include "core/store/kept_files.h"
#include "core/store/people.h"
#include "core/store/profiles.h"
#include "core/store/rooms.h"
#include "core/store/settings.h"
#include "core/store/store.h"
#include "proto/identity.h"

namespace nolvane::app {

namespace {

namespace store = core::store;

// The cast matters where char is signed: a byte such as 0xC3 would otherwise be negative and index
// outside the 256 first-byte ranges.
unsigned char byte_at(std::string_view s, std::size_t i) { return static_cast<unsigned char>(s[i]); }

// True for UTF-8 bytes of the form 10xxxxxx. In "ë", bytes C3 AB, it is false for C3 and true for
// AB.
bool is_continuation_byte(unsigned char b) { return (b & 0xC0) == 0x80; }

// The needles sorted by bytes (equal needles by their listed order), with
// the range of each first byte: the needles standing at a position are
// found by narrowing that range one byte at a time.
class NeedleIndex {
 public:
  struct Entry {
    // Both views point into the strings of the caller's list, so that list must outlive the index
    // and stay unchanged.
    std::string_view needle;
    std::size_t order;  // place in the given list
    std::string_view word;
  };

  explicit NeedleIndex(const std::vector<Replacement>& pairs) {
    entries_.reserve(pairs.size());
    for (std::size_t k = 0; k < pairs.size(); ++k) {
      // Empty needles are dropped, so byte 0 exists in each entry and a match has at least one
      // byte.
      if (!pairs[k].needle.empty()) entries_.push_back({pairs[k].needle, k, pairs[k].word});
    }
    // string_view compares chars as unsigned bytes, the same order byte_at gives. The binary
    // searches in match depend on that agreement.
    std::sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
      const int c = a.needle.compare(b.needle);
      return c != 0 ? c < 0 : a.order < b.order;
    });
    std::size_t at = 0;
    for (std::size_t b = 0; b < 256; ++b) {
      // Needles starting with byte b fill first_[b] up to first_[b + 1]; the two are equal when
      // there are none. The extra slot 256 closes the range of byte 255.
      first_[b] = at;
      while (at < entries_.size() && byte_at(entries_[at].needle, 0) == b) ++at;
    }
    first_[256] = at;
  }

  // The entry to replace at `i`: the longest needle standing there, the
  // first listed among equal ones (they sort together, lowest order first).
  const Entry* match(std::string_view text, std::size_t i) const {
    const unsigned char c = byte_at(text, i);
    std::size_t lo = first_[c];
    std::size_t hi = first_[c + 1];
    std::optional<std::size_t> best;
    // At the top of each round the entries in [lo, hi) share their first `depth` bytes with the
    // text at `i`. With needles "ab" and "abd" on "abx", round 2 records "ab", then the search for
    // "x" empties the range, and "ab" is the answer.
    for (std::size_t depth = 1; lo < hi; ++depth) {
      // Needles of exactly this length sort first in the range.
      if (entries_[lo].needle.size() == depth) {
        // Entries of this length are equal, so the first of them has the lowest order. The loop
        // then steps over them because they have no byte at `depth` for the searches below to
        // read. A longer needle found later overwrites best.
        best = lo;
        while (lo < hi && entries_[lo].needle.size() == depth) ++lo;
      }
      // Once the text has ended, the needles still in the range are longer than what is left and
      // cannot match.
      if (lo == hi || i + depth >= text.size()) break;
      const unsigned char next = byte_at(text, i + depth);
      auto first = entries_.begin() + static_cast<std::ptrdiff_t>(lo);
      auto last = entries_.begin() + static_cast<std::ptrdiff_t>(hi);
      first =
          std::partition_point(first, last, [&](const Entry& e) { return byte_at(e.needle, depth) < next; });
      last =
          std::partition_point(first, last, [&](const Entry& e) { return byte_at(e.needle, depth) == next; });
      lo = static_cast<std::size_t>(first - entries_.begin());
      hi = static_cast<std::size_t>(last - entries_.begin());
    }
    return best ? &entries_[*best] : nullptr;
  }

 private:
  std::vector<Entry> entries_;
  std::array<std::size_t, 257> first_{};
};

// The path pattern, compiled once and shared read-only.
class PathPattern {
 public:
  PathPattern() {
    // Group 1 is the start of the text or the character before the path, group 2 the path itself.
    // PCRE2_UCP lets \s take in Unicode white space, and PCRE2_MATCH_INVALID_UTF allows texts that
    // are not valid UTF-8.
    static constexpr std::string_view kSource =
        R"re((^|[\s'"(=\[,])((?:[A-Za-z]:\\|\\\\|~/|/)[^\s'")\],]+))re";
    int error = 0;
    PCRE2_SIZE error_offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kSource.data()), kSource.size(),
                          PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error, &error_offset, nullptr);
    if (code_ == nullptr) throw std::logic_error("the path pattern does not compile");
    // Without JIT the interpreter gives the same matches.
    (void)pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);
  }
  PathPattern(const PathPattern&) = delete;
  PathPattern& operator=(const PathPattern&) = delete;

  std::string redact(std::string_view text) const {
    pcre2_match_data* data = pcre2_match_data_create_from_pattern(code_, nullptr);
    if (data == nullptr) throw std::bad_alloc();
    std::string out;
    out.reserve(text.size());
    PCRE2_SIZE copied = 0;
    PCRE2_SIZE offset = 0;
    while (offset < text.size()) {
      // The whole text is passed with an offset, not a shortened copy, so that ^ matches only at
      // the real start and not where the previous match ended.
      const int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), offset, 0,
                                 data, nullptr);
      if (rc < 0) break;
      const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data);
      out.append(text.substr(copied, ov[0] - copied));
      // The vector holds start and end offsets in pairs: 0 and 1 for the match, 2 and 3 for group
      // 1, 4 and 5 for the path. Thus " /x" has a path of 2 bytes and is copied back, while " ~/x"
      // has 3 and becomes " a path".
      if (ov[5] - ov[4] >= 3) {
        out.append(text.substr(ov[2], ov[3] - ov[2]));
        out.append(kPathWord);
      } else {
        out.append(text.substr(ov[0], ov[1] - ov[0]));
      }
      // A match is never empty: the path has at least two bytes.
      copied = offset = ov[1];
    }
    out.append(text.substr(copied));
    pcre2_match_data_free(data);
    return out;
  }

 private:
  pcre2_code* code_ = nullptr;
};

const PathPattern& path_pattern() {
  // Built on the first call; the language makes concurrent first callers wait for that one
  // construction.
  static const PathPattern pattern;
  return pattern;
}

// Adds a pair for a value that is read, present and not empty.
template <typename Read>
void add_read(std::vector<Replacement>& pairs, const Read& read, std::string_view word) {
  // The outer value is unset when the read failed, the inner one when nothing is stored.
  if (!read || !*read || (*read)->empty()) return;
  pairs.push_back({std::move(**read), word});
}

void add_nickname(std::vector<Replacement>& pairs, const store::Store& s, std::string_view person) {
  add_read(pairs, store::person_nickname(s, person), kSomeoneWord);
}

}  // namespace

std::string replace_listed_texts(std::string_view text, const std::vector<Replacement>& pairs) {
  const NeedleIndex index(pairs);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    // Needles are whole characters, so only a character's first byte can
    // start one.
    if (!is_continuation_byte(byte_at(text, i))) {
      if (const auto* found = index.match(text, i)) {
        out.append(found->word);
        // The step is never zero, and it passes over the whole needle, so matches cannot overlap.
        i += found->needle.size();
        continue;
      }
    }
    out.push_back(text[i]);
    ++i;
  }
  return out;
}

std::string redact_paths(std::string_view text) { return path_pattern().redact(text); }

std::string redact_app_folder(const std::filesystem::path& app_folder, std::string_view text) {
  const std::vector<Replacement> pairs{{store::display_path(app_folder), kAppFolderWord}};
  return redact_paths(replace_listed_texts(text, pairs));
}

// Order matters only between equal needles, where the first listed gives the word. A person with a
// display-name record who is also a member adds the same nickname twice, which changes nothing.
// Each read is checked by itself, so one that fails does not stop the ones after it.
std::vector<Replacement> report_redaction_pairs(const store::Store& s) {
  std::vector<Replacement> pairs;
  const std::string folder = store::display_path(s.path().parent_path());
  if (!folder.empty()) pairs.push_back({folder, kAppFolderWord});
  if (auto rooms = store::room_ids(s)) {
    for (const auto& room : *rooms) {
      add_read(pairs, store::room_name(s, room), kRoomWord);
      add_read(pairs, store::room_profile_name(s, room), kSomeoneWord);
      if (auto rows = store::room_profile_rows(s, room)) {
        for (auto& row : *rows) {
          if (!row.name.empty()) pairs.push_back({std::move(row.name), kSomeoneWord});
          add_nickname(pairs, s, row.person);
        }
      }
      if (auto members = store::room_members(s, room)) {
        for (const auto& member : *members) {
          const std::string_view person = proto::person_of(member);
          add_read(pairs, store::profile_name_in_room(s, room, person), kSomeoneWord);
          add_nickname(pairs, s, person);
        }
      }
    }
  }
  add_read(pairs, store::profile_name(s), kSomeoneWord);
  if (auto own = stored_own_identity(s); own && *own) add_nickname(pairs, s, proto::person_of(**own));
  if (auto files = store::all_message_files(s)) {
    for (auto& file : *files) {
      if (!file.name.empty()) pairs.push_back({std::move(file.name), kFileWord});
    }
  }
  return pairs;
}

std::string redact_report_text(const store::Store& s, std::string_view text) {
  return redact_paths(replace_listed_texts(text, report_redaction_pairs(s)));
}

}  // namespace nolvane::app

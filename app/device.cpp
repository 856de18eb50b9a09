/*
 * Works out the name this device goes by and turns dropped files into attachment entries. A
 * computer name is folded into a short lowercase base, new_device_part adds random hex digits, and
 * device_label takes them off again. this_device_identity prefers the stored identity and
 * otherwise uses a part kept in CoreState, so a run sticks to one name. dropped_file_entry looks
 * only at a file's metadata and first bytes.
 */
#include "app/device.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

#include "app/own_identity.h"
#include "app/settings_file.h"
#include "app/store_key.h"
#include "base/encoding.h"
#include "base/unicode.h"
#include "core/net/store_adapter.h"
#include "core/records/ids.h"
#include "core/store/identity.h"

namespace nolvane::app {
namespace {

constexpr std::size_t kBaseLimit = 24;
// Leaves room for the suffix: 17 characters, a dash and six hex digits make 24, the same as
// kBaseLimit.
constexpr std::size_t kPartBaseLimit = 17;
constexpr std::size_t kWalkLimit = 64;

// White space is trimmed only for the test; the text comes back as it was. A newline at the end of
// a host name file therefore stays, and device_base later drops it.
std::optional<std::string> usable(std::string text) {
  if (!is_valid_utf8(text) || trim_white_space(text).empty()) return std::nullopt;
  return text;
}

std::optional<std::string> from_env(const char* name) {
  const char* value = std::getenv(name);
  // getenv gives null for an unset variable. Unset, blank and badly encoded values all end as
  // "none", so computer_name moves on to its next source.
  if (value == nullptr) return std::nullopt;
  return usable(value);
}

std::optional<std::string> from_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return usable(std::move(text));
}

bool is_word(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }

void drop_trailing_dashes(std::string& text) {
  while (!text.empty() && text.back() == '-') text.pop_back();
}

// The last component of a path, ignoring trailing separators; none for a
// path that ends in ".." or names only the root.
std::optional<std::filesystem::path> last_component(const std::filesystem::path& path) {
  // The filename of "/a/b/" is empty, so the separators at the end are cut first to get "b". The
  // size check keeps a lone "/" from becoming an empty path.
  std::string text = path.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  const std::filesystem::path trimmed(text);
  std::filesystem::path name = trimmed.filename();
  if (name.empty() || name == "." || name == ".." || name == "/") return std::nullopt;
  return name;
}

}  // namespace

std::string computer_name() {
  if (auto name = from_env("COMPUTERNAME")) return *name;
  if (auto name = from_env("HOSTNAME")) return *name;
  if (auto name = from_file("/proc/sys/kernel/hostname")) return *name;
  if (auto name = from_file("/etc/hostname")) return *name;
  return {};
}

// Folds each run of other characters into one dash: "My PC (2)" gives "my-pc-2". The result is
// never empty, since "device" stands in when nothing usable is left.
std::string device_base(std::string_view name) {
  std::string out;
  bool in_run = false;
  // Byte by byte: every byte of a non-ASCII character is outside the kept
  // set, so a character and its neighbours fold into one run as required.
  for (char raw : name) {
    char c = (raw >= 'A' && raw <= 'Z') ? static_cast<char>(raw - 'A' + 'a') : raw;
    if (is_word(c)) {
      // The dash is written only when a kept character follows the run, so a run at the start or
      // the end leaves none.
      if (in_run && !out.empty()) out.push_back('-');
      in_run = false;
      out.push_back(c);
    } else {
      in_run = true;
    }
  }
  drop_trailing_dashes(out);
  // This cut comes before the leading marks are stripped, so the strip sees at most 64 characters.
  // It can leave a dash at the end, hence the second trim.
  if (out.size() > kWalkLimit) {
    out.resize(kWalkLimit);
    drop_trailing_dashes(out);
  }
  // Underscores count as kept characters, so a name may still start with them here: "_ a" has
  // become "_-a" and now gives "a".
  const std::size_t start = out.find_first_not_of("_-");
  out = start == std::string::npos ? std::string() : out.substr(start);
  if (out.empty()) return "device";
  // Only ASCII is left at this point, so cutting by bytes cannot split a character.
  if (out.size() > kBaseLimit) out.resize(kBaseLimit);
  drop_trailing_dashes(out);
  return out.empty() ? "device" : out;
}

// With the base "my-pc" and the bytes 0a, 01 and ff the result is "my-pc-0a01ff". The dashes are
// trimmed again after the cut, so that no double dash comes before the suffix.
std::string new_device_part(std::string_view name, const std::array<std::uint8_t, 3>& random) {
  std::string base = device_base(name);
  if (base.size() > kPartBaseLimit) base.resize(kPartBaseLimit);
  drop_trailing_dashes(base);
  if (base.empty()) base = "device";
  return fmt::format("{}-{:02x}{:02x}{:02x}", base, random[0], random[1], random[2]);
}

// Undoes new_device_part: in "my-pc-0a01ff" the seventh character from the end is a dash and six
// hex digits follow, which leaves "my-pc". Eight is the least length, one character plus the
// suffix. Any other name comes back whole.
std::string device_label(std::string_view name) {
  if (name.size() < 8 || name[name.size() - 7] != '-') return std::string(name);
  if (!is_lower_hex(name.substr(name.size() - 6))) return std::string(name);
  return std::string(name.substr(0, name.size() - 7));
}

namespace {

// Made once per run, for a device that has no stored identity yet.
expected<std::string, std::string> made_up_device_part(CoreState& state) {
  // Later calls find the part already set and get the same one. If the random source fails, the
  // field stays empty and the next call tries again.
  if (state.new_device_part.empty()) {
    std::array<std::uint8_t, 3> random{};
    NV_TRY_VOID(fill_system_random(random));
    state.new_device_part = new_device_part(computer_name(), random);
  }
  return state.new_device_part;
}

}  // namespace

expected<std::string, std::string> this_device_identity(CoreState& state, const core::store::Store& store) {
  NV_TRY(const std::optional<std::string> own, stored_own_identity(store));
  if (own) {
    const std::string& identity = *own;
    // Everything after the first slash is the device part, so an identity ending in "/desk" gives
    // "desk".
    const auto slash = identity.find('/');
    if (slash == std::string::npos)
      return unexpected(std::string("this device's stored identity has no device part"));
    return identity.substr(slash + 1);
  }
  return made_up_device_part(state);
}

// With a device present, a store that cannot be reached is an error. Falling back to a made-up
// part there could give a second name to a device that already has a stored one.
expected<std::string, std::string> this_device_identity(CoreState& state) {
  if (state.device) {
    auto store = core::net::store_of(*state.device, "reading this device's identity");
    if (!store) return unexpected(store.error().to_string());
    return this_device_identity(state, **store);
  }
  return made_up_device_part(state);
}

expected<PendingAttachment, std::string> dropped_file_entry(const std::filesystem::path& path,
                                                            const PictureDetector& picture_kind) {
  const std::optional<std::filesystem::path> component = last_component(path);
  const std::optional<std::string> name =
      component ? std::optional<std::string>(core::store::display_path(*component)) : std::nullopt;
  // The label serves the error messages, so a path without a usable last component can still be
  // reported.
  const std::string label = name ? fmt::format("\"{}\"", *name) : std::string("a dropped file");

  struct stat info{};
  // stat follows symbolic links, so a link to a regular file is accepted.
  if (::stat(path.c_str(), &info) != 0)
    return unexpected(fmt::format("{} could not be read: {}", label, errno_text(errno)));
  if (!S_ISREG(info.st_mode)) return unexpected(fmt::format("{} is not a file", label));
  if (!name) return unexpected(std::string("a dropped file has no name"));

  // A FIFO put in the file's place after the look above would block the
  // open under the window lock: opened without waiting, then looked at again.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return unexpected(fmt::format("{} could not be opened: {}", label, errno_text(errno)));
  // Asks about the opened descriptor, not the path, and overwrites info, so the size stored below
  // belongs to the file whose bytes are read.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return unexpected(fmt::format("{} is not a file", label));
  }
  std::uint8_t first[64];
  std::size_t got = 0;
  // One read may return less than was asked for, so the loop goes on until 64 bytes or the end of
  // the file. A shorter file leaves got smaller, down to 0 for an empty one, and only that many
  // bytes reach the detector.
  while (got < sizeof first) {
    const ssize_t n = ::read(fd, first + got, sizeof first - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may overwrite errno.
      const int error = errno;
      ::close(fd);
      return unexpected(fmt::format("{} could not be read: {}", label, errno_text(error)));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);

  PendingAttachment entry;
  if (auto format = picture_kind(BytesView(first, got))) {
    // The flag in PictureKind is the reverse of this test: false for these four formats, true for
    // any other the detector names.
    const bool cleanable = *format == "PNG" || *format == "GIF" || *format == "JPEG" || *format == "WebP";
    entry.picture = PictureKind{*format, !cleanable};
  }
  entry.id = core::records::new_message_id();
  entry.path = path;
  entry.name = *name;
  entry.size = static_cast<std::uint64_t>(info.st_size);
  return entry;
}

}  // namespace nolvane::app

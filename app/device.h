// This computer's device name and identity: the device part it takes when it
// signs in (a base from the computer's name, "-", six random hexadecimal
// digits), the name as shown to people, and the entry of a file dropped on
// the window.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/state.h"
#include "base/bytes.h"
#include "base/expected.h"

namespace nolvane::app {

// The first of $COMPUTERNAME, $HOSTNAME, /proc/sys/kernel/hostname and
// /etc/hostname that is valid UTF-8 and not only white space, as read (not
// trimmed); empty when none is.
std::string computer_name();

// Lower-case a-z, 0-9, "_" and "-" made from a computer's name: at most 24
// characters, never starting with "_" or "-" nor ending with "-"; "device"
// when nothing usable is left.
std::string device_base(std::string_view name);

// The base cut to 17 characters, "-" and the three bytes in lower-case hex.
std::string new_device_part(std::string_view name, const std::array<std::uint8_t, 3>& random);

// The name without the "-" and six lower-case hexadecimal digits that end a
// device part this program made; any other name unchanged.
std::string device_label(std::string_view name);

// This computer's device part: after the first "/" of the stored identity,
// or while the store is closed or holds none, the part made once per run and
// kept in `state`. Call with the state lock held.
[[nodiscard]] expected<std::string, std::string> this_device_identity(CoreState& state);
// The same with the identity read from `store`: the reader's while the
// client is lent, when `device` is empty though the store is open.
[[nodiscard]] expected<std::string, std::string> this_device_identity(CoreState& state,
                                                                      const core::store::Store& store);

// The picture format told from a file's first bytes ("PNG", "HEIC", ...), or
// none for anything else.
using PictureDetector = std::function<std::optional<std::string>(BytesView first_bytes)>;

// The pending entry of a file dropped on the window: its name, size and
// picture kind from its first 64 bytes, and a new id.
[[nodiscard]] expected<PendingAttachment, std::string> dropped_file_entry(
    const std::filesystem::path& path, const PictureDetector& picture_kind);

}  // namespace nolvane::app

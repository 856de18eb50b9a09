/*
 * Opens a sealed file into a temporary plain file and renames that to the destination, so a failed
 * opening leaves nothing new under the destination's name. Each failure after the temporary file
 * is created removes it again, and the sealed file is removed only when it is damaged or, on
 * request, after success.
 */
#include "core/files/kept_place.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>

#include "base/text.h"
#include "base/unicode.h"
#include "core/files/paths.h"
#include "core/files/sealed.h"
#include "core/files/streams.h"

namespace nolvane::core::files {
namespace {

// Only the file's own name: the folders above it stay out of messages.
std::string destination_name(const std::filesystem::path& destination) {
  const std::filesystem::path name = destination.filename();
  // A path that ends in a slash has an empty filename.
  if (name.empty()) return "the folder you chose";
  return utf8_lossy(std::string_view(name.native()));
}

net::NetError could_not_read(const std::filesystem::path& sealed, std::string_view cause) {
  return net::NetError::local(fmt::format("could not read {}: {}", path_to_message_text(sealed), cause));
}

net::NetError could_not_write(const std::filesystem::path& destination, std::string_view cause) {
  return net::NetError::local(fmt::format("could not write to {}: {}", destination_name(destination), cause));
}

}  // namespace

expected<void, net::NetError> make_kept_files_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  // create_directories answers without an error when a file stands at the
  // path; only a folder there is success.
  if (!ec && !std::filesystem::is_directory(folder, ec) && !ec) {
    // Reached only if neither call reported an error, so a real cause is not replaced.
    ec = std::make_error_code(std::errc::not_a_directory);
  }
  if (ec) {
    return unexpected(
        net::NetError::local(fmt::format("the folder for kept files could not be made: {}", ec.message())));
  }
  return {};
}

expected<void, net::NetError> open_kept_file_into_place(const std::filesystem::path& sealed,
                                                        const std::filesystem::path& plain_temp,
                                                        const std::filesystem::path& destination,
                                                        std::uint64_t size, BytesView key, BytesView sha256,
                                                        bool remove_sealed) {
  // Opened before the temporary file is created, so an unreadable source leaves nothing to clean
  // up.
  auto in = FileSource::open(sealed);
  if (!in) return unexpected(could_not_read(sealed, in.error()));
  auto out = FileSink::create(plain_temp);
  if (!out) return unexpected(could_not_write(destination, out.error()));

  auto opened = open_sealed_file(*in, *out, key, sha256, size);
  // Closed before either result is examined, so the file is no longer open when it is removed or
  // renamed. If both steps failed, the opening error is the one reported.
  auto closed = out->close();
  if (!opened) {
    const FileError& error = opened.error();
    // An Io error does not show that the sealed bytes are bad, so the sealed file stays for
    // another try.
    if (error.kind() == FileError::Kind::Io) {
      remove_file_if_present(plain_temp);
      return unexpected(could_not_read(sealed, error.text()));
    }
    // A damaged download is never tried again as it is.
    remove_file_if_present(sealed);
    remove_file_if_present(plain_temp);
    const std::string cause = error.kind() == FileError::Kind::Damaged ? error.text() : error.to_string();
    return unexpected(net::NetError::file_invalid("the file is damaged: " + cause));
  }
  if (!closed) {
    remove_file_if_present(plain_temp);
    return unexpected(could_not_write(destination, closed.error()));
  }
  // A rename works only within one file system, so plain_temp must lie on the destination's.
  if (std::rename(plain_temp.c_str(), destination.c_str()) != 0) {
    // The cause is taken before the clean-up, which may change errno.
    const std::string cause = std::strerror(errno);
    remove_file_if_present(plain_temp);
    return unexpected(could_not_write(destination, cause));
  }
  if (remove_sealed) remove_file_if_present(sealed);
  return {};
}

}  // namespace nolvane::core::files

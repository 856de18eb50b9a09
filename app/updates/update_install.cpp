/*
 * Replaces the running program's file with a signed download and starts it in this process's
 * place. The key, signature and address are checked first; then the body streams through a sink
 * that writes and hashes it in one pass, so the digest is ready without reading the file again.
 * Only a digest that matches the signature, under the expected trusted comment, lets the file be
 * renamed over the executable. The restart is a separate call, made after the install has
 * succeeded.
 */
#include "app/updates/update_install.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <utility>

#include "agent-run/process.h"
#include "base/file_text.h"
#include "core/net/address.h"
#include "core/net/http.h"
#include "crypto/minisign.h"

namespace nolvane::app {

namespace fs = std::filesystem;

namespace {

// Writes the body to the file and hashes it on the way.
class HashingSink final : public core::net::DownloadSink {
 public:
  // The descriptor is borrowed: the temporary file that owns it must outlive the sink.
  explicit HashingSink(int fd) : fd_(fd) {}
  // Another status, such as 404, leaves the body out of the file; download() then reports the
  // status.
  bool wants(long status) override { return status == 200; }
  bool begin(long) override { return true; }
  bool write(BytesView piece) override {
    // written_ never passes the limit, so the subtraction cannot wrap. With 10 bytes left, a piece
    // of 10 is taken and one of 11 is refused before it is hashed or written.
    if (piece.size() > kMaxUpdateBytes - written_) {
      error_ = "the update is larger than 512 MiB";
      return false;
    }
    hasher_.update(piece);
    written_ += piece.size();
    while (!piece.empty()) {
      const ssize_t n = ::write(fd_, piece.data(), piece.size());
      // An interrupted write took nothing, so the same bytes are tried again.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        error_ = std::string("the download failed: the file could not be written: ") +
                 (n < 0 ? std::strerror(errno) : "no bytes were taken");
        return false;
      }
      // A write may take only part: if 1000 of 4096 bytes went out, the remaining 3096 go round
      // again. The hash already covers the whole piece.
      piece = piece.subspan(static_cast<std::size_t>(n));
    }
    return true;
  }
  const std::string& error() const { return error_; }
  Bytes digest() { return hasher_.finish(); }

 private:
  int fd_;
  crypto::MinisignHasher hasher_;
  std::uint64_t written_ = 0;
  std::string error_;
};

expected<void, std::string> check_download_address(const std::string& url) {
  auto parts = core::net::split_address(url);
  if (!parts) return unexpected("the update address was refused: " + parts.error());
  // As for the update check: plain http only to this computer itself.
  if (parts->scheme != "https" && !(parts->scheme == "http" && core::net::is_loopback_host(parts->host)))
    return unexpected(
        "the update address was refused: only https is allowed, or http to this computer, not " +
        parts->scheme + "://" + parts->host);
  return {};
}

expected<Bytes, std::string> download(const std::string& url, int fd) {
  auto http = core::net::HttpClient::make();
  if (!http) return unexpected("the download failed: " + http.error().text());
  HashingSink sink(fd);
  auto answer = http->get_streamed(url, {}, core::net::TransferLimits{}, sink);
  if (!answer) {
    // When the sink stopped the transfer, its own error names the real cause, so it goes before
    // the client's.
    if (!sink.error().empty()) return unexpected(sink.error());
    return unexpected("the download failed: " + answer.error().text);
  }
  if (!answer->streamed)
    return unexpected("Download request failed with status: " + std::to_string(answer->status));
  return sink.digest();
}

}  // namespace

expected<fs::path, std::string> running_executable(const fs::path& link) {
  std::error_code ec;
  fs::path exe = fs::read_symlink(link, ec);
  if (ec) return unexpected("the running program could not be found: " + ec.message());
  // An update renamed a new program over this one, which runs on until the
  // restart: the link names the old file as "{path} (deleted)".
  constexpr std::string_view kReplaced = " (deleted)";
  const std::string& text = exe.native();
  if (text.ends_with(kReplaced)) {
    // Drops the 10-character suffix, so "/opt/nolvane (deleted)" is looked up as "/opt/nolvane".
    // If nothing runnable stands there, the link's text is returned with the suffix still on it.
    auto updated = agent_run::find_program(text.substr(0, text.size() - kReplaced.size()), "");
    if (updated) return fs::path(*updated);
  }
  return exe;
}

expected<std::vector<std::string>, std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  if (!in) return unexpected(std::string("the program's arguments could not be read"));
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  std::size_t start = 0;
  // Each argument ends in a NUL byte. "a", NUL, NUL, "b", NUL gives "a", an empty argument and
  // "b"; the last NUL adds no further entry.
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    out.emplace_back(all.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

expected<void, std::string> install_update_file(const OfferedUpdate& update, const UpdaterConfig& config,
                                                const fs::path& executable) {
  auto key = crypto::parse_minisign_public_key_base64(config.public_key);
  if (!key) return unexpected(key.error());
  auto signature = crypto::parse_minisign_signature_base64(update.signature);
  if (!signature) return unexpected(signature.error());
  NV_TRY_VOID(check_download_address(update.url));

  // Created in the executable's own folder, so that the final rename stays within one file system.
  // Failures that mean the folder is not writable get their own text, which points to the package
  // manager.
  TemporaryFile file;
  if (const int error = file.create(executable.parent_path(), ".nolvane-update-")) {
    if (error == EACCES || error == EPERM || error == EROFS)
      return unexpected(std::string(kFolderNotWritable));
    return unexpected(std::string("the update could not be put in place: ") + std::strerror(error));
  }
  NV_TRY(const Bytes digest, download(update.url, file.fd()));
  // Checked while it is still a private file nobody can run.
  auto verified = crypto::verify_minisign_digest(*key, *signature, digest);
  // On success this holds the trusted comment, which can be relied on below only because its
  // signature has been verified.
  if (!verified) return unexpected(verified.error());
  // The signed comment ties the file to the version that was found newer:
  // an older release's file and signature offered as a new one stop here.
  if (const std::string wanted = release_comment(update.version, config); *verified != wanted)
    return unexpected("the update is not signed as " + wanted + " (its trusted comment is \"" + *verified +
                      "\")");
  // The file is finished and made executable before the rename, so the program's path never names
  // a half-prepared file. An error here skips the rename.
  int error = file.finish(0755);
  if (error == 0) error = file.put_in_place(executable);
  if (error != 0)
    return unexpected(std::string("the update could not be put in place: ") + std::strerror(error));
  return {};
}

std::string restart_into(const fs::path& executable, const std::vector<std::string>& arguments) {
  // Marks the descriptors from 3 up instead of closing them, so this process still has them if
  // execv fails. Where the call is refused, the loop marks them one by one from /proc/self/fd.
  if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
      const int fd = std::atoi(entry.path().filename().c_str());
      if (fd > 2) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
  }
  std::vector<char*> argv;
  // These pointers borrow the caller's strings, which must stay unchanged until execv; the cast
  // only satisfies its signature.
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  // With no arguments given, the executable's path serves as argv[0].
  if (argv.empty()) argv.push_back(const_cast<char*>(executable.c_str()));
  argv.push_back(nullptr);
  ::execv(executable.c_str(), argv.data());
  return std::string("the program could not be started again: ") + std::strerror(errno);
}

}  // namespace nolvane::app

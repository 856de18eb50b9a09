// The posting commands: a text post (`post`), the screens' post with the
// room's waiting files it names (`send_with_attachments`), and removing one of
// this device's posts that the relay refused (`forget_failed_post`).
//
// Each body is a task that takes the state lock, waiting out a client lent
// to a short job (lock_when_idle_within), and answers once the post is
// queued: the room's sender uploads its files and sends it with the lock
// free while the relay answers. The window mutex is taken only for the
// short copy of a room's pending list and for dropping the sent entries.
// A queued post counts as sent: only the relay's refusal of it fails it,
// and then as "Not sent". Every error has passed ui_error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/device.h"
#include "app/state.h"
#include "app/support/command_context.h"
#include "base/bytes.h"
#include "base/expected.h"
#include "core/records/message.h"

namespace nolvane::app::commands {

inline constexpr std::string_view kMessageEmpty = "the message is empty";
inline constexpr std::size_t kMaxFilesPerPost = 32;
inline constexpr std::uint64_t kMaxPostFileBytes = 20'971'520;

// "at most 32 files can be sent in one message".
std::string too_many_files_text();
// "{name}: file larger than 20 MB".
std::string too_large_file_text(std::string_view name);

inline constexpr std::string_view kNotRegularFile = "it is not a regular file";

// A pending file open for reading, closed when it goes.
class FileToSend {
 public:
  FileToSend(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  FileToSend(FileToSend&& other) noexcept : fd_(std::exchange(other.fd_, -1)), size_(other.size_) {}
  FileToSend& operator=(FileToSend&&) = delete;
  ~FileToSend();
  int fd() const { return fd_; }
  std::uint64_t size() const { return size_; }

 private:
  int fd_;
  std::uint64_t size_;
};

// Opens the pending file for reading without blocking (a FIFO put in its
// place never holds up the caller, who holds the state lock), only when it
// is a regular file of at most kMaxPostFileBytes. The failure is the
// person's to mend: "{name} could not be read: {cause}" (the system's text,
// or kNotRegularFile for a FIFO, device or socket), or too_large_file_text.
[[nodiscard]] expected<FileToSend, std::string> open_file_to_send(const PendingAttachment& entry);

// The open file's bytes, reading no more than `limit` of them; the cause is
// the system's text.
[[nodiscard]] expected<Bytes, std::string> read_at_most(const FileToSend& file, std::uint64_t limit);

// One pending file as it goes out: read (at most one byte past the limit),
// then cleaned when it is a picture nolvane cleans, with the type the
// recipients see. The failure is the command's finished sentence.
struct OutgoingFile {
  Bytes bytes;
  std::string type;
};
[[nodiscard]] expected<OutgoingFile, std::string> outgoing_file(const PendingAttachment& entry,
                                                                const PictureDetector& picture_kind);

// The resolved mentions in the form a post's record carries.
std::vector<core::records::MentionIn> mention_records(const std::vector<core::records::Mention>& mentions);

CommandResult post_body(AppHandle& app, const CommandArgs& args);
CommandResult send_with_attachments_body(AppHandle& app, const CommandArgs& args);
CommandResult forget_failed_post_body(AppHandle& app, const CommandArgs& args);

}  // namespace nolvane::app::commands

// The byte ends a snapshot travels through: a sink that takes whole writes
// and a source read in pieces, with plain-file and in-memory forms. The
// sealed-file ends implement the same two interfaces.
//
// Not thread-safe; each end is used by one task for one snapshot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "base/expected.h"

namespace nolvane::core::snapshot {

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Writes all of `bytes` or fails with the reason.
  [[nodiscard]] virtual expected<void, std::string> write(std::string_view bytes) = 0;
};

// A read failure; `interrupted` marks one the caller simply repeats.
struct SourceError {
  std::string text;
  bool interrupted = false;
};

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Up to out.size() bytes; 0 only at the end.
  [[nodiscard]] virtual expected<std::size_t, SourceError> read(std::span<char> out) = 0;
};

// Appends to a string the caller owns.
class MemorySink final : public ByteSink {
 public:
  explicit MemorySink(std::string& out) : out_(out) {}
  expected<void, std::string> write(std::string_view bytes) override {
    out_.append(bytes);
    return {};
  }

 private:
  std::string& out_;
};

// Reads a view whose bytes outlive the source.
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::string_view bytes) : bytes_(bytes) {}
  expected<std::size_t, SourceError> read(std::span<char> out) override;

 private:
  std::string_view bytes_;
};

// A plain file written directly, with no buffer of its own; closed when dropped.
class FileSink final : public ByteSink {
 public:
  // Creates the file exclusively with mode 0600.
  [[nodiscard]] static expected<FileSink, std::string> create(const std::filesystem::path& path);
  FileSink(FileSink&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileSink& operator=(FileSink&&) = delete;
  ~FileSink() override;
  expected<void, std::string> write(std::string_view bytes) override;
  // Closes the file, reporting what close reports.
  [[nodiscard]] expected<void, std::string> close();

 private:
  explicit FileSink(int fd) : fd_(fd) {}
  int fd_;
};

// A plain file read with the system's reads; closed when dropped.
class FileSource final : public ByteSource {
 public:
  [[nodiscard]] static expected<FileSource, std::string> open(const std::filesystem::path& path);
  FileSource(FileSource&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileSource& operator=(FileSource&&) = delete;
  ~FileSource() override;
  expected<std::size_t, SourceError> read(std::span<char> out) override;

 private:
  explicit FileSource(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace nolvane::core::snapshot

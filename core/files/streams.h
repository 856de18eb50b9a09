// Byte sources and sinks: what sealing reads from and writes to, so a file
// streams through piece by piece and tests and benchmarks can use memory.
// Blocking; a source or sink belongs to one task at a time. Errors are the
// system's own text; callers put their step's words around it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <utility>

#include "base/bytes.h"
#include "base/expected.h"

namespace nolvane::core::files {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Up to out.size() bytes; 0 only at the end of the source (or for an
  // empty `out`). An interrupted read is repeated, never reported.
  [[nodiscard]] virtual expected<std::size_t, std::string> read(std::span<std::uint8_t> out) = 0;
};

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Writes all of `bytes` or fails.
  [[nodiscard]] virtual expected<void, std::string> write(BytesView bytes) = 0;
  // Ends the output; a file reports a failed close here (a delayed write
  // failure on some file systems). Nothing is written afterwards.
  [[nodiscard]] virtual expected<void, std::string> close() { return {}; }
};

// Reads a buffer the caller keeps alive.
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(BytesView bytes) : bytes_(bytes) {}
  expected<std::size_t, std::string> read(std::span<std::uint8_t> out) override;

 private:
  BytesView bytes_;
  std::size_t pos_ = 0;
};

// Appends to a vector the caller keeps alive.
class MemorySink final : public ByteSink {
 public:
  explicit MemorySink(Bytes& out) : out_(&out) {}
  expected<void, std::string> write(BytesView bytes) override;

 private:
  Bytes* out_;
};

// Writes to a sink the caller owns and closes; lets an owning user (a
// SealedWriter) write into a sink that outlives it.
class BorrowedSink final : public ByteSink {
 public:
  explicit BorrowedSink(ByteSink& sink) : sink_(&sink) {}
  expected<void, std::string> write(BytesView bytes) override { return sink_->write(bytes); }

 private:
  ByteSink* sink_;
};

// An open file read from its current position; closes it when dropped.
class FileSource final : public ByteSource {
 public:
  // Opens an existing file for reading.
  [[nodiscard]] static expected<FileSource, std::string> open(const std::filesystem::path& path);
  // Takes ownership of an open descriptor.
  explicit FileSource(int fd) : fd_(fd) {}
  FileSource(FileSource&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileSource& operator=(FileSource&& other) noexcept;
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;
  ~FileSource() override;

  expected<std::size_t, std::string> read(std::span<std::uint8_t> out) override;

 private:
  int fd_;
};

// An open file written at its current position; close() reports what a
// close finds, dropping an open sink closes it and ignores that.
class FileSink final : public ByteSink {
 public:
  // Creates the file, or empties an existing one, with mode 0600 for a new
  // file; a link at the path is not followed.
  [[nodiscard]] static expected<FileSink, std::string> create(const std::filesystem::path& path);
  // Creates a new file only where none is, mode 0600 (as create_private_file).
  [[nodiscard]] static expected<FileSink, std::string> create_new(const std::filesystem::path& path);
  explicit FileSink(int fd) : fd_(fd) {}
  FileSink(FileSink&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileSink& operator=(FileSink&& other) noexcept;
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;
  ~FileSink() override;

  expected<void, std::string> write(BytesView bytes) override;
  expected<void, std::string> close() override;

 private:
  int fd_;
};

}  // namespace nolvane::core::files

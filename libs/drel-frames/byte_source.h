#pragma once
// Where frames are read from: a stream read by one thread. The descriptor form reads through a
// buffer, so a frame's 4 length bytes do not cost a system call of their own.
#include <cstddef>
#include <expected>
#include <span>
#include <vector>

namespace drel::frames {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Up to buffer.size() bytes; 0 at the end of the stream; the errno of a failed read.
  virtual std::expected<std::size_t, int> read_some(std::span<char> buffer) = 0;
};

// What a read that fails with EPIPE or EBADF means: a failure, or the end of the stream (for a
// program whose input may be closed or missing).
enum class BrokenInput { Fails, Ends };

// Reads a descriptor it does not own, 8,192 bytes at a time; a read at least that large goes
// straight into the caller's storage. Interrupted reads are repeated. It keeps what it read
// ahead, so a stream is read through one source for as long as it is read; bytes handed on are
// wiped from its buffer.
class FdSource : public ByteSource {
 public:
  static constexpr std::size_t kBufferSize = 8192;
  explicit FdSource(int fd, BrokenInput broken = BrokenInput::Fails) : fd_(fd), broken_(broken), buffer_(kBufferSize) {}
  FdSource(const FdSource&) = delete;
  FdSource& operator=(const FdSource&) = delete;
  ~FdSource() override;  // wipes what was read ahead: frames may carry secrets

  std::expected<std::size_t, int> read_some(std::span<char> buffer) override;

 private:
  std::expected<std::size_t, int> read_fd(char* into, std::size_t size);

  int fd_;
  BrokenInput broken_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace drel::frames

#pragma once
// The one owner of a file descriptor, and the two loops every descriptor
// user needs: a call retried when a signal interrupts it, and a write that
// keeps going until every byte is out.

#include <cerrno>
#include <optional>
#include <string_view>
#include <utility>

namespace platform {

class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  // Closes the one held, ignoring how the close went, and takes `fd`.
  void reset(int fd = -1) noexcept;
  // Closes now and tells whether the close itself succeeded (errno when not):
  // some file systems report a failed write only there.
  bool close();

 private:
  int fd_ = -1;
};

// Calls `call` again for as long as it fails with EINTR.
template <class F>
auto retry_on_eintr(F&& call) -> decltype(call()) {
  decltype(call()) result;
  do {
    result = call();
  } while (result == -1 && errno == EINTR);
  return result;
}

// Writes every byte; false with errno set at the first failure.
bool write_all(int fd, std::string_view bytes);

struct Pipe {
  FileDescriptor read_end;
  FileDescriptor write_end;
};

// A pipe whose ends close on exec; nothing with errno set when it cannot be made.
std::optional<Pipe> make_pipe();

}  // namespace platform

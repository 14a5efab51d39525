#include "tests/support/secret_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace test_support {

SecretLock::SecretLock(std::string_view item) {
  // The keyring wrapper gives every run its own runtime folder, so runs of
  // different sessions never wait for each other.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const std::string file = std::string(runtime && *runtime ? runtime : "/tmp") +
                           "/kestrove-secret-" + std::string(item) + ".lock";
  fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ >= 0)
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
}

SecretLock::~SecretLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace test_support

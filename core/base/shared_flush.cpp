/*
 * Decides by the type of the file system that holds the open file.
 */
#include "core/base/shared_flush.h"

#ifdef __linux__
#include <sys/vfs.h>
#endif

namespace base {

bool shared_flush_holds(int file) {
#ifdef __linux__
  constexpr long kFuse = 0x65735546;  // FUSE_SUPER_MAGIC
  struct statfs system {};
  // When the type cannot be read the answer is no, which sends the caller to a flush of the file's
  // own.
  if (::fstatfs(file, &system) != 0) return false;
  return static_cast<long>(system.f_type) != kFuse;
#else
  (void)file;
  return false;
#endif
}

}  // namespace base

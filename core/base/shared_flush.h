#pragma once

// Whether one flush of a whole file system (syncfs) puts the file behind a
// descriptor on its disk. User-space file systems may answer that flush
// without flushing anything; their files need a flush of their own.

namespace base {

bool shared_flush_holds(int file);

}  // namespace base

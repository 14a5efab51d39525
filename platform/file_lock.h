#pragma once
// An exclusive lock on a whole open file, taken without waiting, that
// conflicts with the POSIX record locks other processes (the game among
// them) hold on it. On Linux it is an open-file-description lock, so closing
// another descriptor of the same file in this process does not drop it; the
// macOS layer uses a classic record lock with one descriptor per file.

#include <system_error>

namespace platform {

// An empty error on success; `std::errc::resource_unavailable_try_again`
// when another holder has the file locked; any other error of the call.
std::error_code lock_whole_file(int fd);

// The same as a shared (read) lock: other readers may hold one too, a
// writer such as a running game may not.
std::error_code lock_whole_file_shared(int fd);

// Waits until the exclusive lock is ours (see lock_whole_file); an empty
// error once it is.
std::error_code wait_for_whole_file(int fd);

// Whether someone else holds a lock on the file that would keep an exclusive
// one away, without taking any; `fd` may be open for reading only.
bool whole_file_locked(int fd);

}  // namespace platform

#pragma once
// Publishing a finished file or folder under its final name without ever
// replacing something that appeared there in the meantime. A plain rename
// would silently replace a target made between a caller's check and its
// rename; this one refuses instead.

#include <filesystem>
#include <system_error>

namespace platform {

// Renames `from` to `to` when nothing exists at `to`. Answers an empty error
// on success; `std::errc::file_exists` when `to` exists (it is left as it
// was); any other error of the rename otherwise. Works for files and folders
// on one file system.
std::error_code rename_no_replace(const std::filesystem::path& from,
                                  const std::filesystem::path& to);

// Gives the finished file `from` the name `to` when nothing exists there: a
// hard link, so `from` stays and the caller removes it; where the file
// system has no hard links (FAT, exFAT, SMB) the no-replace rename above, so
// `from` is gone. Same answers as `rename_no_replace`.
std::error_code publish_no_replace(const std::filesystem::path& from,
                                   const std::filesystem::path& to);

// Swaps the names of `a` and `b` (files or folders on one file system) in
// one step, so each name always names one of the two. Answers an empty error
// on success; `std::errc::function_not_supported` where the file system or
// the kernel has no such step (nothing changed then); any other error of the
// rename otherwise.
std::error_code exchange_names(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace platform

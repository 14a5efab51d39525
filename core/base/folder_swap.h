#pragma once
// Replacing a folder by a finished one with a way back: the old folder is
// set aside, the new one takes its name, and when that fails the old one
// returns, so the name never stays empty through a failure of ours.

#include <expected>
#include <filesystem>

namespace base {

struct FolderSwapFailure {
  enum class Step {
    set_aside,  // the old folder could not be moved aside: nothing changed
    put_in,     // the new folder could not take the name: the old one is back
    put_back,   // neither: the old folder is left at `aside`
  };
  Step step;
  int error;         // the failing step's error number
  int put_in_error;  // for `put_back`: why the new folder could not go in
};

// Moves `target` to `aside` (a free name on the same file system), then
// `fresh` to `target`, never over something that appeared there meanwhile.
// On success the old folder is at `aside`, for the caller to remove.
std::expected<void, FolderSwapFailure> swap_folder(const std::filesystem::path& target,
                                                   const std::filesystem::path& fresh,
                                                   const std::filesystem::path& aside);

}  // namespace base

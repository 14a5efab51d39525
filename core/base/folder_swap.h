#pragma once
// Replacing a folder by a finished one so that the folder's name names a
// whole folder at every instant: one exchange of the two names where the
// file system has it. Where it has not, the old folder is set aside and the
// new one takes its name, and when that fails the old one returns; a kill
// between those two renames leaves the name empty with the old folder at
// `aside`, for the caller's next start to put back.

#include <expected>
#include <filesystem>
#include <string_view>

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

// Puts `fresh` in place of `target` (both on one file system; `aside` a free
// name there), never over something that appeared at a name meanwhile.
// Answers where the old folder now is, for the caller to remove: `fresh`'s
// name after an exchange, `aside` after the two renames.
std::expected<std::filesystem::path, FolderSwapFailure> swap_folder(
    const std::filesystem::path& target, const std::filesystem::path& fresh,
    const std::filesystem::path& aside);

namespace detail {

// Tests only: the exchange of two names (platform::exchange_names), and a
// call at each moment between two steps ("exchanged", "set aside"), so that
// a test can stop the process exactly there. Each answers the one it replaces.
using NameExchange = std::error_code (*)(const std::filesystem::path&,
                                         const std::filesystem::path&);
NameExchange replace_name_exchange(NameExchange exchange);
using SwapMoment = void (*)(std::string_view moment);
SwapMoment replace_swap_moment(SwapMoment moment);

}  // namespace detail

}  // namespace base

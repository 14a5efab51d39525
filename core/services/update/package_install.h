#pragma once
// Replacing the launcher's folder with the content of a verified update
// package: a gzip tar whose top level is the folder's new content. It is
// unpacked into a fresh folder beside the old one under strict rules (only
// files, folders and links that stay inside; nothing absolute, no ".."),
// flushed, checked to hold the core's executable for this machine, and then
// swapped in by two renames; a failed second rename puts the old folder back.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace services::update {

struct InstallError {
  enum class Kind {
    package,            // not a usable package for this system
    left_at,            // the old folder could not be put back; `text` is where it is
    permission_denied,  // the file system refused
    other,              // `text` says what failed
  };
  Kind kind = Kind::other;
  std::string text;
};

// `core_program` names the executable the package must hold at its top,
// built for the machine `reference` (an executable of this system) runs on.
std::expected<void, InstallError> install_package(std::string_view package,
                                                  const std::filesystem::path& bundle,
                                                  std::string_view core_program,
                                                  const std::filesystem::path& reference);

}  // namespace services::update

#pragma once
// Replacing the launcher's folder with the content of a verified update
// package: a gzip tar whose top level is the folder's new content. It is
// unpacked into a fresh folder beside the old one under strict rules (only
// files, folders and links that stay inside; nothing absolute, no ".."; each
// file exactly as long as its entry; the gzip stream whole up to its checks),
// every file and folder flushed, checked to hold the core's executable for
// this machine and every program the installed folder has, and then swapped
// in (see base::swap_folder), so that the folder's name names a whole bundle
// at every instant.

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace services::update {

// Refused: the package lacks a program of the installed launcher.
inline constexpr std::string_view kPackageLacksPrograms =
    "更新包缺少启动器自身的程序，已停止安装；当前版本仍可使用，请联系发行方。";

struct InstallError {
  enum class Kind {
    package,            // not a usable package for this system
    lacks_programs,     // a program of the installed folder is missing from it
    left_at,            // the old folder could not be put back; `text` is where it is
    permission_denied,  // the file system refused
    other,              // `text` says what failed
  };
  Kind kind = Kind::other;
  std::string text;
};

// What a launcher folder holds to run: the core's executable at its top,
// and the other programs and modules (paths inside the folder).
struct BundleLayout {
  std::string_view core;
  std::span<const std::string_view> programs;
};

// The package must hold `layout.core` built for the machine `reference` (an
// executable of this system) runs on, and each of `layout.programs` that
// `bundle` holds now as a regular executable file in the same place.
// Leftovers of installs that were killed are settled first.
std::expected<void, InstallError> install_package(std::string_view package,
                                                  const std::filesystem::path& bundle,
                                                  const BundleLayout& layout,
                                                  const std::filesystem::path& reference);

// What killed installs left beside `bundle`: when the bundle is missing and
// its old copy is there, that copy takes its name again; the other copies
// of ended installs are removed. Failures are left for the next time.
void settle_after_kill(const std::filesystem::path& bundle);

}  // namespace services::update

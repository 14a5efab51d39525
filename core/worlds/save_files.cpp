/*
 * Checks a selected box against the limits of an export format, finds the folders and level.dat of
 * a save, and lists the save's files for copying. Bounds::validate builds on sizes(), so the
 * format limits see only boxes with ordered, in-range coordinates. The walk in files() calls
 * itself for each subfolder and shares one output list, which makes the file limit count across
 * the whole tree. Errors travel up as ready-made sentences or as the system's own error text.
 */
#include "core/worlds/save_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "core/base/paths.h"
#include "core/base/sentences.h"
#include "core/base/utf8.h"
#include "core/worlds/file_copy.h"
#include "core/worlds/world_export_data.h"
#include "platform/file_descriptor.h"

namespace worlds {
namespace {

constexpr std::int64_t kCoordinateLimit = 30'000'000;

bool axis_ok(std::int32_t low, std::int32_t high) {
  return low <= high && low >= -kCoordinateLimit && high <= kCoordinateLimit;
}

// Closes the directory on every way out of files(), including the early returns.
struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

Result<Bounds::Sizes> Bounds::sizes() const {
  if (!axis_ok(min_x, max_x) || !axis_ok(min_y, max_y) || !axis_ok(min_z, max_z))
    return fail(std::string(kBadBox));
  // axis_ok has already proved min_y <= max_y, so these two tests bound both ends.
  if (min_y < -2048 || max_y >= 2048) return fail(std::string(kBadHeight));
  auto extent = [](std::int32_t low, std::int32_t high) {
    // Both ends belong to the box, hence the + 1: from -1 to 0 is 2 blocks. The order check above
    // keeps the difference from being negative, so the cast cannot wrap.
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(high) - low + 1);
  };
  return Sizes{extent(min_x, max_x), extent(min_y, max_y), extent(min_z, max_z)};
}

Result<Bounds::Sizes> Bounds::validate(std::string_view format) const {
  KS_TRY_ASSIGN(Sizes s, sizes());
  if (format == "zip") {
    // Height needs no test here, since sizes() already holds it to 4096.
    if (s[0] > kZipMaxSide || s[2] > kZipMaxSide) return fail(std::string(kZipBoxTooWide));
    return s;
  }
  const std::uint64_t limit = format == "obj" ? kObjMaxBlocks : kSchemMaxBlocks;
  // The side tests come first, so the product is at most 128 * 256 * 128. For "obj", 128 x 16 x
  // 128 is exactly 262,144 and passes; a 17th layer does not.
  if (s[0] > kModelMaxSide || s[2] > kModelMaxSide || s[1] > kModelMaxHeight ||
      s[0] * s[1] * s[2] > limit)
    return fail(base::fill(kBoxTooLarge, {std::to_string(limit)}));
  return s;
}

Result<std::filesystem::path> dimension(const std::filesystem::path& save_folder,
                                        std::string_view dimension_name) {
  if (dimension_name == "overworld") return save_folder;
  if (dimension_name == "nether") return base::safe_relative(save_folder, "DIM-1");
  if (dimension_name == "end") return base::safe_relative(save_folder, "DIM1");
  return fail(std::string(kBadDimension));
}

Result<worlds::Document> metadata(const std::filesystem::path& save_folder) {
  KS_TRY_ASSIGN(std::filesystem::path level, base::safe_relative(save_folder, "level.dat"));
  return worlds::load(level);
}

Result<void> files(const std::filesystem::path& root, const std::filesystem::path& folder,
                   std::vector<SaveFile>& out, const base::CancelFlag& cancel) {
  const auto relative_folder = folder.lexically_relative(root);
  std::size_t depth = 0;
  for (const auto& part : relative_folder)
    if (part != ".") ++depth;
  // Tested before the folder is opened, which bounds the recursion: each level keeps its DIR open
  // while its children are walked.
  if (depth > 48) return fail(std::string(kWalkTooDeep));
  KS_TRY(worlds::world_export_data::cancelled(cancel));

  std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
  if (!dir) return fail(base::last_os_error());
  for (;;) {
    // readdir returns null both at the end and on failure, and errno tells them apart only if it
    // was cleared first.
    errno = 0;
    dirent* entry = ::readdir(dir.get());
    if (!entry) {
      if (errno != 0) return fail(base::last_os_error());
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::filesystem::path path = folder / std::string(name);
    struct stat info {};
    // lstat describes a link itself; stat would follow it and the link test below could never
    // match.
    if (::lstat(path.c_str(), &info) != 0) return fail(base::last_os_error());
    if (S_ISDIR(info.st_mode)) {
      KS_TRY(files(root, path, out, cancel));
      continue;
    }
    if (S_ISLNK(info.st_mode)) return fail(std::string(kWalkLink));
    if (!S_ISREG(info.st_mode)) return fail(std::string(kWalkSpecial));
    std::string relative = base::utf8::lossy(path.lexically_relative(root).string());
    std::replace(relative.begin(), relative.end(), '\\', '/');
    // Compares the whole relative path, so a session.lock in a subfolder is still listed.
    if (relative == "session.lock") continue;
    // A file directly inside a folder at depth 48 has 48 separators and is refused, though the
    // folder itself passes the depth test. Entries the caller left in `out` count towards the
    // limit.
    if (std::count(relative.begin(), relative.end(), '/') >= 48 || out.size() >= kMaxSaveFiles)
      return fail(std::string(kWalkTooMany));
    out.push_back({std::move(path), std::move(relative)});
  }
  return {};
}

Result<void> publish_new(const std::filesystem::path& source,
                         const std::filesystem::path& destination, const base::CancelFlag& cancel) {
  return worlds::copy_one(source, destination, cancel);
}

}  // namespace worlds

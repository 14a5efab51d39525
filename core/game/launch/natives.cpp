/*
 * Unpacks native library archives into one folder, treating entry names, sizes and links as
 * untrusted input. Each archive is read entry by entry: the name is split and checked, folders and
 * META-INF are skipped, the size is taken from a budget shared by all archives, and the content is
 * copied. Below the root, folders and files are opened relative to their parent's descriptor
 * without following links, so a link inside the folder cannot redirect a write. The first failure
 * ends the whole extraction.
 */
#include "core/game/launch/natives.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <array>
#include <memory>
#include <optional>
#include <string>

#include "core/base/paths.h"
#include "platform/file_descriptor.h"

namespace fs = std::filesystem;

namespace game::launch {
namespace {

// Discarding closes the archive without writing anything back, which suits one opened read-only.
struct ZipClose {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileClose {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

std::string archive_error(zip_t* archive) {
  return zip_error_strerror(zip_get_error(archive));
}

// The path components of an entry name, or nothing when the name has a root
// or a parent step.
std::optional<std::vector<std::string>> safe_components(std::string_view name) {
  if (name.starts_with('/')) return std::nullopt;
  std::vector<std::string> parts;
  std::size_t start = 0;
  // Empty and "." parts are dropped: "a//./b.so" gives {"a", "b.so"}, while "a/../b.so" gives
  // nothing. A name such as "./" gives an empty list, which the caller must skip.
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    parts.emplace_back(part);
  }
  return parts;
}

// Opens (creating when missing) the folder `name` inside `parent` without
// following a link; a link in its place is removed first.
Result<platform::FileDescriptor> open_folder_at(int parent, const std::string& name) {
  // The second round is for a link found in the first: it is removed, and the next mkdirat makes a
  // real folder. An existing folder is simply reused.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (::mkdirat(parent, name.c_str(), 0755) != 0 && errno != EEXIST)
      return fail(base::last_os_error());
    int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) return platform::FileDescriptor(fd);
    struct stat own {};
    if (errno != ENOTDIR && errno != ELOOP) return fail(base::last_os_error());
    // A plain file gives ENOTDIR just as a link can, so the type is looked up without following.
    // Only a link is removed; anything else is left in place and reported.
    if (::fstatat(parent, name.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(own.st_mode))
      return fail(base::os_error_text(ENOTDIR));
    if (::unlinkat(parent, name.c_str(), 0) != 0) return fail(base::last_os_error());
  }
  return fail(base::os_error_text(ELOOP));
}

// Creates or truncates the file `name` inside `parent` without following a link.
Result<platform::FileDescriptor> open_target_at(int parent, const std::string& name) {
  int fd =
      ::openat(parent, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd >= 0) return platform::FileDescriptor(fd);
  if (errno != ELOOP) return fail(base::last_os_error());
  if (::unlinkat(parent, name.c_str(), 0) != 0) return fail(base::last_os_error());
  // O_EXCL makes this fail if something has taken the name again since the link was removed.
  fd = ::openat(parent, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return fail(base::last_os_error());
  return platform::FileDescriptor(fd);
}

// `parts` must not be empty, as its last element is the file name. For {"a", "b", "x.so"} the loop
// opens a, then b inside it, and the file is created in b.
Result<void> extract_entry(zip_t* archive, zip_uint64_t index, const zip_stat_t& info, int root,
                           const std::vector<std::string>& parts) {
  platform::FileDescriptor folder;
  int parent = root;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    KS_TRY_ASSIGN(folder, open_folder_at(parent, parts[i]));
    // Assigning `folder` closes the previous descriptor, so `parent` has to be taken anew on each
    // step.
    parent = folder.get();
  }
  KS_TRY_ASSIGN(platform::FileDescriptor target, open_target_at(parent, parts.back()));

  std::unique_ptr<zip_file_t, ZipFileClose> file(zip_fopen_index(archive, index, 0));
  if (!file) return fail(archive_error(archive));
  std::array<char, 8192> chunk;
  std::uint64_t copied = 0;
  for (;;) {
    zip_int64_t got = zip_fread(file.get(), chunk.data(), chunk.size());
    if (got < 0) return fail(zip_error_strerror(zip_file_get_error(file.get())));
    if (got == 0) break;
    copied += static_cast<std::uint64_t>(got);
    // The declared size is what the budget was checked against.
    if (copied > info.size) return fail(std::string(kNativesUnsafe));
    if (!platform::write_all(target.get(),
                             std::string_view(chunk.data(), static_cast<std::size_t>(got))))
      return fail(base::last_os_error());
  }
  return {};
}

Result<void> extract_archive(const fs::path& path, int root, std::uint64_t& budget) {
  platform::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return fail(base::last_os_error());
  int error = 0;
  // The archive takes the descriptor over once it is open.
  std::unique_ptr<zip_t, ZipClose> archive(zip_fdopen(file.get(), ZIP_RDONLY, &error));
  if (archive) file.release();
  if (!archive) {
    // Without an archive there is only a bare error code, so an error object is built to get its
    // text. The text is copied first because zip_error_fini frees what the object holds.
    zip_error_t details;
    zip_error_init_with_code(&details, error);
    std::string text = zip_error_strerror(&details);
    zip_error_fini(&details);
    return fail(text);
  }

  zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t info;
    zip_stat_init(&info);
    if (zip_stat_index(archive.get(), index, 0, &info) != 0)
      return fail(archive_error(archive.get()));
    std::string_view name = info.name ? info.name : "";
    auto parts = safe_components(name);
    // Checked before any entry is skipped, so a bad name fails the archive even for a folder.
    if (!parts) return fail(std::string(kNativesUnsafePath));

    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive.get(), index, 0, &system, &attributes) != 0)
      return fail(archive_error(archive.get()));
    // Unix archives keep the file mode in the upper 16 bits: 0x81A40000 gives 0x81A4, octal
    // 0100644, a regular file. For other systems the mode is 0 and matches neither the folder nor
    // the link test.
    const mode_t mode = system == ZIP_OPSYS_UNIX ? static_cast<mode_t>(attributes >> 16) : 0;

    // Folder entries need no work, since extract_entry creates the folders a file needs.
    if (name.ends_with('/') || S_ISDIR(mode) || parts->empty()) continue;
    if (parts->front() == "META-INF") continue;
    // Comparing with the budget first keeps the unsigned subtraction below from wrapping around.
    if (S_ISLNK(mode) || info.size > kNativeEntryLimit || info.size > budget)
      return fail(std::string(kNativesUnsafe));
    budget -= info.size;
    KS_TRY(extract_entry(archive.get(), index, info, root, *parts));
  }
  return {};
}

}  // namespace

Result<void> extract_natives(const std::vector<fs::path>& archives, const fs::path& folder) {
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return fail(base::fs_error_text(error));
  platform::FileDescriptor root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) return fail(base::last_os_error());

  // Passed by reference through all archives, so the limit holds for their sum and not for each
  // one. Where two archives hold the same path, the later one overwrites the file.
  std::uint64_t budget = kNativesTotalLimit;
  for (const fs::path& archive : archives) KS_TRY(extract_archive(archive, root.get(), budget));
  return {};
}

}  // namespace game::launch

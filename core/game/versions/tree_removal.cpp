#include "core/game/versions/tree_removal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "core/game/versions/content_roots.h"
#include "platform/file_descriptor.h"

namespace game::versions {
namespace {

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

int open_folder_at(int parent, const char* name) {
  return platform::retry_on_eintr(
      [&] { return ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
}

struct Entry {
  std::string name;
  bool folder = false;
};

class Remover {
 public:
  Remover(dev_t device, std::size_t max_level) : device_(device), max_level_(max_level) {}

  // Removes the content of the folder `name` of `parent`, then the folder.
  Result<void> folder(int parent, const std::string& name, std::size_t level) {
    if (level > max_level_) return fail(std::string(kTreeTooLarge));
    platform::FileDescriptor opened(open_folder_at(parent, name.c_str()));
    if (!opened.valid()) {
      if (errno == ENOENT) return {};
      // A link or a file took the folder's place after it was listed: it
      // goes as an entry of its own, whatever it points to.
      if (errno == ELOOP || errno == ENOTDIR) return entry(parent, name, level + 1);
      return fail(base::last_os_error());
    }
    std::unique_ptr<DIR, DirCloser> dir(::fdopendir(opened.get()));
    if (!dir) return fail(base::last_os_error());
    const int fd = opened.release();  // the listing owns it now
    struct stat own {};
    if (::fstat(fd, &own) != 0) return fail(base::last_os_error());
    if (own.st_dev != device_) return fail(std::string(kTreeHasSpecialFile));

    // Read the whole listing before removing anything: removing entries of a
    // folder that is being read may make the reader skip others.
    std::vector<Entry> entries;
    for (;;) {
      errno = 0;
      const dirent* item = ::readdir(dir.get());
      if (!item) {
        if (errno != 0) return fail(base::last_os_error());
        break;
      }
      std::string_view child = item->d_name;
      if (child == "." || child == "..") continue;
      entries.push_back({std::string(child), item->d_type == DT_DIR});
    }
    for (const auto& child : entries) {
      KS_TRY(child.folder ? folder(fd, child.name, level + 1) : entry(fd, child.name, level + 1));
    }
    dir.reset();
    if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
      return fail(base::last_os_error());
    return {};
  }

  // Removes an entry that was not listed as a folder; one that turns out to
  // be a folder is walked.
  Result<void> entry(int parent, const std::string& name, std::size_t level) {
    if (level > max_level_) return fail(std::string(kTreeTooLarge));
    if (::unlinkat(parent, name.c_str(), 0) == 0 || errno == ENOENT) return {};
    if (errno == EISDIR || errno == EPERM) {
      struct stat metadata {};
      if (::fstatat(parent, name.c_str(), &metadata, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISDIR(metadata.st_mode))
        return folder(parent, name, level + 1);
      errno = EPERM;
    }
    return fail(base::last_os_error());
  }

 private:
  dev_t device_;
  std::size_t max_level_;
};

// The folder's descriptor; none when it does not exist, so nothing is in it.
Result<platform::FileDescriptor> open_parent(const std::filesystem::path& parent) {
  platform::FileDescriptor folder(platform::retry_on_eintr(
      [&] { return ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
  if (!folder.valid() && errno != ENOENT) return fail(base::last_os_error());
  return folder;
}

}  // namespace

Result<void> remove_tree(const std::filesystem::path& parent, std::string_view name,
                         std::size_t max_level) {
  KS_TRY_ASSIGN(platform::FileDescriptor folder, open_parent(parent));
  if (!folder.valid()) return {};
  const int fd = folder.get();
  const std::string entry_name(name);
  struct stat metadata {};
  if (::fstatat(fd, entry_name.c_str(), &metadata, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return fail(base::last_os_error());
  }
  Remover remover(metadata.st_dev, max_level);
  if (!S_ISDIR(metadata.st_mode)) return remover.entry(fd, entry_name, 0);
  return remover.folder(fd, entry_name, 0);
}

Result<void> remove_file(const std::filesystem::path& parent, std::string_view name) {
  KS_TRY_ASSIGN(platform::FileDescriptor folder, open_parent(parent));
  if (!folder.valid()) return {};
  const std::string entry_name(name);
  if (::unlinkat(folder.get(), entry_name.c_str(), 0) != 0 && errno != ENOENT)
    return fail(base::last_os_error());
  return {};
}

}  // namespace game::versions

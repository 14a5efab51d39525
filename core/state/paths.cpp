#include "core/state/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string>
#include <vector>

#include "core/state/folders.h"
#include "core/state/uuid.h"
#include "platform/file_descriptor.h"

namespace fs = std::filesystem;

namespace model {

std::string fs_error_text(const std::error_code& error) {
  if (error.category() == std::system_category() || error.category() == std::generic_category())
    return os_error_text(error.value());
  return error.message();
}

Result<void> atomic_write(const fs::path& target, std::string_view bytes) {
  fs::path parent = target.parent_path();
  if (target.empty() || target == target.root_path()) return fail(std::string(kNoParentFolder));
  if (parent.empty()) parent = ".";

  std::error_code error;
  fs::create_directories(parent, error);
  if (error) return fail(fs_error_text(error));

  const fs::path temporary = parent / (".vantlock-" + new_uuid_v4() + ".tmp");
  platform::FileDescriptor file(
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!file.valid()) return fail(last_os_error());
  // From here on a failure leaves the temporary file where it is.
  if (::fchmod(file.get(), 0600) != 0) return fail(last_os_error());
  if (!platform::write_all(file.get(), bytes)) return fail(last_os_error());
  if (::fsync(file.get()) != 0) return fail(last_os_error());
  if (!file.close()) return fail(last_os_error());
  if (::rename(temporary.c_str(), target.c_str()) != 0) return fail(last_os_error());
  return {};
}

namespace {

// Random decimal digits for a temporary name; O_EXCL settles the rare clash.
std::string random_digits() {
  static thread_local std::mt19937_64 generator{std::random_device{}()};
  return std::to_string(generator());
}

// Makes the missing folders of `folder` with `mode`, parents first.
std::error_code make_folders(const fs::path& folder, unsigned mode) {
  std::error_code error;
  if (fs::is_directory(folder, error)) return {};
  if (folder.has_parent_path() && folder.parent_path() != folder)
    if (auto parent_error = make_folders(folder.parent_path(), mode)) return parent_error;
  if (::mkdir(folder.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST)
    return std::error_code(errno, std::system_category());
  return {};
}

}  // namespace

Result<void> atomic_write(const fs::path& target, std::string_view bytes,
                          const TemporaryForm& form) {
  fs::path parent = target.parent_path();
  if (target.empty() || target == target.root_path()) return fail(std::string(kNoParentFolder));
  if (parent.empty()) parent = ".";
  if (auto error = make_folders(parent, form.folder_mode)) return fail(fs_error_text(error));

  fs::path temporary;
  platform::FileDescriptor file;
  for (int attempt = 0; attempt < 16 && !file.valid(); ++attempt) {
    temporary = parent / (std::string(form.prefix) + random_digits());
    file = platform::FileDescriptor(
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!file.valid() && errno != EEXIST) break;
  }
  if (!file.valid()) return fail(last_os_error());

  // Whatever happens from here, the temporary name does not stay behind.
  struct Cleanup {
    const fs::path& path;
    bool renamed = false;
    ~Cleanup() {
      if (!renamed) ::unlink(path.c_str());
    }
  } cleanup{temporary};
  if (::fchmod(file.get(), 0600) != 0) return fail(last_os_error());
  if (!platform::write_all(file.get(), bytes)) return fail(last_os_error());
  if (::fsync(file.get()) != 0) return fail(last_os_error());
  if (!file.close()) return fail(last_os_error());
  if (::rename(temporary.c_str(), target.c_str()) != 0) return fail(last_os_error());
  cleanup.renamed = true;
  return {};
}

Result<void> create_folders(const fs::path& folder, unsigned mode) {
  if (auto error = make_folders(folder, mode)) return fail(fs_error_text(error));
  return {};
}

Result<fs::path> safe_relative(const fs::path& root, std::string_view relative) {
  if (relative.empty() ||
      relative.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos)
    return fail(std::string(kOnlyRelativePaths));

  // Split like a path parser: empty components vanish, "." only counts in front.
  std::vector<std::string_view> components;
  if (relative.front() == '/') return fail(std::string(kPathEscapes));
  std::size_t start = 0;
  bool first = true;
  while (start <= relative.size()) {
    std::size_t end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    std::string_view part = relative.substr(start, end - start);
    start = end + 1;
    if (part.empty()) continue;
    if (part == ".") {
      if (first) return fail(std::string(kPathEscapes));
      continue;
    }
    first = false;
    if (part == "..") return fail(std::string(kPathEscapes));
    components.push_back(part);
  }
  if (components.empty()) return fail(std::string(kOnlyRelativePaths));

  std::error_code error;
  const fs::path canonical_root = fs::canonical(root, error);
  if (error) return fail(fs_error_text(error));

  fs::path current = canonical_root;
  bool missing = false;
  for (std::string_view component : components) {
    current /= fs::path(std::string(component));
    // Nothing below a missing entry can exist either.
    if (missing) continue;
    // An entry that cannot be looked at, whatever the reason (not there
    // yet, or a folder on the way that may not be searched), counts as one
    // that does not exist: it may be about to be created, and whoever uses
    // the path meets the same refusal then.
    struct stat own {};
    if (::lstat(current.c_str(), &own) != 0) {
      missing = true;
      continue;
    }
    if (S_ISLNK(own.st_mode)) return fail(std::string(kNoSymlinks));
    // `current` starts canonical and grows only by plain names of entries
    // that are not links, so it is its own canonical form and stays under
    // the root: no resolution is needed to tell.
  }
  return current;
}

}  // namespace model

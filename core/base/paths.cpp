#include "core/base/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/base/folders.h"
#include "core/base/uuid.h"
#include "platform/file_descriptor.h"

namespace fs = std::filesystem;

namespace base {

bool lies_within(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  auto it = inner.begin();
  for (const auto& component : outer) {
    if (component.empty()) continue;  // a trailing separator
    if (it == inner.end() || *it != component) return false;
    ++it;
  }
  return true;
}

std::string fs_error_text(const std::error_code& error) {
  if (error.category() == std::system_category() || error.category() == std::generic_category())
    return os_error_text(error.value());
  return error.message();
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

// How one replacement names its temporary file and makes its folder.
struct Replacement {
  std::function<std::string()> temporary_name;
  std::function<std::error_code(const fs::path&)> make_folder;
  mode_t file_mode = 0600;
};

// The one way a file is replaced: a new temporary file beside the target,
// filled by `fill`, flushed, closed and renamed over the target. Whatever
// happens before the rename, the temporary name does not stay behind.
Result<void> replace_file(const fs::path& target, const Replacement& how,
                          const std::function<Result<void>(int)>& fill) {
  fs::path parent = target.parent_path();
  if (target.empty() || target == target.root_path()) return fail(std::string(kNoParentFolder));
  if (parent.empty()) parent = ".";
  if (auto error = how.make_folder(parent)) return fail(fs_error_text(error));

  fs::path temporary;
  platform::FileDescriptor file;
  for (int attempt = 0; attempt < 16 && !file.valid(); ++attempt) {
    temporary = parent / how.temporary_name();
    file = platform::FileDescriptor(
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!file.valid() && errno != EEXIST) break;
  }
  if (!file.valid()) return fail(last_os_error());

  struct Cleanup {
    const fs::path& path;
    bool renamed = false;
    ~Cleanup() {
      if (!renamed) ::unlink(path.c_str());
    }
  } cleanup{temporary};
  if (::fchmod(file.get(), how.file_mode) != 0) return fail(last_os_error());
  KS_TRY(fill(file.get()));
  if (::fsync(file.get()) != 0) return fail(last_os_error());
  if (!file.close()) return fail(last_os_error());
  if (::rename(temporary.c_str(), target.c_str()) != 0) return fail(last_os_error());
  cleanup.renamed = true;
  return {};
}

// The core's own temporary names, in folders made as the process's mask allows.
Replacement core_replacement(mode_t file_mode) {
  return {
      .temporary_name = [] { return ".vantlock-" + new_uuid_v4() + ".tmp"; },
      .make_folder =
          [](const fs::path& folder) {
            std::error_code error;
            fs::create_directories(folder, error);
            return error;
          },
      .file_mode = file_mode,
  };
}

Result<void> write_bytes(int fd, std::string_view bytes) {
  if (!platform::write_all(fd, bytes)) return fail(last_os_error());
  return {};
}

}  // namespace

Result<void> atomic_write(const fs::path& target, std::string_view bytes) {
  return replace_file(target, core_replacement(0600),
                      [bytes](int fd) { return write_bytes(fd, bytes); });
}

Result<void> atomic_write(const fs::path& target, std::string_view bytes,
                          const TemporaryForm& form) {
  Replacement how{
      .temporary_name = [&form] { return std::string(form.prefix) + random_digits(); },
      .make_folder =
          [&form](const fs::path& folder) { return make_folders(folder, form.folder_mode); },
  };
  return replace_file(target, how, [bytes](int fd) { return write_bytes(fd, bytes); });
}

Result<void> atomic_copy(int source, const fs::path& target, unsigned file_mode) {
  if (::lseek(source, 0, SEEK_SET) < 0) return fail(last_os_error());
  return replace_file(
      target, core_replacement(static_cast<mode_t>(file_mode)), [source](int fd) -> Result<void> {
        char buffer[65536];
        for (;;) {
          ssize_t got =
              platform::retry_on_eintr([&] { return ::read(source, buffer, sizeof buffer); });
          if (got < 0) return fail(last_os_error());
          if (got == 0) return {};
          KS_TRY(write_bytes(fd, std::string_view(buffer, static_cast<std::size_t>(got))));
        }
      });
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

}  // namespace base

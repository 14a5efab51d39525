/*
 * Decides what an automation run may be given: which runtime and code, which working folder, and
 * which outside folders it may read. The checks keep no state between calls; those that can refuse
 * return a Result carrying the message, the others a plain bool. private_path is the shared test
 * on names: hidden_name puts it behind lowercasing, hidden_path applies that to each component,
 * and external_read_paths uses it on a path both as given and as resolved.
 */
#include "core/assistant/automation/guards.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <system_error>

#include "core/base/paths.h"
#include "core/base/utf8.h"
#include "platform/user_folders.h"

namespace assistant::automation {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 3> kRuntimes = {"python", "javascript", "shell"};
// Compared with whole components: "target" is private, "targets" is not.
constexpr std::array<std::string_view, 8> kPrivateComponents = {
    ".git", ".local", "node_modules", "target", ".ssh", ".aws", ".gnupg", ".vantlock-backups"};
// Compared with the end of the whole lowercased path, so "/a/my-credentials.json" and
// "/a/Server.PEM" both match.
constexpr std::array<std::string_view, 6> kPrivateEndings = {
    ".pem", ".key", ".p12", ".pfx", "credentials.json", "provider.json"};

bool blank(std::string_view text) {
  return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
}

// Lets private_path, which splits at '/' only, see the parts of a name such as "a\.ssh\id".
std::string forward_slashes(std::string text) {
  std::ranges::replace(text, '\\', '/');
  return text;
}

}  // namespace

std::string unreadable_folder(std::string_view path) {
  return "无法读取目录「" + std::string(path) + "」，请检查路径与系统权限。";
}

// The cast matters where char is signed: bytes of UTF-8 text from 0x80 up would be negative there
// and count as below 0x20.
bool has_control_character(std::string_view text) {
  return std::ranges::any_of(text, [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
}

Result<void> code_guard(std::string_view runtime, std::string_view code) {
  if (std::ranges::find(kRuntimes, runtime) == kRuntimes.end() || code.size() > kMaxCodeBytes ||
      blank(code))
    return fail(std::string(kCodeRefused));
  return {};
}

// canonical follows symbolic links and fails if the folder doesn't exist. The control character
// test comes after it because a harmless-looking link can lead to a name that has one.
Result<fs::path> workspace(const fs::path& folder) {
  std::error_code error;
  fs::path root = fs::canonical(folder, error);
  if (error || has_control_character(root.native())) return fail(std::string(kDataDirUnusable));
  return root;
}

// Components are matched in the case given, and only the endings ignore ASCII case; hidden_name
// lowercases first to cover both. In "a/.env.local" the walk takes "a", then ".env.local", which
// counts because of how it starts.
bool private_path(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view component = path.substr(start, end - start);
    if (std::ranges::find(kPrivateComponents, component) != kPrivateComponents.end()) return true;
    if (component.size() >= 4 && component.starts_with(".env")) return true;
    start = end + 1;
  }
  std::string lowered(path);
  std::ranges::transform(lowered, lowered.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return std::ranges::any_of(kPrivateEndings,
                             [&](std::string_view ending) { return lowered.ends_with(ending); });
}

bool hidden_name(std::string_view name) {
  const std::string lowered = base::utf8::lower(name);
  return lowered == "keychains" || private_path(lowered);
}

// Testing each component alone applies the endings to folders too: "certs.pem/readme" is hidden
// here, while private_path on the whole text says no.
bool hidden_path(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (hidden_name(path.substr(start, end - start))) return true;
    start = end + 1;
  }
  return false;
}

// Goes down the tree and stops at the first file that has a second name, since a write through one
// name changes the file under the other as well. symlink_status doesn't follow links, so a
// symbolic link is neither branch below and is passed over.
Result<void> reject_existing_hardlinks(const fs::path& folder, int depth) {
  if (depth > kMaxScanDepth) return fail(std::string(kNestedTooDeep));
  std::error_code error;
  fs::directory_iterator entries(folder, error);
  if (error) return fail(std::string(kCannotScanPrefix) + base::fs_error_text(error));
  for (fs::directory_iterator end; entries != end; entries.increment(error)) {
    if (error) return fail(base::fs_error_text(error));
    const fs::directory_entry& entry = *entries;
    fs::file_status status = entry.symlink_status(error);
    if (error) return fail(base::fs_error_text(error));
    if (fs::is_directory(status)) {
      KS_TRY(reject_existing_hardlinks(entry.path(), depth + 1));
    } else if (fs::is_regular_file(status)) {
      // file_status has the type and permissions but no link count, so the system is asked for it.
      struct stat info {};
      if (::lstat(entry.path().c_str(), &info) != 0) return fail(base::last_os_error());
      if (info.st_nlink >= 2) return fail(std::string(kHardLinkPrefix) + entry.path().string());
    }
  }
  // A failed increment turns the iterator into the end iterator and leaves the loop, so without
  // this test a half-read folder would pass.
  if (error) return fail(base::fs_error_text(error));
  return {};
}

// All or nothing: the first path refused fails the whole list. The result keeps the order given,
// and the limit counts duplicates before they are dropped.
Result<std::vector<fs::path>> external_read_paths(const std::vector<std::string>& paths,
                                                  const fs::path& data_dir) {
  if (paths.size() > kMaxReadFolders) return fail(std::string(kTooManyReadFolders));
  std::optional<fs::path> home;
  if (auto found = platform::home_dir()) {
    std::error_code error;
    fs::path canonical = fs::canonical(*found, error);
    if (!error) home = std::move(canonical);
  }
  // Each as it resolves, or as named when it does not exist (yet).
  auto resolved = [](const fs::path& place) {
    std::error_code error;
    fs::path canonical = fs::weakly_canonical(place, error);
    return error ? place : canonical;
  };
  std::vector<fs::path> stores;
  for (const fs::path& store : platform::secret_store_folders()) stores.push_back(resolved(store));
  const fs::path data = data_dir.empty() ? fs::path() : resolved(data_dir);
  // A secret store is tested both ways, so a folder above it is refused as well as one inside it;
  // the data folder is tested one way only, and not at all when empty.
  auto holds_secrets = [&](const fs::path& folder) {
    if (!data.empty() && base::lies_within(data, folder)) return true;
    return std::ranges::any_of(stores, [&](const fs::path& store) {
      return base::lies_within(store, folder) || base::lies_within(folder, store);
    });
  };

  std::vector<fs::path> folders;
  for (const std::string& path : paths) {
    // A control character could not be carried into a profile or a script.
    if (path.empty() || !path.starts_with('/') || has_control_character(path) ||
        private_path(forward_slashes(path)))
      return fail(std::string(kReadFolderNotAbsolute));
    std::error_code error;
    fs::path canonical = fs::canonical(path, error);
    if (error) return fail(unreadable_folder(path));
    if (has_control_character(canonical.native())) return fail(std::string(kReadFolderNotAbsolute));
    // The name test is repeated on the resolved path, since a link with a plain name may point
    // into a private folder.
    if (!fs::is_directory(canonical, error) || canonical == canonical.root_path() ||
        (home && canonical == *home) || private_path(forward_slashes(canonical.string())) ||
        holds_secrets(canonical))
      return fail(std::string(kReadFolderTooBroad));
    // Compared after resolving, so "/a/b" and "/a/./b" give one entry.
    if (std::ranges::find(folders, canonical) == folders.end())
      folders.push_back(std::move(canonical));
  }
  return folders;
}

}  // namespace assistant::automation

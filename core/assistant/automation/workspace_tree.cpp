/*
 * Lists one folder level as JSON without descending. Directory errors travel through error codes:
 * one on opening fails the call, while a later one ends the list and keeps what was gathered.
 */
#include "core/assistant/automation/workspace_tree.h"

#include <system_error>

#include "core/assistant/automation/guards.h"
#include "core/base/paths.h"
#include "core/base/utf8.h"
#include "core/state/app_state.h"

namespace assistant::automation {

namespace fs = std::filesystem;

Result<json::value> tree(const fs::path& data_dir) {
  KS_TRY_ASSIGN(fs::path root, workspace(data_dir));
  std::error_code error;
  fs::directory_iterator entries(root, error);
  if (error) return fail(base::fs_error_text(error));

  json::array listed;
  std::size_t looked_at = 0;
  // An entry the listing cannot give ends it; nothing after it is readable.
  for (fs::directory_iterator end; !error && entries != end && looked_at < kTreeEntriesLookedAt;
       entries.increment(error)) {
    // Counted ahead of the filters, so private entries and links use up the allowance too.
    ++looked_at;
    const fs::directory_entry& entry = *entries;
    std::string name = base::utf8::lossy(entry.path().filename().native());
    if (private_path(name)) continue;
    std::error_code type_error;
    // Reads the entry itself and not what it points to; otherwise a link would be listed under its
    // target's kind.
    fs::file_status status = entry.symlink_status(type_error);
    if (type_error || fs::is_symlink(status)) continue;
    listed.push_back(json::object{{"directory", fs::is_directory(status)}, {"name", name}});
  }
  return json::object{{"entries", std::move(listed)},
                      {"folder", base::utf8::lossy(root.filename().native())}};
}

Result<json::value> tree(state::AppState& state) {
  return tree(state.data_dir());
}

}  // namespace assistant::automation

/*
 * Reads and replaces the theme library in the data directory, checks the theme step of an action,
 * and imports and loads background pictures. The rules come from accounts::themes; the code here
 * supplies the core's rule set, the paths and the writes. Each coroutine packs its work into a
 * lambda that owns the arguments and awaits it through base::blocking. Replacing the library holds
 * the state's operation lock, while an import holds a separate process-wide lock, so neither waits
 * for the other.
 */
#include "core/accounts/theme_commands.h"

#include <algorithm>

#include "core/base/async_mutex.h"
#include "core/base/paths.h"
#include "core/base/runtime.h"
#include "core/base/strict_json.h"
#include "core/state/app_state.h"

namespace accounts {
namespace {

namespace fs = std::filesystem;

Library core_library(accounts::themes::LibraryDocument document) {
  return {std::string(document.selected.as_string()), std::move(document.themes)};
}

bool names_theme(const json::array& themes, std::string_view id) {
  return std::any_of(themes.begin(), themes.end(), [&](const json::value& theme) {
    return json::text_member(theme, "id") == id;
  });
}

}  // namespace

// Both save and to_json go through this function, so a change to its shape alters the file on disk
// as well as the command result.
json::value library_json(const Library& library) {
  return accounts::themes::library_value({json::string(library.selected), library.themes});
}

void to_json(json::value& out, const Library& library) {
  out = library_json(library);
}

Result<Library> library(const fs::path& data_dir) {
  KS_TRY_ASSIGN(accounts::themes::LibraryDocument document,
                accounts::themes::read_library(data_dir, accounts::themes::core_rules()));
  return core_library(std::move(document));
}

Result<void> save(const fs::path& data_dir, const Library& library) {
  return base::atomic_write(accounts::themes::library_path(data_dir),
                            json::pretty(library_json(library), 2, true));
}

boost::asio::awaitable<Result<void>> theme_sync_library(state::AppState& state,
                                                        std::string selected,
                                                        std::vector<json::value> themes) {
  // Checked before the lock is requested, so an oversized list is refused at once even while
  // another operation holds it. A list of exactly the maximum length passes.
  if (themes.size() > accounts::themes::kMaxCustomThemes)
    co_return fail(std::string(accounts::themes::kTooManyThemes));
  // The guard lives in the coroutine frame, so the lock stays held until the blocking work below
  // has finished.
  base::AsyncMutex::Guard held = co_await state.operation_lock().lock();
  // The strings and themes are moved into the lambda, but `state` is captured by reference and
  // must outlive the coroutine.
  auto work = [&state, selected = std::move(selected),
               themes = std::move(themes)]() -> Result<void> {
    // The replacement is built and checked in full before save runs, so a refused theme leaves the
    // stored library untouched.
    KS_TRY_ASSIGN(
        accounts::themes::LibraryDocument replacement,
        accounts::themes::replacement_library(selected, themes, accounts::themes::core_rules()));
    return save(state.data_dir(), core_library(std::move(replacement)));
  };
  co_return co_await base::blocking(std::move(work));
}

Result<Library> theme_library(state::AppState& state) {
  return library(state.data_dir());
}

// Content takes precedence: when it is present the name is not looked at, and the library is not
// read. Otherwise the name has to match a built-in or a stored theme.
Result<void> validate_action(const state::AppState& state, const state::Action& action) {
  if (action.content) {
    // The limit counts bytes, not characters, and is tested before any parsing: 8192 bytes pass,
    // 8193 are refused.
    if (action.content->size() > kMaxActionContentBytes)
      return fail(std::string(kActionContentTooLarge));
    auto theme = base::parse_tolerant(*action.content);
    if (!theme) return fail(std::string(kActionContentNotJson));
    KS_TRY(accounts::themes::validate(*theme));
    return {};
  }
  if (!action.name) return fail(std::string(kActionNameMissing));
  const json::array builtin = accounts::themes::builtins();
  // The library is read before any name is compared, so an unreadable library refuses a built-in
  // name too.
  KS_TRY_ASSIGN(Library stored, library(state.data_dir()));
  const json::array custom(stored.themes.begin(), stored.themes.end());
  if (!names_theme(builtin, *action.name) && !names_theme(custom, *action.name))
    return fail(std::string(kActionThemeUnknown));
  return {};
}

}  // namespace accounts

namespace accounts {
namespace {

namespace fs = std::filesystem;

// Imports wait for each other across the whole process.
base::AsyncMutex& import_lock() {
  // A function-local static is constructed once, on the first call, even when threads race for it.
  static base::AsyncMutex lock;
  return lock;
}

}  // namespace

// The id is checked before it becomes part of a file name, so a refused one never reaches the
// path.
Result<fs::path> path(const fs::path& data_dir, std::string_view id) {
  if (!accounts::themes::theme_backgrounds::valid_id(id))
    return fail(std::string(accounts::themes::theme_backgrounds::kIdInvalid));
  return accounts::themes::theme_backgrounds::folder(data_dir) / (std::string(id) + ".jpg");
}

boost::asio::awaitable<Result<std::string>> theme_background_import(
    state::AppState& state, std::string image, std::vector<std::string> keep_assets) {
  base::AsyncMutex::Guard held = co_await import_lock().lock();
  auto work = [&state, image = std::move(image),
               keep_assets = std::move(keep_assets)]() -> Result<std::string> {
    const fs::path data_dir = state.data_dir();
    // The callbacks borrow `data_dir` from this scope, which works because import_picture is
    // called and returns before the scope ends.
    const accounts::themes::theme_backgrounds::ImportSide side{
        .rules = accounts::themes::core_rules(),
        .folder = [&]() -> Result<fs::path> {
          return accounts::themes::theme_backgrounds::folder(data_dir);
        },
        .stored_themes = [&]() -> Result<std::vector<json::value>> {
          KS_TRY_ASSIGN(accounts::Library stored, accounts::library(data_dir));
          return std::move(stored.themes);
        },
        .write = [](const fs::path& target,
                    std::string_view bytes) { return base::atomic_write(target, bytes); },
    };
    return accounts::themes::theme_backgrounds::import_picture(side, image, keep_assets);
  };
  co_return co_await base::blocking(std::move(work));
}

boost::asio::awaitable<Result<std::string>> theme_background_image(state::AppState& state,
                                                                   std::string id) {
  // Takes neither lock, so loading a picture can overlap an import or a library change.
  auto work = [&state, id = std::move(id)]() -> Result<std::string> {
    const fs::path data_dir = state.data_dir();
    return accounts::themes::theme_backgrounds::picture_data_url(
        id,
        [&]() -> Result<fs::path> { return accounts::themes::theme_backgrounds::folder(data_dir); },
        accounts::themes::core_rules());
  };
  co_return co_await base::blocking(std::move(work));
}

}  // namespace accounts

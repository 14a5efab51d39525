#include "core/accounts/theme_commands.h"

#include <algorithm>

#include "core/base/async_mutex.h"
#include "core/base/paths.h"
#include "core/base/runtime.h"
#include "core/base/strict_json.h"
#include "core/state/app_state.h"

namespace launcher_theme {
namespace {

namespace fs = std::filesystem;

Library core_library(LibraryDocument document) {
  return {std::string(document.selected.as_string()), std::move(document.themes)};
}

bool names_theme(const json::array& themes, std::string_view id) {
  return std::any_of(themes.begin(), themes.end(), [&](const json::value& theme) {
    return json::text_member(theme, "id") == id;
  });
}

}  // namespace

json::value library_json(const Library& library) {
  return library_value({json::string(library.selected), library.themes});
}

void to_json(json::value& out, const Library& library) {
  out = library_json(library);
}

Result<Library> library(const fs::path& data_dir) {
  KS_TRY_ASSIGN(LibraryDocument document, read_library(data_dir, theme_rules::core_rules()));
  return core_library(std::move(document));
}

Result<void> save(const fs::path& data_dir, const Library& library) {
  return model::atomic_write(library_path(data_dir), json::pretty(library_json(library), 2, true));
}

boost::asio::awaitable<Result<void>> theme_sync_library(AppState& state, std::string selected,
                                                        std::vector<json::value> themes) {
  if (themes.size() > kMaxCustomThemes) co_return fail(std::string(kTooManyThemes));
  AsyncMutex::Guard held = co_await state.operation_lock().lock();
  auto work = [&state, selected = std::move(selected),
               themes = std::move(themes)]() -> Result<void> {
    KS_TRY_ASSIGN(LibraryDocument replacement,
                  replacement_library(selected, themes, theme_rules::core_rules()));
    return save(state.data_dir(), core_library(std::move(replacement)));
  };
  co_return co_await runtime::blocking(std::move(work));
}

Result<Library> theme_library(AppState& state) {
  return library(state.data_dir());
}

Result<void> validate_action(const AppState& state, const model::Action& action) {
  if (action.content) {
    if (action.content->size() > kMaxActionContentBytes)
      return fail(std::string(kActionContentTooLarge));
    auto theme = json_strict::parse_tolerant(*action.content);
    if (!theme) return fail(std::string(kActionContentNotJson));
    KS_TRY(validate(*theme));
    return {};
  }
  if (!action.name) return fail(std::string(kActionNameMissing));
  const json::array builtin = builtins();
  KS_TRY_ASSIGN(Library stored, library(state.data_dir()));
  const json::array custom(stored.themes.begin(), stored.themes.end());
  if (!names_theme(builtin, *action.name) && !names_theme(custom, *action.name))
    return fail(std::string(kActionThemeUnknown));
  return {};
}

}  // namespace launcher_theme

namespace theme_backgrounds {
namespace {

namespace fs = std::filesystem;

// Imports wait for each other across the whole process.
AsyncMutex& import_lock() {
  static AsyncMutex lock;
  return lock;
}

}  // namespace

Result<fs::path> path(const fs::path& data_dir, std::string_view id) {
  if (!valid_id(id)) return fail(std::string(kIdInvalid));
  return folder(data_dir) / (std::string(id) + ".jpg");
}

boost::asio::awaitable<Result<std::string>> theme_background_import(
    AppState& state, std::string image, std::vector<std::string> keep_assets) {
  AsyncMutex::Guard held = co_await import_lock().lock();
  auto work = [&state, image = std::move(image),
               keep_assets = std::move(keep_assets)]() -> Result<std::string> {
    const fs::path data_dir = state.data_dir();
    const ImportSide side{
        .rules = theme_rules::core_rules(),
        .folder = [&]() -> Result<fs::path> { return folder(data_dir); },
        .stored_themes = [&]() -> Result<std::vector<json::value>> {
          KS_TRY_ASSIGN(launcher_theme::Library stored, launcher_theme::library(data_dir));
          return std::move(stored.themes);
        },
        .write = [](const fs::path& target,
                    std::string_view bytes) { return model::atomic_write(target, bytes); },
    };
    return import_picture(side, image, keep_assets);
  };
  co_return co_await runtime::blocking(std::move(work));
}

boost::asio::awaitable<Result<std::string>> theme_background_image(AppState& state,
                                                                   std::string id) {
  auto work = [&state, id = std::move(id)]() -> Result<std::string> {
    const fs::path data_dir = state.data_dir();
    return picture_data_url(
        id, [&]() -> Result<fs::path> { return folder(data_dir); }, theme_rules::core_rules());
  };
  co_return co_await runtime::blocking(std::move(work));
}

}  // namespace theme_backgrounds

// The theme commands. The library and the pictures are read, and pictures
// imported, on the host at any time, also while a core runs; a new library
// is written here only while no core runs, and otherwise goes to the core.

#include "core/base/runtime.h"
#include "host/files.h"
#include "host/service.h"
#include "host/themes.h"

namespace engine {
namespace {

std::string text_of(const json::value& arguments, std::string_view key) {
  return std::string(json::text_member(arguments, key).value_or(""));
}

Result<std::string> quoted(Result<std::string> text) {
  if (!text) return fail(std::move(text).error());
  return json::quoted(*text);
}

// The page's kept ids: "keepAssets" when it is a list, else "keep_assets";
// an entry that is not text counts as "".
std::vector<std::string> kept_ids(const json::value& arguments) {
  const json::array* listed = json::array_member(arguments, "keepAssets");
  if (!listed) listed = json::array_member(arguments, "keep_assets");
  std::vector<std::string> kept;
  if (!listed) return kept;
  for (const json::value& entry : *listed) kept.emplace_back(json::as_text(entry).value_or(""));
  return kept;
}

}  // namespace

boost::asio::awaitable<std::optional<Service::Answer>> Service::theme_row(
    compat::Deadline deadline, const std::string& name, const json::value& arguments) {
  const std::filesystem::path root = store_->Root();
  if (name == "theme_library") {
    auto work = [root]() -> Result<std::string> {
      KS_TRY_ASSIGN(json::value library, ThemeLibrary(root));
      return compact(library);
    };
    co_return Answer::host(co_await runtime::blocking(std::move(work)));
  }
  if (name == "theme_background_image") {
    auto work = [root, id = text_of(arguments, "id")] { return quoted(BackgroundImage(root, id)); };
    co_return Answer::host(co_await runtime::blocking(std::move(work)));
  }
  if (name == "theme_background_import") {
    auto work = [root, image = text_of(arguments, "image"), kept = kept_ids(arguments)] {
      return quoted(ImportBackground(root, image, kept));
    };
    co_return Answer::host(co_await runtime::blocking(std::move(work)));
  }
  if (name == "theme_sync_library") {
    std::vector<json::value> themes;
    if (const json::array* given = json::array_member(arguments, "themes"))
      for (const json::value& theme : *given)
        if (theme.is_object()) themes.push_back(theme);
    auto change = [root, selected = text_of(arguments, "selected"),
                   themes = std::move(themes)]() -> Result<std::string> {
      KS_TRY(SaveThemeLibrary(root, selected, themes));
      return std::string("null");
    };
    co_return co_await offline_change(deadline, name, arguments, std::move(change));
  }
  co_return std::nullopt;
}

}  // namespace engine

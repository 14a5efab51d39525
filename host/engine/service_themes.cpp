// The theme commands. The library and the pictures are read, and pictures
// imported, on the host at any time, also while a core runs; a new library
// is written here only while no core runs, and otherwise goes to the core.

#include "core/base/runtime.h"
#include "host/engine/files.h"
#include "host/engine/service_state.h"
#include "host/engine/themes.h"

namespace engine {
namespace {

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

std::span<const Service::State::RouteRow> Service::State::theme_rows() {
  using boost::asio::awaitable;
  static constexpr RouteRow kRows[] = {
      {.name = "theme_library",
       .route = Route::kHost,
       .answer = [](State& s, const Request&) -> awaitable<Answer> {
         auto work = [root = s.store->root()]() -> Result<std::string> {
           KS_TRY_ASSIGN(json::value library, ThemeLibrary(root));
           return compact(library);
         };
         co_return Answer::host(co_await base::blocking(std::move(work)));
       }},
      {.name = "theme_background_image",
       .route = Route::kHost,
       .answer = [](State& s, const Request& r) -> awaitable<Answer> {
         auto work = [root = s.store->root(), id = json::text_or_empty(r.arguments, "id")] {
           return quoted(BackgroundImage(root, id));
         };
         co_return Answer::host(co_await base::blocking(std::move(work)));
       }},
      {.name = "theme_background_import",
       .route = Route::kHost,
       .answer = [](State& s, const Request& r) -> awaitable<Answer> {
         auto work = [root = s.store->root(), image = json::text_or_empty(r.arguments, "image"),
                      kept = kept_ids(r.arguments)] {
           return quoted(ImportBackground(root, image, kept));
         };
         co_return Answer::host(co_await base::blocking(std::move(work)));
       }},
      {.name = "theme_sync_library",
       .route = Route::kHostWithoutCore,
       .change = [](State& s, const json::value& arguments) -> Result<Change> {
         std::vector<json::value> themes;
         if (const json::array* given = json::array_member(arguments, "themes"))
           for (const json::value& theme : *given)
             if (theme.is_object()) themes.push_back(theme);
         return Change([root = s.store->root(),
                        selected = json::text_or_empty(arguments, "selected"),
                        themes = std::move(themes)]() -> host::link::Outcome<std::string> {
           KS_TRY(SaveThemeLibrary(root, selected, themes));
           return std::string("null");
         });
       }},
  };
  return kRows;
}

}  // namespace engine

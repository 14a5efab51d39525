/*
 * Carries out the page's skin commands, from showing the library to exporting an image. Each
 * command waits for the state's operation lock, loads the library afresh and works on that local
 * copy; a change is saved and answered with the new view, and import and download leave the saving
 * to add. File work runs on the blocking pool while the coroutine is suspended, and the guard in
 * its frame keeps the lock meanwhile.
 */
#include "core/accounts/skin_library_commands.h"

#include <unistd.h>

#include <cerrno>

#include "core/accounts/account_skins.h"
#include "core/accounts/authentication_agent.h"
#include "core/accounts/skin_library.h"
#include "core/base/async_mutex.h"
#include "core/base/paths.h"
#include "core/base/runtime.h"
#include "core/base/utf8.h"
#include "core/net/connectivity.h"
#include "core/net/http_transport.h"
#include "core/state/app_state.h"

namespace fs = std::filesystem;

namespace accounts::skin_library {
namespace {

using Awaitable = boost::asio::awaitable<Result<json::value>>;

// The pointer reaches into library.skins, so it is good only until that vector changes. Null means
// no skin has this id.
const Skin* find(const Library& library, std::string_view id) {
  for (const auto& skin : library.skins)
    if (skin.id == id) return &skin;
  return nullptr;
}

// The library work of a command, on the blocking pool.
template <class F>
auto on_pool(F work) {
  // The work may capture by reference because its callers co_await at once: their frames, with
  // parameters and locals, stay alive until the pool is done.
  return base::blocking(std::move(work));
}

json::value with_added(state::AppState& state, const Library& library, const std::string& id) {
  json::object shown = view(state, library);
  shown["added_id"] = id;
  return shown;
}

// The name an imported file gives its skin: its name without the last
// extension, at most 40 characters.
std::string import_name(const fs::path& path) {
  std::string stem = path.filename().string();
  // Leaving out dot 0 keeps a name such as ".png" whole, where cutting would leave nothing.
  if (auto dot = stem.rfind('.'); dot != std::string::npos && dot != 0) stem.resize(dot);
  if (!base::utf8::valid(stem)) return std::string(kDefaultImportName);
  return std::string(base::utf8::take(stem, 40));
}

}  // namespace

Awaitable skin_library(state::AppState& state) {
  base::AsyncMutex::Guard operation = co_await state.operation_lock().lock();
  auto work = [&state]() -> Result<json::value> {
    KS_TRY_ASSIGN(Library library, load(state));
    return view(state, library);
  };
  co_return co_await on_pool(std::move(work));
}

Awaitable skin_library_import(state::AppState& state, std::string path) {
  base::AsyncMutex::Guard operation = co_await state.operation_lock().lock();
  auto work = [&state, path = fs::path(path)]() -> Result<json::value> {
    // Reading comes before load, so a file that cannot be used ends the import before load can
    // write a first index.
    KS_TRY_ASSIGN(std::string bytes, read_file(path));
    const std::string proposed = import_name(path);
    KS_TRY_ASSIGN(Library library, load(state));
    KS_TRY_ASSIGN(std::string id, add(state, library, bytes, proposed, kImportedSource, "default"));
    return with_added(state, library, id);
  };
  co_return co_await on_pool(std::move(work));
}

Awaitable skin_library_download(state::AppState& state, std::string player) {
  KS_CO_TRY_ASSIGN(net::Client client, net::state_client(state.http_client()));
  if (!co_await net::is_online(client)) co_return fail(std::string(net::kOffline));
  base::AsyncMutex::Guard operation = co_await state.operation_lock().lock();
  auto loading = [&state] { return load(state); };
  KS_CO_TRY_ASSIGN(Library library, co_await on_pool(std::move(loading)));
  // add applies the same limit, but checking here spares a download whose result could not be
  // kept.
  if (library.skins.size() >= kMaxSkins) co_return fail(std::string(kLibraryFullForDownload));
  KS_CO_TRY_ASSIGN(accounts::PlayerSkin skin, co_await accounts::download_player(state, player));
  auto adding = [&state, &library, &skin, &player]() -> Result<json::value> {
    KS_TRY_ASSIGN(std::string id,
                  add(state, library, skin.png, base::utf8::trim(player), skin.source, skin.model));
    return with_added(state, library, id);
  };
  co_return co_await on_pool(std::move(adding));
}

Awaitable skin_library_update(state::AppState& state, std::string id, std::string new_name,
                              std::string new_model) {
  base::AsyncMutex::Guard operation = co_await state.operation_lock().lock();
  auto work = [&]() -> Result<json::value> {
    KS_TRY_ASSIGN(Library library, load(state));
    Skin* skin = const_cast<Skin*>(find(library, id));
    if (!skin) return fail(std::string(kSkinGoneChoose));
    // Only the local copy changes here. If the model is refused after the name was set, save is
    // not reached and the index keeps both old values.
    KS_TRY_ASSIGN(skin->name, name(new_name));
    KS_TRY_ASSIGN(skin->model, model(new_model));
    KS_TRY(save(state, library));
    return view(state, library);
  };
  co_return co_await on_pool(std::move(work));
}

Awaitable skin_library_remove(state::AppState& state, std::string id) {
  base::AsyncMutex::Guard operation = co_await state.operation_lock().lock();
  auto work = [&]() -> Result<json::value> {
    KS_TRY_ASSIGN(Library library, load(state));
    // A malformed id is refused here as invalid; a well-formed one without a record is answered
    // with kSkinGone below.
    KS_TRY_ASSIGN(fs::path image, image_path(state, id));
    if (!find(library, id)) return fail(std::string(kSkinGone));
    std::erase_if(library.skins, [&](const Skin& skin) { return skin.id == id; });
    std::erase_if(library.assignments, [&](const auto& entry) { return entry.second == id; });
    // Saved before the image is deleted: the other way round, a failed save would leave a record
    // whose image is gone.
    KS_TRY(save(state, library));
    json::object shown = view(state, library);
    // A failed delete is only a notice, as the record is already gone. ENOENT counts as done.
    if (::unlink(image.c_str()) != 0 && errno != ENOENT) shown["notice"] = kCleanupIncomplete;
    return json::value(std::move(shown));
  };
  co_return co_await on_pool(std::move(work));
}

Awaitable skin_library_apply(state::AppState& state, std::optional<std::string> id,
                             std::string account_id) {
  base::AsyncMutex::Guard operation = co_await state.operation_lock().lock();
  KS_CO_TRY(offline_account(state, account_id));
  auto loading = [&state] { return load(state); };
  KS_CO_TRY_ASSIGN(Library library, co_await on_pool(std::move(loading)));
  if (id) {
    // An unknown skin is refused before the injector is asked for. Clearing an assignment skips
    // both steps.
    if (!find(library, *id)) co_return fail(std::string(kSkinGoneChoose));
    KS_CO_TRY(co_await accounts::injector(state, true));
  }
  // The first check is as old as the awaits since then, so the account is checked again before the
  // assignment is written.
  KS_CO_TRY(offline_account(state, account_id));
  auto work = [&]() -> Result<json::value> {
    if (id) {
      if (!find(library, *id)) return fail(std::string(kSkinGoneChoose));
      // Only success matters here: a skin whose image cannot be read or cleaned is not assigned.
      KS_TRY(clean_image(state, *id));
      library.assignments[account_id] = *id;
    } else {
      library.assignments.erase(account_id);
    }
    KS_TRY(save(state, library));
    return view(state, library);
  };
  co_return co_await on_pool(std::move(work));
}

boost::asio::awaitable<Result<void>> skin_library_export(state::AppState& state, std::string id,
                                                         std::string path) {
  base::AsyncMutex::Guard operation = co_await state.operation_lock().lock();
  auto work = [&]() -> Result<void> {
    KS_TRY_ASSIGN(Library library, load(state));
    if (!find(library, id)) return fail(std::string(kSkinGoneChoose));
    KS_TRY_ASSIGN(std::string cleaned, clean_image(state, id));
    return base::atomic_write(path, cleaned);
  };
  co_return co_await on_pool(std::move(work));
}

}  // namespace accounts::skin_library

// Putting the companion mod with Fabric API into a Fabric instance.

#include "core/game/install/companion_ensure.h"

#include "core/base/sentences.h"
#include "core/game/install/companion_base_version.h"
#include "core/game/install/companion_mod.h"

namespace fs = std::filesystem;

namespace game::install {
namespace {

// Built on first use, so setting it doesn't depend on the order of static initialisation. Nothing
// locks later assignments, so the installer must be set before ensure can run on another thread.
CatalogueInstall& catalogue_install() {
  static CatalogueInstall install;
  return install;
}

}  // namespace

void set_catalogue_install(CatalogueInstall install) {
  catalogue_install() = std::move(install);
}

boost::asio::awaitable<Result<std::string>> ensure(state::AppState& state, std::string instance_id,
                                                   base::CancelFlag cancel) {
  KS_CO_TRY_ASSIGN(state::Instance instance, state.instance(instance_id));
  // Empty text is a success that means nothing applied.
  if (!instance.auto_vantlock_game || !is_fabric(instance.loader)) co_return std::string();
  auto cancelled = [&] { return cancel && cancel->load(); };
  if (cancelled()) co_return fail(std::string(kCancelled));
  KS_CO_TRY_ASSIGN(std::string base, base_mc(state, instance));

  const fs::path game_dir = instance.game_dir;
  // Gathers one sentence for the mod and one for Fabric API, failures included, so a mod that
  // can't be placed doesn't stop the API from being installed. An unknown instance, an unknown
  // base version or a cancellation ends the call with an error instead.
  std::vector<std::string> parts;
  if (has_vantlock_game(game_dir)) {
    parts.emplace_back(kAlreadyInMods);
  } else if (auto cached = seed_cache(state.data_dir(), base); !cached) {
    parts.push_back(cached.error());
  } else if (auto copied = copy_vantlock_game(game_dir, *cached); copied) {
    parts.push_back(base::fill(kInstalledFor, {base}));
  } else {
    parts.push_back(base::fill(kWriteFailed, {copied.error()}));
  }
  // Asked again before the second half begins; a mod copied by now stays in place.
  if (cancelled()) co_return fail(std::string(kCancelled));

  if (has_fabric_api(game_dir)) {
    parts.emplace_back(kFabricApiPresent);
  } else {
    std::optional<std::string> project = "fabric-api";
    // This error stands when no installer has been set, and its text then ends up in the summary.
    Result<std::string> installed = fail(std::string(kNoCatalogueInstall));
    if (const CatalogueInstall& by_name = catalogue_install()) {
      auto install = by_name(state, instance.id, "mods", "fabric-api", project, cancel);
      installed = co_await std::move(install);
    }
    parts.push_back(installed ? *installed : base::fill(kFabricApiFailed, {installed.error()}));
  }
  std::string summary;
  for (const std::string& part : parts) {
    if (!summary.empty()) summary += kSummarySeparator;
    summary += part;
  }
  co_return summary;
}

}  // namespace game::install

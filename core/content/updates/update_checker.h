#pragma once
// Once per core process, shortly after start, a paced background pass over
// the modded instances: each mod JAR is identified by its SHA-1 in the
// catalogue, a newer compatible version and the project icon are looked up,
// and the result goes to the instance's update cache, announced with
// "instance-mods-updated".

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.h"
#include "core/base/result.h"
#include "core/content/catalog/environment.h"
#include "core/content/updates/update_cache.h"

namespace state {
class App;
}
namespace state {
class AppState;
}

namespace content::updates {

inline constexpr std::size_t kMaxInstances = 100;
inline constexpr std::size_t kBatch = 100;
inline constexpr std::chrono::milliseconds kStartDelay{12'000};
inline constexpr std::chrono::milliseconds kLockPoll{3'000};
inline constexpr std::chrono::milliseconds kBetweenInstances{2'000};
inline constexpr std::chrono::milliseconds kAfterHash{25};
inline constexpr std::chrono::milliseconds kBetweenBatches{250};
inline constexpr std::string_view kUnnamedVersion = "新版本";

// Starts the pass on `executor` and returns at once.
void start(std::shared_ptr<state::App> app, boost::asio::any_io_executor executor);

// The whole pass: the start delay, then every modded instance in turn.
boost::asio::awaitable<void> pass(std::shared_ptr<state::App> app);

// One instance: identification, updates, icons, the cache and the event.
boost::asio::awaitable<Result<void>> check(std::shared_ptr<state::App> app,
                                           std::string instance_id);

// Whether a catalogue version fits this game version and these loaders.
bool candidate(const json::value& version, std::string_view game_version,
               const std::vector<std::string>& loaders);

// Folds the two catalogue answers of one batch into a mod.
void merge(LocalMod& mod, const json::value& found, const json::value& latest,
           const std::set<std::string>& batch, const content::catalog::Environment& environment);

}  // namespace content::updates

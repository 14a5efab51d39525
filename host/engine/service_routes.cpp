// The commands the host answers itself, one table per area: the state
// snapshot and the version lists; the instances and their games; this
// machine's Java, permissions and servers; the settings and offline
// accounts changed here while no core runs. The themes' table has a file
// of its own.

#include <boost/asio/awaitable.hpp>
#include <chrono>

#include "core/base/runtime.h"
#include "host/engine/files.h"
#include "host/engine/server_status.h"
#include "host/engine/service_state.h"

namespace asio = boost::asio;

namespace engine {
namespace {

using State = Service::State;
using Answer = State::Answer;
using Request = State::Request;
using Change = State::Change;
using Route = Service::Route;
using host::link::limited;

bool flag_argument(const json::value& arguments, std::string_view key) {
  return json::bool_member(arguments, key).value_or(false);
}

Result<std::string> encoded(Result<json::value> value) {
  if (!value) return fail(std::move(value).error());
  return compact(*value);
}

// --- The state snapshot and the version lists.

// The first snapshot of a run waits for the connectivity check.
asio::awaitable<Answer> snapshot(State& s, const Request& r) {
  if (!s.network->checked.load())
    (void)co_await s.network->check(limited(r.deadline, s.setup.first_check));
  auto work = [&s] {
    return s.store->snapshot_text(s.network->online.load(), s.listed_running_ids(),
                                  [] { return Memory(); });
  };
  co_return Answer::host(co_await base::blocking(std::move(work)));
}

asio::awaitable<Answer> versions(State& s, const Request& r) {
  Result<Manifest> manifest = co_await s.network->versions(r.deadline, *s.store);
  if (!manifest) co_return Answer::host(fail(manifest.error()));
  co_return Answer::host(compact(manifest_value(*manifest)));
}

// The preserved pages' list, also kept as "catalog/versions.json"; a failed
// write of that copy changes nothing of the answer.
asio::awaitable<Result<std::string>> legacy_versions_list(State& s, const Request& r) {
  Result<Manifest> manifest = co_await s.network->versions(r.deadline, *s.store);
  if (!manifest) co_return fail(manifest.error());
  auto work = [&s, manifest = std::move(*manifest)] {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    std::string bytes = compact(legacy_versions(manifest.latest, manifest.versions, now));
    (void)atomic_write(s.store->root() / "catalog" / "versions.json", bytes);
    return bytes;
  };
  co_return co_await base::blocking(std::move(work));
}

asio::awaitable<Answer> versions_cached(State& s, const Request&) {
  auto work = [&s] { return compact(manifest_value(s.network->cached_versions(*s.store))); };
  co_return Answer::host(co_await base::blocking(std::move(work)));
}

asio::awaitable<Result<std::string>> legacy_versions_cached(State& s, const Request&) {
  auto work = [&s] { return compact(s.network->cached_legacy_versions(*s.store)); };
  co_return co_await base::blocking(std::move(work));
}

constexpr State::RouteRow kStateRows[] = {
    {.name = "snapshot", .route = Route::kHost, .answer = snapshot},
    {.name = "versions", .route = Route::kHost, .answer = versions, .legacy = legacy_versions_list},
    {.name = "versions_cached",
     .route = Route::kHost,
     .answer = versions_cached,
     .legacy = legacy_versions_cached},
};

// --- The instances and their games.

asio::awaitable<Answer> instance_list(State& s, const Request&) {
  auto work = [&s]() -> Result<std::string> {
    KS_TRY_ASSIGN(std::vector<state::Instance> instances, s.store->instances());
    json::array listed;
    for (const state::Instance& instance : instances)
      listed.push_back(state::instance_value(instance));
    json::array running;
    for (const std::string& id : s.listed_running_ids()) running.emplace_back(id);
    return compact(json::object{{"instances", std::move(listed)}, {"running", std::move(running)}});
  };
  co_return Answer::host(co_await base::blocking(std::move(work)));
}

asio::awaitable<Answer> open_instance(State& s, const Request& r) {
  auto work = [&s, id = json::text_or_empty(r.arguments, "id")]() -> Result<std::string> {
    KS_TRY_ASSIGN(state::Instance instance, s.store->instance(id));
    KS_TRY(OpenFolder(instance.game_dir));
    return std::string("null");
  };
  co_return Answer::host(co_await base::blocking(std::move(work)));
}

asio::awaitable<Answer> offline_launcher(State& s, const Request& r) {
  auto work = [&s, id = json::text_or_empty(r.arguments, "id")]() -> Result<std::string> {
    KS_TRY_ASSIGN(std::string path, OfflineScript(*s.store, s.setup.host_exe, id));
    KS_TRY(OpenFolder(s.store->root() / "launch-scripts"));
    return json::quoted(path);
  };
  co_return Answer::host(co_await base::blocking(std::move(work)));
}

// Reports live in the core: without one there is none to hand out.
asio::awaitable<Answer> no_pending_report(State&, const Request&) {
  co_return Answer::host(std::string("null"));
}

// The instance counts as running once the core has started it.
asio::awaitable<Answer> launch_instance(State& s, const Request& r) {
  std::string id = json::text_or_empty(r.arguments, "id");
  Result<std::string> result = co_await s.call_core(r.deadline, r.name, r.arguments);
  if (result) {
    std::lock_guard lock(s.mu);
    s.running.insert(std::move(id));
  }
  co_return Answer::core(std::move(result));
}

constexpr State::RouteRow kInstanceRows[] = {
    {.name = "instance_list", .route = Route::kHost, .answer = instance_list},
    {.name = "open_instance", .route = Route::kHost, .answer = open_instance},
    {.name = "offline_launcher", .route = Route::kHost, .answer = offline_launcher},
    {.name = "game_error_pending", .route = Route::kCoreWhileRunning, .answer = no_pending_report},
    {.name = "launch_instance", .route = Route::kForwarded, .answer = launch_instance},
};

// --- This machine: permissions, Java and servers.

// The core knows it too (the legacy window asks it there); the page's
// answer is always the host's own look at this machine.
asio::awaitable<Answer> permission_status(State&, const Request&) {
  auto work = [] { return compact(CheckPermissions()); };
  co_return Answer::host(co_await base::blocking(std::move(work)));
}

asio::awaitable<Answer> java_installations(State& s, const Request& r) {
  auto work = [&s, deadline = r.deadline, refresh = flag_argument(r.arguments, "refresh")] {
    return encoded([&]() -> Result<json::value> {
      KS_TRY_ASSIGN(std::vector<Java> list, s.java.JavaInstallations(deadline, refresh, *s.store));
      return java_list_value(list);
    }());
  };
  co_return Answer::host(co_await base::blocking(std::move(work)));
}

asio::awaitable<Answer> server_status(State&, const Request& r) {
  co_return Answer::host(
      encoded(co_await ServerStatus(json::text_or_empty(r.arguments, "address"))));
}

constexpr State::RouteRow kMachineRows[] = {
    {.name = "permission_status", .route = Route::kHost, .answer = permission_status},
    {.name = "list_java_installations", .route = Route::kHost, .answer = java_installations},
    {.name = "minecraft_server_status", .route = Route::kHost, .answer = server_status},
};

// --- The settings and the offline accounts, changed here while no core runs.

Result<Change> save_settings(State& s, const json::value& arguments) {
  const json::object* settings = json::object_member(arguments, "settings");
  if (!settings) return fail(std::string(kSettingsMissing));
  return Change([&s, settings = *settings]() -> host::link::Outcome<std::string> {
    KS_TRY(s.store->save_settings(settings));
    return std::string("null");
  });
}

// A provider key is the core's alone to keep.
asio::awaitable<Result<std::string>> legacy_save_settings(State& s, const Request& r) {
  auto key = json::text_member(r.arguments, "key");
  if (!key || key->empty()) co_return co_await s.invoke(r.deadline, r.name, r.arguments);
  s.count(false);
  co_return co_await s.call_core(r.deadline, r.name, r.arguments);
}

// An account change with the text argument `key`, answered with the
// accounts as they then are.
template <auto kChange, const std::string_view& kKey>
Result<Change> account_change(State& s, const json::value& arguments) {
  return Change(
      [&s, value = json::text_or_empty(arguments, kKey)]() -> host::link::Outcome<std::string> {
        KS_TRY((*s.store.*kChange)(value));
        return encoded(s.store->account_view());
      });
}

constexpr std::string_view kName = "name";
constexpr std::string_view kId = "id";

constexpr State::RouteRow kChangeRows[] = {
    {.name = "save_settings",
     .route = Route::kHostWithoutCore,
     .change = save_settings,
     .legacy = legacy_save_settings},
    {.name = "add_offline_account",
     .route = Route::kHostWithoutCore,
     .change = account_change<&Store::add_offline, kName>},
    {.name = "select_player_account",
     .route = Route::kHostWithoutCore,
     .change = account_change<&Store::select_account, kId>},
    {.name = "delete_player_account",
     .route = Route::kHostWithoutCore,
     .change = account_change<&Store::delete_offline, kId>},
};

}  // namespace

std::span<const std::span<const Service::State::RouteRow>> Service::State::route_tables() {
  static const std::span<const RouteRow> kTables[] = {kStateRows, kInstanceRows, kMachineRows,
                                                      kChangeRows, theme_rows()};
  return kTables;
}

}  // namespace engine

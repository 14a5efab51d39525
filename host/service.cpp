#include "host/service.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>

#include "core/base/runtime.h"
#include "core/base/strict_json.h"
#include "core/game/base/game_mark.h"
#include "host/files.h"
#include "host/instance_entry.h"
#include "host/sentences.h"
#include "host/server_status.h"
#include "platform/own_executable.h"

namespace asio = boost::asio;

namespace engine {

using compat::Deadline;
using compat::limited;

namespace {

constexpr auto kRefreshLimit = std::chrono::seconds(12);
constexpr std::string_view kRenderer = "Quon system WebView with preserved UI";

std::string text_argument(const json::value& arguments, std::string_view key) {
  return std::string(json::text_member(arguments, key).value_or(""));
}

bool flag_argument(const json::value& arguments, std::string_view key) {
  return json::bool_member(arguments, key).value_or(false);
}

Result<std::string> encoded(Result<json::value> value) {
  if (!value) return fail(std::move(value).error());
  return compact(*value);
}

bool is_one_of(std::string_view error, std::initializer_list<std::string_view> sentences) {
  for (std::string_view sentence : sentences)
    if (error == sentence) return true;
  return false;
}

}  // namespace

Result<std::unique_ptr<Service>> Service::New(asio::any_io_executor executor, ServiceSetup setup) {
  KS_TRY_ASSIGN(std::unique_ptr<Store> store, Store::New(setup.DataDir));
  KS_TRY_ASSIGN(std::unique_ptr<Network> network, Network::New());
  if (setup.HostExe.empty()) setup.HostExe = platform::own_executable().value_or("");
  return std::unique_ptr<Service>(
      new Service(std::move(executor), std::move(setup), std::move(store), std::move(network)));
}

Service::Service(asio::any_io_executor executor, ServiceSetup setup, std::unique_ptr<Store> store,
                 std::unique_ptr<Network> network)
    : executor_(std::move(executor)),
      setup_(std::move(setup)),
      store_(std::move(store)),
      network_(std::move(network)) {
  compat::ClientSetup client;
  client.Binary = setup_.CoreBinary;
  client.DataDir = setup_.DataDir;
  client.limits = setup_.limits;
  client.Arguments = setup_.CoreArguments;
  if (!setup_.HostExe.empty()) client.HostExe = setup_.HostExe;
  client.OnEvent = [this](std::string_view name, std::string_view payload) {
    receive(name, payload);
  };
  core_ = std::make_unique<compat::Client>(executor_, std::move(client));
}

Service::~Service() {
  *alive_ = false;
}

void Service::SetOnEvent(EventHook hook) {
  std::lock_guard lock(mu_);
  on_event_ = std::move(hook);
}

void Service::count(bool host) {
  std::lock_guard lock(mu_);
  ++(host ? host_calls_ : forwarded_calls_);
}

asio::awaitable<Result<std::string>> Service::Invoke(Deadline deadline, std::string name,
                                                     json::value arguments) {
  Answer answer = co_await route(deadline, name, arguments);
  if (answer.by != Answer::By::kUncounted) count(answer.by == Answer::By::kHost);
  co_return std::move(answer.result);
}

asio::awaitable<Result<std::string>> Service::callCore(Deadline deadline, std::string name,
                                                       json::value arguments) {
  std::string id = name == "launch_instance" ? text_argument(arguments, "id") : std::string();
  Result<std::string> result = co_await core_->Call(deadline, name, std::move(arguments));
  if (result && name == "launch_instance") {
    std::lock_guard lock(mu_);
    running_.insert(std::move(id));
  }
  co_return result;
}

asio::awaitable<Service::Answer> Service::offline_change(
    Deadline deadline, const std::string& name, const json::value& arguments,
    std::function<Result<std::string>()> change) {
  auto produced = std::make_shared<std::string>();
  auto action = [change = std::move(change), produced]() -> Result<void> {
    KS_TRY_ASSIGN(*produced, change());
    return {};
  };
  Result<void> done = co_await core_->Offline(deadline, std::move(action));
  if (done) co_return Answer::host(std::move(*produced));
  if (is_one_of(done.error(), {compat::ErrBusy, ErrNeedsCore, ErrCustomProvider}))
    co_return Answer::core(co_await callCore(deadline, name, arguments));
  co_return Answer::host(fail(done.error()));
}

asio::awaitable<Service::Answer> Service::route(Deadline deadline, const std::string& name,
                                                const json::value& arguments) {
  if (auto themed = co_await theme_row(deadline, name, arguments)) co_return std::move(*themed);

  if (name == "snapshot") {
    if (!network_->Checked.load())
      (void)co_await network_->Check(limited(deadline, setup_.first_check));
    auto work = [this] {
      return store_->SnapshotText(network_->Online.load(), ListedRunningIDs(),
                                  [] { return Memory(); });
    };
    co_return Answer::host(co_await runtime::blocking(std::move(work)));
  }
  if (name == "versions") {
    Result<Manifest> manifest = co_await network_->Versions(deadline, *store_);
    if (!manifest) co_return Answer::host(fail(manifest.error()));
    co_return Answer::host(compact(manifest_value(*manifest)));
  }
  if (name == "versions_cached") {
    auto work = [this] { return compact(manifest_value(network_->CachedVersions(*store_))); };
    co_return Answer::host(co_await runtime::blocking(std::move(work)));
  }
  if (name == "instance_list") {
    auto work = [this]() -> Result<std::string> {
      KS_TRY_ASSIGN(std::vector<model::Instance> instances, store_->Instances());
      json::array listed;
      for (const model::Instance& instance : instances)
        listed.push_back(model::instance_value(instance));
      json::array running;
      for (const std::string& id : ListedRunningIDs()) running.emplace_back(id);
      return compact(
          json::object{{"instances", std::move(listed)}, {"running", std::move(running)}});
    };
    co_return Answer::host(co_await runtime::blocking(std::move(work)));
  }
  if (name == "open_instance") {
    auto work = [this, id = text_argument(arguments, "id")]() -> Result<std::string> {
      KS_TRY_ASSIGN(model::Instance instance, store_->Instance(id));
      KS_TRY(OpenFolder(instance.game_dir));
      return std::string("null");
    };
    co_return Answer::host(co_await runtime::blocking(std::move(work)));
  }
  if (name == "offline_launcher") {
    auto work = [this, id = text_argument(arguments, "id")]() -> Result<std::string> {
      KS_TRY_ASSIGN(std::string path, OfflineScript(*store_, setup_.HostExe, id));
      KS_TRY(OpenFolder(store_->Root() / "launch-scripts"));
      return json::quoted(path);
    };
    co_return Answer::host(co_await runtime::blocking(std::move(work)));
  }
  if (name == "permission_status") {
    auto work = [] { return compact(CheckPermissions()); };
    co_return Answer::host(co_await runtime::blocking(std::move(work)));
  }
  if (name == "list_java_installations") {
    auto work = [this, deadline, refresh = flag_argument(arguments, "refresh")]() {
      return encoded([&]() -> Result<json::value> {
        KS_TRY_ASSIGN(std::vector<Java> list, java_.JavaInstallations(deadline, refresh, *store_));
        return java_list_value(list);
      }());
    };
    co_return Answer::host(co_await runtime::blocking(std::move(work)));
  }
  if (name == "minecraft_server_status") {
    co_return Answer::host(encoded(co_await ServerStatus(text_argument(arguments, "address"))));
  }
  if (name == "game_error_pending") {
    if (core_->PID() == 0) co_return Answer::host(std::string("null"));
    co_return Answer::core(co_await callCore(deadline, name, arguments));
  }
  if (name == "save_settings") {
    const json::object* settings = json::object_member(arguments, "settings");
    if (!settings) co_return Answer{fail(std::string(kSettingsMissing)), Answer::By::kUncounted};
    auto change = [this, settings = *settings]() -> Result<std::string> {
      KS_TRY(store_->SaveSettings(settings));
      return std::string("null");
    };
    co_return co_await offline_change(deadline, name, arguments, std::move(change));
  }
  if (name == "add_offline_account") {
    auto change = [this, player = text_argument(arguments, "name")]() -> Result<std::string> {
      KS_TRY(store_->AddOffline(player));
      return encoded(store_->AccountView());
    };
    co_return co_await offline_change(deadline, name, arguments, std::move(change));
  }
  if (name == "select_player_account" || name == "delete_player_account") {
    const bool select = name == "select_player_account";
    auto change = [this, select, id = text_argument(arguments, "id")]() -> Result<std::string> {
      KS_TRY(select ? store_->SelectAccount(id) : store_->DeleteOffline(id));
      return encoded(store_->AccountView());
    };
    co_return co_await offline_change(deadline, name, arguments, std::move(change));
  }
  co_return Answer::core(co_await callCore(deadline, name, arguments));
}

asio::awaitable<Result<std::string>> Service::LegacyInvoke(Deadline deadline, std::string name,
                                                           json::value arguments) {
  if (name == "versions") {
    Result<Manifest> manifest = co_await network_->Versions(deadline, *store_);
    if (!manifest) co_return fail(manifest.error());
    auto work = [this, manifest = std::move(*manifest)] {
      const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
      std::string bytes = compact(legacyVersions(manifest.latest, manifest.versions, now));
      (void)atomic_write(store_->Root() / "catalog" / "versions.json", bytes);
      return bytes;
    };
    co_return co_await runtime::blocking(std::move(work));
  }
  if (name == "versions_cached") {
    auto work = [this] { return compact(network_->CachedLegacyVersions(*store_)); };
    co_return co_await runtime::blocking(std::move(work));
  }
  static constexpr std::string_view kThroughInvoke[] = {
      "snapshot",
      "instance_list",
      "open_instance",
      "theme_library",
      "offline_launcher",
      "permission_status",
      "game_error_pending",
      "theme_sync_library",
      "add_offline_account",
      "delete_player_account",
      "select_player_account",
      "theme_background_image",
      "list_java_installations",
      "minecraft_server_status",
      "theme_background_import",
  };
  bool through_invoke = false;
  if (name == "save_settings") {
    auto key = json::text_member(arguments, "key");
    through_invoke = !key || key->empty();
  } else {
    for (std::string_view listed : kThroughInvoke)
      through_invoke = through_invoke || name == listed;
  }
  if (through_invoke) co_return co_await Invoke(deadline, std::move(name), std::move(arguments));
  count(false);
  co_return co_await callCore(deadline, std::move(name), std::move(arguments));
}

asio::awaitable<Result<void>> Service::Call(Deadline deadline, std::string name,
                                            json::value arguments, json::value* target) {
  Result<std::string> result = co_await Invoke(deadline, std::move(name), std::move(arguments));
  if (!result) co_return fail(result.error());
  if (!target) co_return Result<void>();
  auto parsed = json_strict::parse(result->empty() ? std::string_view("null") : *result);
  if (!parsed) co_return fail(std::string(kReceiptInvalid) + parsed.error());
  *target = std::move(*parsed);
  co_return Result<void>();
}

Result<json::value> Service::Snapshot() {
  return store_->Snapshot(network_->Online.load(), ListedRunningIDs(), [] { return Memory(); });
}

std::vector<std::string> Service::RunningIDs() {
  std::lock_guard lock(mu_);
  return {running_.begin(), running_.end()};
}

std::vector<std::string> Service::ListedRunningIDs() {
  std::set<std::string> ids;
  {
    std::lock_guard lock(mu_);
    ids = running_;
  }
  for (minecraft::MarkedGame& game : minecraft::marked_games(setup_.DataDir))
    ids.insert(std::move(game.instance_id));
  return {ids.begin(), ids.end()};
}

bool Service::HasRunning() {
  std::lock_guard lock(mu_);
  return !running_.empty();
}

json::value Service::Stats() {
  std::lock_guard lock(mu_);
  return json::object{
      {"host_calls", host_calls_},
      {"compatibility_calls", forwarded_calls_},
      {"compatibility_process_pid", static_cast<std::int64_t>(core_->PID())},
      {"compatibility_starts", core_->Starts()},
      {"renderer", kRenderer},
      {"release_build", false},
  };
}

void Service::receive(std::string_view name, std::string_view payload) {
  auto parsed = json_strict::parse(payload.empty() ? std::string_view("null") : payload);
  if (parsed) {
    if (name == "instance-installed") {
      if (const json::value* instance = json::member(*parsed, "instance")) {
        if (auto record = instance_from(*instance); record && !record->id.empty())
          (void)OfflineScript(*store_, setup_.HostExe, record->id);
      }
    } else if (name == "game-exit") {
      if (auto id = json::text_member(*parsed, "id")) {
        std::lock_guard lock(mu_);
        running_.erase(std::string(*id));
      }
    } else if (name == "job-progress") {
      if (json::bool_member(*parsed, "done") == true) {
        asio::co_spawn(
            executor_,
            [this, alive = alive_]() -> asio::awaitable<void> {
              if (*alive) co_await refreshRunning();
            },
            asio::detached);
      }
    }
  }
  EventHook hook;
  {
    std::lock_guard lock(mu_);
    hook = on_event_;
  }
  if (hook) hook(name, payload);
}

asio::awaitable<void> Service::refreshRunning() {
  if (core_->PID() == 0) co_return;
  Result<std::string> answer =
      co_await core_->Call(compat::Clock::now() + kRefreshLimit, "snapshot", json::object());
  if (!answer) co_return;
  auto parsed = json_strict::parse(*answer);
  if (!parsed) co_return;
  const json::array* listed = json::array_member(*parsed, "running");
  if (!listed) co_return;
  std::set<std::string> running;
  for (const json::value& id : *listed) {
    if (!id.is_string()) co_return;
    running.emplace(id.get_string());
  }
  EventHook hook;
  {
    std::lock_guard lock(mu_);
    running_ = std::move(running);
    hook = on_event_;
  }
  if (hook) hook("runtime-state", "{}");
}

}  // namespace engine

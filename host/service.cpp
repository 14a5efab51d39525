/*
 * Runs named commands, each looked up in a table of rows and carried out either here, against the
 * data directory and the network, or by the core process behind core_. Invoke sends a command
 * through route, which picks the row's answer, its change or call_core, and then counts the reply
 * under the side that produced it. LegacyInvoke prefers a row's legacy function and otherwise
 * falls back to Invoke. Core events come in through receive, which updates running_ before the
 * event reaches the hook. mu_ guards running_, both counters and the hook, and it is not held
 * while a coroutine waits or the hook runs.
 */
#include "host/service.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>

#include "core/state/runtime.h"
#include "core/state/strict_json.h"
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

// Added to the current time as the deadline of refreshRunning's own core call, which has no
// caller's deadline to inherit.
constexpr auto kRefreshLimit = std::chrono::seconds(12);
constexpr std::string_view kRenderer = "Quon system WebView with preserved UI";

// Absent text becomes "", so the functions that receive it cannot tell a missing argument from an
// empty one. The result owns its characters, which lets the work lambdas capture it.
std::string text_argument(const json::value& arguments, std::string_view key) {
  return std::string(json::text_member(arguments, key).value_or(""));
}

bool flag_argument(const json::value& arguments, std::string_view key) {
  return json::bool_member(arguments, key).value_or(false);
}

// Turns a JSON result into the text an answer carries; an error passes through unchanged.
Result<std::string> encoded(Result<json::value> value) {
  if (!value) return fail(std::move(value).error());
  return compact(*value);
}

// Compares whole texts, so these sentences serve as error codes: rewording one at its source alone
// would change where offline_change sends a command.
bool is_one_of(std::string_view error, std::initializer_list<std::string_view> sentences) {
  for (std::string_view sentence : sentences)
    if (error == sentence) return true;
  return false;
}

}  // namespace

// Makes the parts that can fail first, so an error is returned before any Service exists. An empty
// HostExe is replaced by this process's own executable; if that cannot be found it stays empty,
// and the constructor then leaves the client's HostExe at its default.
Result<std::unique_ptr<Service>> Service::New(asio::any_io_executor executor, ServiceSetup setup) {
  KS_TRY_ASSIGN(std::unique_ptr<Store> store, Store::New(setup.DataDir));
  KS_TRY_ASSIGN(std::unique_ptr<Network> network, Network::New());
  if (setup.HostExe.empty()) setup.HostExe = platform::own_executable().value_or("");
  // Plain new, because the constructor is private and std::make_unique could not reach it.
  return std::unique_ptr<Service>(
      new Service(std::move(executor), std::move(setup), std::move(store), std::move(network)));
}

Service::Service(asio::any_io_executor executor, ServiceSetup setup, std::unique_ptr<Store> store,
                 std::unique_ptr<Network> network)
    : executor_(std::move(executor)),
      setup_(std::move(setup)),
      store_(std::move(store)),
      network_(std::move(network)) {
  // Filled from setup_, since the parameter setup has already been moved from here.
  compat::ClientSetup client;
  client.Binary = setup_.CoreBinary;
  client.DataDir = setup_.DataDir;
  client.limits = setup_.limits;
  client.Arguments = setup_.CoreArguments;
  if (!setup_.HostExe.empty()) client.HostExe = setup_.HostExe;
  // Captures this, which relies on the service staying at one address; it can be neither copied
  // nor moved.
  client.OnEvent = [this](std::string_view name, std::string_view payload) {
    receive(name, payload);
  };
  core_ = std::make_unique<compat::Client>(executor_, std::move(client));
}

// Clears the flag shared with coroutines that receive has spawned. One that starts after this
// point still owns the flag, reads false and returns without touching the service.
Service::~Service() {
  *alive_ = false;
}

// Takes the lock because receive and refreshRunning copy the hook under it. A delivery already
// under way finishes with the copy it took.
void Service::SetOnEvent(EventHook hook) {
  std::lock_guard lock(mu_);
  on_event_ = std::move(hook);
}

// Locks mu_, which is not recursive, so a caller must not already hold it.
void Service::count(bool host) {
  std::lock_guard lock(mu_);
  ++(host ? host_calls_ : forwarded_calls_);
}

// The rows have static storage, so the span and the pointers find_row hands out stay valid for the
// whole run. Each function is a lambda without captures, stored as a plain pointer, and gets what
// it needs through its parameters. route calls answer or change without a null check, so a new row
// must set the one its Route uses.
std::span<const Service::RouteRow> Service::engine_rows() {
  static constexpr RouteRow kRows[] = {
      {.name = "snapshot",
       .route = Route::kHost,
       .answer = [](Service& s, const Request& r) -> asio::awaitable<Answer> {
         // Waits for a check only while none is recorded. Its result is dropped: a failed check
         // still yields a snapshot, with whatever Online holds by then.
         if (!s.network_->Checked.load())
           (void)co_await s.network_->Check(limited(r.deadline, s.setup_.first_check));
         auto work = [&s] {
           return s.store_->SnapshotText(s.network_->Online.load(), s.RunningIDs(),
                                         [] { return Memory(); });
         };
         co_return Answer::host(co_await runtime::blocking(std::move(work)));
       }},
      {.name = "versions",
       .route = Route::kHost,
       .answer = [](Service& s, const Request& r) -> asio::awaitable<Answer> {
         Result<Manifest> manifest = co_await s.network_->Versions(r.deadline, *s.store_);
         if (!manifest) co_return Answer::host(fail(manifest.error()));
         co_return Answer::host(compact(manifest_value(*manifest)));
       },
       .legacy = [](Service& s, const Request& r) -> asio::awaitable<Result<std::string>> {
         Result<Manifest> manifest = co_await s.network_->Versions(r.deadline, *s.store_);
         if (!manifest) co_return fail(manifest.error());
         // The work owns the manifest by move, as it runs outside this coroutine's own steps.
         auto work = [&s, manifest = std::move(*manifest)] {
           const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
           // The reply and the file hold the same bytes. A failed write is ignored, so the caller
           // still gets its list when the disk copy cannot be made.
           std::string bytes = compact(legacyVersions(manifest.latest, manifest.versions, now));
           (void)atomic_write(s.store_->Root() / "catalog" / "versions.json", bytes);
           return bytes;
         };
         co_return co_await runtime::blocking(std::move(work));
       }},
      {.name = "versions_cached",
       .route = Route::kHost,
       .answer = [](Service& s, const Request&) -> asio::awaitable<Answer> {
         auto work = [&s] {
           return compact(manifest_value(s.network_->CachedVersions(*s.store_)));
         };
         co_return Answer::host(co_await runtime::blocking(std::move(work)));
       },
       .legacy = [](Service& s, const Request&) -> asio::awaitable<Result<std::string>> {
         auto work = [&s] { return compact(s.network_->CachedLegacyVersions(*s.store_)); };
         co_return co_await runtime::blocking(std::move(work));
       }},
      {.name = "instance_list",
       .route = Route::kHost,
       .answer = [](Service& s, const Request&) -> asio::awaitable<Answer> {
         auto work = [&s]() -> Result<std::string> {
           // The two arrays are built independently: with instances a and b on disk and b running,
           // "running" is ["b"]. An id in running_ is listed even if no stored instance has it.
           KS_TRY_ASSIGN(std::vector<model::Instance> instances, s.store_->Instances());
           json::array listed;
           for (const model::Instance& instance : instances)
             listed.push_back(model::instance_value(instance));
           json::array running;
           for (const std::string& id : s.RunningIDs()) running.emplace_back(id);
           return compact(
               json::object{{"instances", std::move(listed)}, {"running", std::move(running)}});
         };
         co_return Answer::host(co_await runtime::blocking(std::move(work)));
       }},
      {.name = "open_instance",
       .route = Route::kHost,
       .answer = [](Service& s, const Request& r) -> asio::awaitable<Answer> {
         auto work = [&s, id = text_argument(r.arguments, "id")]() -> Result<std::string> {
           KS_TRY_ASSIGN(model::Instance instance, s.store_->Instance(id));
           KS_TRY(OpenFolder(instance.game_dir));
           // The JSON text for no value, because an answer has to be valid JSON for Call to parse
           // it.
           return std::string("null");
         };
         co_return Answer::host(co_await runtime::blocking(std::move(work)));
       }},
      {.name = "offline_launcher",
       .route = Route::kHost,
       .answer = [](Service& s, const Request& r) -> asio::awaitable<Answer> {
         auto work = [&s, id = text_argument(r.arguments, "id")]() -> Result<std::string> {
           // The script comes first, so a failure there opens no folder. If only the opening
           // fails, the command reports that error although the script step has finished.
           KS_TRY_ASSIGN(std::string path, OfflineScript(*s.store_, s.setup_.HostExe, id));
           KS_TRY(OpenFolder(s.store_->Root() / "launch-scripts"));
           return json::quoted(path);
         };
         co_return Answer::host(co_await runtime::blocking(std::move(work)));
       }},
      {.name = "permission_status",
       .route = Route::kHost,
       .answer = [](Service&, const Request&) -> asio::awaitable<Answer> {
         auto work = [] { return compact(CheckPermissions()); };
         co_return Answer::host(co_await runtime::blocking(std::move(work)));
       },
       .host_own = true},
      {.name = "list_java_installations",
       .route = Route::kHost,
       .answer = [](Service& s, const Request& r) -> asio::awaitable<Answer> {
         auto work = [&s, deadline = r.deadline,
                      refresh = flag_argument(r.arguments, "refresh")]() {
           // The inner lambda gives KS_TRY_ASSIGN a Result<json::value> to return early from;
           // encoded then turns either outcome into the text result.
           return encoded([&]() -> Result<json::value> {
             KS_TRY_ASSIGN(std::vector<Java> list,
                           s.java_.JavaInstallations(deadline, refresh, *s.store_));
             return java_list_value(list);
           }());
         };
         co_return Answer::host(co_await runtime::blocking(std::move(work)));
       }},
      {.name = "minecraft_server_status",
       .route = Route::kHost,
       .answer = [](Service&, const Request& r) -> asio::awaitable<Answer> {
         co_return Answer::host(
             encoded(co_await ServerStatus(text_argument(r.arguments, "address"))));
       }},
      {.name = "game_error_pending",
       .route = Route::kCoreWhileRunning,
       .answer = [](Service&, const Request&) -> asio::awaitable<Answer> {
         // Reached only when no core process exists; otherwise route forwards the command.
         co_return Answer::host(std::string("null"));
       },
       .host_own = true},
      {.name = "save_settings",
       .route = Route::kHostWithoutCore,
       .change = [](Service& s, const json::value& arguments) -> Result<Change> {
         // Checked before the change is built, so a request without a settings object is refused
         // without asking the core.
         const json::object* settings = json::object_member(arguments, "settings");
         if (!settings) return fail(std::string(kSettingsMissing));
         // Copies the settings, since the change is stored and run later by core_->Offline.
         return Change([&s, settings = *settings]() -> Result<std::string> {
           KS_TRY(s.store_->SaveSettings(settings));
           return std::string("null");
         });
       },
       // A provider key is the core's alone to keep.
       .legacy = [](Service& s, const Request& r) -> asio::awaitable<Result<std::string>> {
         // An absent or empty key takes the ordinary path, where Invoke does the counting. With a
         // key the command goes to the core whether or not one is running.
         auto key = json::text_member(r.arguments, "key");
         if (!key || key->empty()) co_return co_await s.Invoke(r.deadline, r.name, r.arguments);
         // Counted by hand, because call_core bypasses the counting in Invoke.
         s.count(false);
         co_return co_await s.call_core(r.deadline, r.name, r.arguments);
       }},
      {.name = "add_offline_account",
       .route = Route::kHostWithoutCore,
       .change = [](Service& s, const json::value& arguments) -> Result<Change> {
         return Change([&s, player = text_argument(arguments, "name")]() -> Result<std::string> {
           KS_TRY(s.store_->AddOffline(player));
           return encoded(s.store_->AccountView());
         });
       }},
      {.name = "select_player_account",
       .route = Route::kHostWithoutCore,
       .change = [](Service& s, const json::value& arguments) -> Result<Change> {
         return Change([&s, id = text_argument(arguments, "id")]() -> Result<std::string> {
           KS_TRY(s.store_->SelectAccount(id));
           return encoded(s.store_->AccountView());
         });
       }},
      {.name = "delete_player_account",
       .route = Route::kHostWithoutCore,
       .change = [](Service& s, const json::value& arguments) -> Result<Change> {
         return Change([&s, id = text_argument(arguments, "id")]() -> Result<std::string> {
           KS_TRY(s.store_->DeleteOffline(id));
           return encoded(s.store_->AccountView());
         });
       }},
      // Forwarded, and the instance counted as running once the core started it.
      {.name = "launch_instance",
       .route = Route::kForwarded,
       .answer = [](Service& s, const Request& r) -> asio::awaitable<Answer> {
         std::string id = text_argument(r.arguments, "id");
         Result<std::string> result = co_await s.call_core(r.deadline, r.name, r.arguments);
         // Only a successful launch is recorded. running_ is a set, so launching the same id twice
         // leaves one entry, which a single "game-exit" removes.
         if (result) {
           // Locked after the co_await, not across it: a std::mutex must be unlocked by the thread
           // that locked it, and a coroutine may resume on another.
           std::lock_guard lock(s.mu_);
           s.running_.insert(std::move(id));
         }
         co_return Answer::core(std::move(result));
       }},
  };
  return kRows;
}

// Searches the engine rows before the theme rows, and the first match wins if a name occurs twice.
// Null means that the host has no row and the command is forwarded.
const Service::RouteRow* Service::find_row(std::string_view name) {
  for (auto group : {engine_rows(), theme_rows()})
    for (const RouteRow& row : group)
      if (row.name == name) return &row;
  return nullptr;
}

std::vector<Service::RouteName> Service::route_names() {
  std::vector<RouteName> names;
  for (auto group : {engine_rows(), theme_rows()})
    for (const RouteRow& row : group) names.push_back({row.name, row.route, row.host_own});
  return names;
}

asio::awaitable<Result<std::string>> Service::Invoke(Deadline deadline, std::string name,
                                                     json::value arguments) {
  // Request holds references to name and arguments. Both live in this coroutine's frame, so they
  // stay valid until route has finished.
  Answer answer = co_await route({deadline, name, arguments});
  // Failed answers count as well; the exception is a change refused before it was built.
  if (answer.by != Answer::By::kUncounted) count(answer.by == Answer::By::kHost);
  co_return std::move(answer.result);
}

// Takes its arguments by value, so callers can pass from a Request and still use it. It does not
// count the call; that is left to the caller.
asio::awaitable<Result<std::string>> Service::call_core(Deadline deadline, std::string name,
                                                        json::value arguments) {
  co_return co_await core_->Call(deadline, std::move(name), std::move(arguments));
}

// Runs the change through core_->Offline, whose action can report only success or an error, so the
// result text travels through the shared string. Shared ownership keeps that string alive for as
// long as the action exists.
asio::awaitable<Service::Answer> Service::offline_change(const Request& request, Change change) {
  auto produced = std::make_shared<std::string>();
  auto action = [change = std::move(change), produced]() -> Result<void> {
    KS_TRY_ASSIGN(*produced, change());
    return {};
  };
  Result<void> done = co_await core_->Offline(request.deadline, std::move(action));
  if (done) co_return Answer::host(std::move(*produced));
  // These three errors mean that the core must do it, so the original request is forwarded and
  // counted as the core's. A change may return one of them only before it has written anything, or
  // the core would repeat it. Other errors go back as the host's own failure.
  if (is_one_of(done.error(), {compat::ErrBusy, ErrNeedsCore, ErrCustomProvider}))
    co_return Answer::core(co_await call_core(request.deadline, request.name, request.arguments));
  co_return Answer::host(fail(done.error()));
}

asio::awaitable<Service::Answer> Service::route(const Request& request) {
  const RouteRow* row = find_row(request.name);
  if (!row)
    co_return Answer::core(co_await call_core(request.deadline, request.name, request.arguments));
  switch (row->route) {
    case Route::kHost:
    case Route::kForwarded:
      co_return co_await row->answer(*this, request);
    case Route::kCoreWhileRunning:
      // A PID of 0 stands for no core process.
      if (core_->PID() == 0) co_return co_await row->answer(*this, request);
      co_return Answer::core(co_await call_core(request.deadline, request.name, request.arguments));
    case Route::kHostWithoutCore: {
      Result<Change> change = row->change(*this, request.arguments);
      if (!change) co_return Answer{fail(std::move(change).error()), Answer::By::kUncounted};
      co_return co_await offline_change(request, std::move(*change));
    }
  }
  // Each case above returns, so this serves only a Route value the switch does not list.
  co_return Answer::core(co_await call_core(request.deadline, request.name, request.arguments));
}

asio::awaitable<Result<std::string>> Service::LegacyInvoke(Deadline deadline, std::string name,
                                                           json::value arguments) {
  const RouteRow* row = find_row(name);
  // name and arguments are not moved here, because the Request refers to them. Legacy answers skip
  // Invoke's counting.
  if (row && row->legacy) co_return co_await row->legacy(*this, {deadline, name, arguments});
  co_return co_await Invoke(deadline, std::move(name), std::move(arguments));
}

asio::awaitable<Result<void>> Service::Call(Deadline deadline, std::string name,
                                            json::value arguments, json::value* target) {
  Result<std::string> result = co_await Invoke(deadline, std::move(name), std::move(arguments));
  if (!result) co_return fail(result.error());
  // Without a target the reply is not parsed, so malformed text is no error for such callers.
  if (!target) co_return Result<void>();
  // An empty reply is read as null instead of failing to parse. On a parse error the target keeps
  // its old value.
  auto parsed = json_strict::parse(result->empty() ? std::string_view("null") : *result);
  if (!parsed) co_return fail(std::string(kReceiptInvalid) + parsed.error());
  *target = std::move(*parsed);
  co_return Result<void>();
}

// Runs on the calling thread and starts no connectivity check, unlike the "snapshot" command; it
// uses the last known Online value.
Result<json::value> Service::Snapshot() {
  return store_->Snapshot(network_->Online.load(), RunningIDs(), [] { return Memory(); });
}

// Returns a copy in sorted order, so callers can walk it without the lock.
std::vector<std::string> Service::RunningIDs() {
  std::lock_guard lock(mu_);
  return {running_.begin(), running_.end()};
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

// Parsing serves only the bookkeeping here. The hook gets the payload exactly as it came, even
// when it is not valid JSON.
void Service::receive(std::string_view name, std::string_view payload) {
  auto parsed = json_strict::parse(payload.empty() ? std::string_view("null") : payload);
  if (parsed) {
    if (name == "instance-installed") {
      if (const json::value* instance = json::member(*parsed, "instance")) {
        // Writes the offline script for a newly installed instance. A failure is ignored and does
        // not hold up the event.
        if (auto record = instance_from(*instance); record && !record->id.empty())
          (void)OfflineScript(*store_, setup_.HostExe, record->id);
      }
    } else if (name == "game-exit") {
      if (auto id = json::text_member(*parsed, "id")) {
        std::lock_guard lock(mu_);
        running_.erase(std::string(*id));
      }
    } else if (name == "job-progress") {
      // bool_member gives an optional, so a missing "done" compares unequal to true and starts no
      // refresh.
      if (json::bool_member(*parsed, "done") == true) {
        // Spawned because receive is no coroutine and the refresh has to await a core call.
        asio::co_spawn(
            executor_,
            [this, alive = alive_]() -> asio::awaitable<void> {
              if (*alive) co_await refreshRunning();
            },
            asio::detached);
      }
    }
  }
  // Copied under the lock and called after it is released, so the hook may call RunningIDs or
  // Stats without deadlocking. On "game-exit" it already sees the set without that id.
  EventHook hook;
  {
    std::lock_guard lock(mu_);
    hook = on_event_;
  }
  if (hook) hook(name, payload);
}

// Replaces running_ with the core's own list. Each early return leaves the previous set in place
// and sends no event.
asio::awaitable<void> Service::refreshRunning() {
  if (core_->PID() == 0) co_return;
  // Asks the core directly: through Invoke, "snapshot" would be answered by the host from running_
  // itself, the very set being refreshed.
  Result<std::string> answer =
      co_await core_->Call(compat::Clock::now() + kRefreshLimit, "snapshot", json::object());
  if (!answer) co_return;
  auto parsed = json_strict::parse(*answer);
  if (!parsed) co_return;
  const json::array* listed = json::array_member(*parsed, "running");
  if (!listed) co_return;
  // Built aside so that a bad list changes nothing: ["a", 7] is dropped whole and does not leave
  // just "a".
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
  // Sent after the set is replaced, even if its content is the same as before.
  if (hook) hook("runtime-state", "{}");
}

}  // namespace engine

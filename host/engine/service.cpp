/*
 * Routes commands by table lookup and keeps the bookkeeping around them: two call counters, the
 * set of running instances and the event hook, all guarded by one mutex. Service is a thin shell
 * over a shared State, which holds the store, the network and the core client. A command goes from
 * invoke through route to a row's own function, to a change run inside the client's offline call,
 * or to the core. Events come the other way: receive updates the books, then hands the event to
 * the hook.
 */
#include "host/engine/service.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>

#include "core/base/runtime.h"
#include "core/base/strict_json.h"
#include "core/process/game_mark.h"
#include "host/engine/files.h"
#include "host/engine/instance_entry.h"
#include "host/engine/service_state.h"
#include "host/link/sentences.h"
#include "platform/own_executable.h"

namespace asio = boost::asio;

namespace engine {

using host::link::Deadline;

namespace {

// Bounds the snapshot call in refresh_running, which starts from an event and so has no caller's
// deadline to inherit.
constexpr auto kRefreshLimit = std::chrono::seconds(12);
constexpr std::string_view kRenderer = "Quon system WebView with preserved UI";

}  // namespace

Result<std::unique_ptr<Service>> Service::create(asio::any_io_executor executor,
                                                 ServiceSetup setup) {
  KS_TRY_ASSIGN(std::unique_ptr<Store> store, Store::create(setup.data_dir));
  KS_TRY_ASSIGN(std::unique_ptr<Network> network, Network::create());
  if (setup.host_exe.empty()) setup.host_exe = platform::own_executable().value_or("");
  auto state = std::make_shared<State>(std::move(executor), std::move(setup), std::move(store),
                                       std::move(network));
  // Has to follow make_shared: before a shared pointer owns the state, weak_from_this yields an
  // empty pointer and every core event would be dropped.
  state->start_core();
  return std::unique_ptr<Service>(new Service(std::move(state)));
}

void Service::State::start_core() {
  host::link::ClientSetup client;
  client.binary = setup.core_binary;
  client.data_dir = setup.data_dir;
  client.limits = setup.limits;
  client.arguments = setup.core_arguments;
  if (!setup.host_exe.empty()) client.host_exe = setup.host_exe;
  // The state owns the client and the client keeps this hook, so a shared pointer here would form
  // a cycle and neither would ever be freed.
  client.on_event = [weak = weak_from_this()](std::string_view name, std::string_view payload) {
    if (auto state = weak.lock()) state->receive(name, payload);
  };
  core = std::make_unique<host::link::Client>(executor, std::move(client));
}

Service::~Service() {
  // The core's events and a refresh still under way may hold the state a
  // little longer; what they pass on goes nowhere.
  std::lock_guard lock(state_->mu);
  state_->on_event = nullptr;
}

Store& Service::store() {
  return *state_->store;
}
Network& Service::network() {
  return *state_->network;
}
host::link::Client& Service::core() {
  return *state_->core;
}

void Service::set_on_event(EventHook hook) {
  std::lock_guard lock(state_->mu);
  state_->on_event = std::move(hook);
}

void Service::State::count(bool host) {
  std::lock_guard lock(mu);
  ++(host ? host_calls : forwarded_calls);
}

// The first match wins, in the order route_tables lists the tables, so a second row with the same
// name further down would never be reached. Null means the host has no row and the command belongs
// to the core.
const Service::State::RouteRow* Service::State::find_row(std::string_view name) {
  for (std::span<const RouteRow> table : route_tables())
    for (const RouteRow& row : table)
      if (row.name == name) return &row;
  return nullptr;
}

std::vector<Service::RouteName> Service::route_names() {
  std::vector<RouteName> names;
  using State = Service::State;
  for (std::span<const State::RouteRow> table : State::route_tables())
    for (const State::RouteRow& row : table) names.push_back({row.name, row.route, row.host_own});
  return names;
}

asio::awaitable<Result<std::string>> Service::invoke(Deadline deadline, std::string name,
                                                     json::value arguments) {
  // The coroutine frame keeps its own share of the state, so the command can finish even if the
  // Service is destroyed while it is suspended.
  auto state = state_;
  co_return co_await state->invoke(deadline, std::move(name), std::move(arguments));
}

asio::awaitable<Result<std::string>> Service::State::invoke(Deadline deadline, std::string name,
                                                            json::value arguments) {
  Answer answer = co_await route({deadline, name, arguments});
  // Counted after the answer is in, failures included; a command refused for its arguments is
  // kUncounted and moves neither counter.
  if (answer.by != Answer::By::kUncounted) count(answer.by == Answer::By::kHost);
  co_return std::move(answer.result);
}

asio::awaitable<Result<std::string>> Service::State::call_core(Deadline deadline, std::string name,
                                                               json::value arguments) {
  co_return co_await core->call(deadline, std::move(name), std::move(arguments));
}

asio::awaitable<Service::State::Answer> Service::State::offline_change(const Request& request,
                                                                       Change change) {
  // The action can report only success or failure, so the text it produces travels through this
  // shared string, which both the action and this frame keep alive.
  auto produced = std::make_shared<std::string>();
  auto action = [change = std::move(change), produced]() -> host::link::Outcome<> {
    KS_TRY_ASSIGN(*produced, change());
    return {};
  };
  host::link::Outcome<> done = co_await core->offline(request.deadline, std::move(action));
  if (done) co_return Answer::host(std::move(*produced));
  using host::link::Why;
  // Busy or in need of the core means the change is the core's to make: the same request is
  // forwarded and counts as a core call. Any other error is the host's own failure, and only its
  // sentence is passed on.
  if (done.error().kind == Why::kBusy || done.error().kind == Why::kNeedsCore)
    co_return Answer::core(co_await call_core(request.deadline, request.name, request.arguments));
  co_return Answer::host(fail(std::move(done.error().sentence)));
}

asio::awaitable<Service::State::Answer> Service::State::route(const Request& request) {
  const RouteRow* row = find_row(request.name);
  if (!row)
    co_return Answer::core(co_await call_core(request.deadline, request.name, request.arguments));
  switch (row->route) {
    case Route::kHost:
    case Route::kForwarded:
      co_return co_await row->answer(*this, request);
    case Route::kCoreWhileRunning:
      // A pid of 0 stands for no core process. "game_error_pending", for example, then gets the
      // host's "null" instead of going through call_core.
      if (core->pid() == 0) co_return co_await row->answer(*this, request);
      co_return Answer::core(co_await call_core(request.deadline, request.name, request.arguments));
    case Route::kHostWithoutCore: {
      Result<Change> change = row->change(*this, request.arguments);
      // Arguments are checked before the offline attempt, so "save_settings" without a settings
      // object fails here and touches neither the store nor the core.
      if (!change) co_return Answer{fail(std::move(change).error()), Answer::By::kUncounted};
      co_return co_await offline_change(request, std::move(*change));
    }
  }
  co_return Answer::core(co_await call_core(request.deadline, request.name, request.arguments));
}

asio::awaitable<Result<std::string>> Service::legacy_invoke(Deadline deadline, std::string name,
                                                            json::value arguments) {
  auto state = state_;
  const State::RouteRow* row = State::find_row(name);
  // A legacy function bypasses State::invoke and with it the counting, so one that wants its call
  // counted must do so itself, as legacy_save_settings does. Rows without one take the ordinary
  // route.
  if (row && row->legacy) co_return co_await row->legacy(*state, {deadline, name, arguments});
  co_return co_await state->invoke(deadline, std::move(name), std::move(arguments));
}

asio::awaitable<Result<void>> Service::call(Deadline deadline, std::string name,
                                            json::value arguments, json::value* target) {
  Result<std::string> result = co_await invoke(deadline, std::move(name), std::move(arguments));
  if (!result) co_return fail(result.error());
  // Without a target the result text is not parsed at all, so success here says nothing about its
  // form. With one, an empty text is read as null.
  if (!target) co_return Result<void>();
  auto parsed = base::parse(result->empty() ? std::string_view("null") : *result);
  if (!parsed) co_return fail(std::string(kReceiptInvalid) + parsed.error());
  *target = std::move(*parsed);
  co_return Result<void>();
}

Result<json::value> Service::snapshot() {
  return state_->store->snapshot(state_->network->online.load(), state_->listed_running_ids(),
                                 [] { return Memory(); });
}

std::vector<std::string> Service::running_ids() {
  return state_->running_ids();
}

std::vector<std::string> Service::State::running_ids() {
  std::lock_guard lock(mu);
  return {running.begin(), running.end()};
}

// Joins the tracked set with the games marked for this data directory: tracked {a} and marked {a,
// b} give a, b. The marks are read after the lock is released, so that the lookup holds up no one
// waiting for the mutex, and they are not added to the tracked set.
std::vector<std::string> Service::State::listed_running_ids() {
  std::set<std::string> ids;
  {
    std::lock_guard lock(mu);
    ids = running;
  }
  for (process::MarkedGame& game : process::marked_games(setup.data_dir))
    ids.insert(std::move(game.instance_id));
  return {ids.begin(), ids.end()};
}

json::value Service::stats() {
  State& s = *state_;
  std::lock_guard lock(s.mu);
  return json::object{
      {"host_calls", s.host_calls},
      {"compatibility_calls", s.forwarded_calls},
      {"compatibility_process_pid", static_cast<std::int64_t>(s.core->pid())},
      {"compatibility_starts", s.core->starts()},
      {"renderer", kRenderer},
      {"release_build", false},
  };
}

// Parsing serves the bookkeeping alone; a payload that does not parse still reaches the hook
// unchanged. The books come first, so a listener that asks for the running ids on "game-exit" no
// longer finds that one in the tracked set.
void Service::State::receive(std::string_view name, std::string_view payload) {
  auto parsed = base::parse(payload.empty() ? std::string_view("null") : payload);
  if (parsed) {
    if (name == "instance-installed") {
      if (const json::value* instance = json::member(*parsed, "instance")) {
        if (auto record = instance_from(*instance); record && !record->id.empty())
          (void)OfflineScript(*store, setup.host_exe, record->id);
      }
    } else if (name == "game-exit") {
      if (auto id = json::text_member(*parsed, "id")) {
        std::lock_guard lock(mu);
        running.erase(std::string(*id));
      }
    } else if (name == "job-progress") {
      // A missing or non-boolean "done" does not equal true and starts nothing. The refresh is
      // spawned because this function is no coroutine and cannot wait for the core's answer.
      if (json::bool_member(*parsed, "done") == true)
        asio::co_spawn(asio::make_strand(executor), refresh_running(shared_from_this()),
                       asio::detached);
    }
  }
  EventHook hook;
  {
    std::lock_guard lock(mu);
    // Copied under the lock but called outside it, so the hook may itself call methods that take
    // the same mutex, such as running_ids or stats.
    hook = on_event;
  }
  if (hook) hook(name, payload);
}

// The task's frame holds the state, so a service that goes meanwhile
// leaves it whole.
asio::awaitable<void> Service::State::refresh_running(std::shared_ptr<State> self) {
  host::link::Client& core = *self->core;
  if (core.pid() == 0) co_return;
  Result<std::string> answer =
      co_await core.call(host::link::Clock::now() + kRefreshLimit, "snapshot", json::object());
  if (!answer) co_return;
  auto parsed = base::parse(*answer);
  if (!parsed) co_return;
  const json::array* listed = json::array_member(*parsed, "running");
  if (!listed) co_return;
  // Gathered aside first, so a bad list changes nothing: ["a", 7] stops at the 7 and the old set
  // stays. An empty list is valid and clears the set.
  std::set<std::string> ids;
  for (const json::value& id : *listed) {
    if (!id.is_string()) co_return;
    ids.emplace(id.get_string());
  }
  EventHook hook;
  {
    std::lock_guard lock(self->mu);
    // Replaces rather than merges: {a, b} with a core list of ["b"] becomes {b}, which drops games
    // whose exit event was missed.
    self->running = std::move(ids);
    hook = self->on_event;
  }
  // Sent after each completed refresh, even when the set is the same. The payload carries no ids,
  // so a listener has to ask for them.
  if (hook) hook("runtime-state", "{}");
}

}  // namespace engine

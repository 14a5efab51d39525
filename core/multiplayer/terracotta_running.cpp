/*
 * Spawns a coroutine on its own strand that owns a Terracotta process, polls its local HTTP state
 * and records why it ended. monitor() builds the handle and starts monitor_task(), which runs
 * watch() until something ends it, publishes the reason, clears `alive` and then finishes the
 * process. The handle and the task meet only in the Shared block, which either side can outlive. A
 * stop raises a flag first and wakes the task second, and shutdown() also waits for `done`, which
 * comes later than `alive` turning false.
 */
#include "core/multiplayer/terracotta_running.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>

#include "core/base/stop_signal.h"
#include "core/base/wall_clock.h"
#include "core/multiplayer/terracotta_entrances.h"

namespace multiplayer::terracotta {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

// What the handle shares with its monitor task. The signals belong to the
// task's strand.
struct Running::Shared {
  explicit Shared(asio::any_io_executor on) : strand(on), wake(on), done(on) {}
  asio::any_io_executor strand;
  std::atomic<bool> alive{true};
  std::atomic<bool> stop{false};
  // Ends the watch as `stop` does, and is also handed to process.finish() for the clean-up.
  std::atomic<bool> abort{false};
  std::mutex mutex;
  std::optional<std::string> last_error;
  base::StopSignal wake;  // stopped when `stop` is raised
  base::StopSignal done;  // stopped once the task and its clean-up have ended
};

namespace {

constexpr std::string_view kStatePath = "/state/";

// as_tuple turns a cancelled wait into a plain result, so a pause that loses an `||` ends without
// throwing.
asio::awaitable<void> pause(std::chrono::steady_clock::duration length) {
  asio::steady_timer timer(co_await asio::this_coro::executor, length);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

struct Watched {
  std::string room;
  std::string address;
  std::uint64_t expires = 0;
  bool host = false;
  std::uint16_t game_port = 0;
  std::shared_ptr<const std::atomic<bool>> outside_stop;
};

// Why the room or join ended; none when it was asked to or ran out.
asio::awaitable<std::optional<std::string>> watch(Running::Shared& shared, OwnedProcess& process,
                                                  const Watched& watched) {
  auto next_poll = Clock::now();
  int silent = 0;
  while (true) {
    // Checked before anything else, so a requested stop gives no reason even if the process has
    // exited as well.
    if (shared.stop || shared.abort || (watched.outside_stop && watched.outside_stop->load()))
      co_return std::nullopt;
    if (base::seconds() >= watched.expires) co_return std::nullopt;
    if (const auto ended = process.exited(); ended && *ended) co_return std::string(kProcessEnded);
    if (watched.host && process.lan_monitor())
      if (auto heard = process.lan_monitor()->check(watched.game_port, true); !heard)
        co_return std::move(heard).error();
    const auto now = Clock::now();
    if (now < next_poll) {
      // Nothing signals `outside_stop`, the child's exit or a LAN fault, so the sleep is capped to
      // look at them again soon: with 950 ms left until the poll it waits 100 ms, with 30 ms left
      // it waits 30.
      const auto wait = std::min<Clock::duration>(kLocalPoll, next_poll - now);
      co_await (shared.wake.wait() || pause(wait));
      continue;
    }
    // Counted from before the request, so the time an answer takes is part of the interval and not
    // added to it.
    next_poll = now + kStatePoll;
    auto answer = co_await get(process.api_base(), kStatePath, kNoQuery, process.client());
    if (!answer) {
      // Two failed polls are forgiven and the third in a row ends the watch; an answer in between
      // sets the count back to zero.
      if (++silent >= kSilentPolls) co_return std::string(kSilent);
      continue;
    }
    silent = 0;
    const auto state = json::text_member(*answer, "state");
    if (state == "exception") co_return exception(*answer);
    if (watched.host && state == "host-ok" && json::text_member(*answer, "room") == watched.room)
      continue;
    if (!watched.host && state == "guest-ok") {
      const auto url = json::text_member(*answer, "url");
      // The reported url may lack the port that `address` carries, so it is expanded before the
      // two are compared.
      if (url && expand_entrance(*url) == watched.address) continue;
    }
    co_return std::string(kSessionChanged);
  }
}

// The parameters are taken by value so that the coroutine frame owns them after monitor() has
// returned.
asio::awaitable<void> monitor_task(std::shared_ptr<Running::Shared> shared, OwnedProcess process,
                                   Watched watched) {
  std::optional<std::string> reason = co_await watch(*shared, process, watched);
  {
    // The reason is stored before `alive` is cleared, so whoever sees the monitor ended can
    // already read why.
    std::lock_guard lock(shared->mutex);
    shared->last_error = std::move(reason);
  }
  shared->alive = false;
  co_await process.finish(shared->abort);
}

}  // namespace

std::string expand_entrance(std::string_view url) {
  if (url == "127.0.0.1") return "127.0.0.1:" + std::to_string(kDefaultGamePort);
  return std::string(url);
}

Running monitor(asio::any_io_executor executor, OwnedProcess process, std::string code,
                std::string address, std::string room, std::uint64_t expires, bool host,
                std::uint16_t game_port, std::shared_ptr<const std::atomic<bool>> outside_stop) {
  // The task runs on a strand of the executor the caller's task runs on.
  Running running;
  running.code = std::move(code);
  // Copied, not moved, because `address` is needed again for Watched below.
  running.address = address;
  running.expires = expires;
  asio::any_io_executor strand = asio::make_strand(executor);
  running.shared_ = std::make_shared<Running::Shared>(strand);
  Watched watched{std::move(room), std::move(address),     expires, host,
                  game_port,       std::move(outside_stop)};
  auto shared = running.shared_;
  // Runs however the task ends. After an exception it is what clears `alive`, and without its
  // done.stop() a shutdown() would wait forever.
  auto ended = [shared](std::exception_ptr) {
    shared->alive = false;
    shared->done.stop();
  };
  asio::co_spawn(strand, monitor_task(shared, std::move(process), std::move(watched)),
                 asio::bind_executor(strand, std::move(ended)));
  return running;
}

Running& Running::operator=(Running&& other) noexcept {
  if (this != &other) {
    // The monitor held so far must be told to end before its Shared is replaced, or this handle
    // could no longer reach it.
    stop();
    code = std::move(other.code);
    address = std::move(other.address);
    expires = other.expires;
    shared_ = std::move(other.shared_);
  }
  return *this;
}

Running::~Running() {
  stop();
}

void Running::stop() {
  if (!shared_) return;
  // Emptying the member makes a second stop() do nothing; from here alive() is false and
  // last_error() is none, even while the task is still cleaning up.
  std::shared_ptr<Shared> shared = std::move(shared_);
  // Raised before the wake is posted, so the woken watch finds it set.
  shared->stop = true;
  asio::post(shared->strand, [shared] { shared->wake.stop(); });
}

bool Running::alive() const {
  return shared_ && shared_->alive.load();
}

std::optional<std::string> Running::last_error() const {
  if (!shared_) return std::nullopt;
  std::lock_guard lock(shared_->mutex);
  return shared_->last_error;
}

asio::awaitable<void> Running::shutdown() {
  if (!shared_) co_return;
  // Keeps a share of its own, since stop() empties `shared_`.
  std::shared_ptr<Shared> shared = shared_;
  stop();
  // The monitor's strand and this task are run by the core's one thread.
  auto outcome = co_await (shared->done.wait() || pause(kShutdownWait));
  if (outcome.index() == 0) co_return;
  // Still busy: the task skips what is left of its work and kills the
  // process at its next step, which is never more than a request away.
  shared->abort = true;
  co_await shared->done.wait();
}

}  // namespace multiplayer::terracotta

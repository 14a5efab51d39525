#include "core/net/http_engine.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <stdexcept>
#include <vector>

#include "core/base/strands.h"

namespace net::detail {
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Below the 120 ms within which a cancelled transfer must notice its flag.
constexpr auto kTick = 100ms;

}  // namespace

asio::execution_context::id Engine::id;

// One socket of curl's, waiting in the reactor for what curl wants of it.
// The reactor reports edges; `act_again_if_ready` turns them into the level
// view curl expects, so data left in a socket after one read is not forgotten.
struct Engine::Watch {
  Watch(const asio::any_io_executor& strand, curl_socket_t socket)
      : descriptor(strand, socket), socket(socket) {}
  ~Watch() { forget(); }
  void forget() {
    closed = true;
    if (!descriptor.is_open()) return;
    boost::system::error_code ignored;
    descriptor.cancel(ignored);
    (void)descriptor.release();  // curl closes its own sockets
  }

  asio::posix::stream_descriptor descriptor;
  curl_socket_t socket;
  int wanted = 0;  // CURL_POLL_IN and CURL_POLL_OUT bits
  bool reading = false;
  bool writing = false;
  bool again_pending = false;
  bool closed = false;
};

Engine& Engine::of(const asio::any_io_executor& executor) {
  return asio::use_service<Engine>(asio::query(executor, asio::execution::context));
}

// Measured on an install of 3,000 files beside the tasks' loop on one
// thread: about a tenth less CPU than curl on a strand of the tasks' loop
// run by two threads, and sooner done, on a disk and in memory alike. Each
// transfer crosses between the loops twice instead of waking an idle
// thread of a shared loop for much of what the pool hands back.
Engine::Engine(asio::execution_context& context)
    : asio::execution_context::service(context),
      loop_(std::make_unique<asio::io_context>(1)),
      strand_(::base::make_strand_of(loop_->get_executor())),
      curl_timer_(strand_),
      tick_timer_(strand_) {
  static const CURLcode started = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (started != CURLE_OK) throw std::runtime_error(curl_easy_strerror(started));
  multi_ = curl_multi_init();
  share_ = curl_share_init();
  if (!multi_ || !share_) throw std::runtime_error(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
  // Used on the engine's loop alone, so without locks.
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Engine::on_socket);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Engine::on_timer);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
  curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, kHostConnections);
  size_connection_cache();
  runner_ = std::thread([loop = loop_.get()] {
    auto keep_running = asio::make_work_guard(*loop);
    loop->run();
  });
}

Engine::~Engine() {
  // Nothing runs on the loop any more once its thread has ended.
  shutdown();
  stopped_ = true;
  for (auto& [easy, running] : running_) {
    curl_multi_remove_handle(multi_, easy);
    curl_easy_setopt(easy, CURLOPT_SHARE, nullptr);
  }
  running_.clear();
  watches_.clear();
  // Closes the cached connections; their sockets pass through on_close.
  if (multi_) curl_multi_cleanup(multi_);
  if (share_) curl_share_cleanup(share_);
}

// Called by the owning context as it ends: the engine's work ends on its
// own thread, and then the thread.
void Engine::shutdown() {
  if (!runner_.joinable()) return;
  asio::post(strand_, [this] {
    stop_here();
    loop_->stop();
  });
  runner_.join();
}

void Engine::stop_here() {
  stopped_ = true;
  // Handlers of an ended context are destroyed, never called.
  std::unordered_map<CURL*, Running> running;
  running.swap(running_);
  for (auto& [easy, entry] : running) {
    curl_multi_remove_handle(multi_, easy);
    curl_easy_setopt(easy, CURLOPT_SHARE, nullptr);
    if (auto& valve = entry.exchange->request().valve) valve->disconnect();
  }
  for (auto& [socket, watch] : watches_) watch->forget();
  watches_.clear();
  curl_timer_.cancel();
  tick_timer_.cancel();
  running.clear();
}

void Engine::start(std::shared_ptr<Exchange> exchange, Handler handler,
                   const asio::any_io_executor& handler_executor) {
  CURL* easy = exchange->easy();
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &Engine::on_close);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
  asio::any_io_executor work =
      asio::prefer(handler_executor, asio::execution::outstanding_work.tracked);
  auto attach = [this, exchange = std::move(exchange), handler = std::move(handler),
                 work = std::move(work)]() mutable {
    if (stopped_) return;
    CURL* easy = exchange->easy();
    curl_easy_setopt(easy, CURLOPT_SHARE, share_);
    if (auto& valve = exchange->request().valve) {
      std::weak_ptr<Exchange> weak = exchange;
      valve->connect([this, weak] { asio::post(strand_, [this, weak] { resume(weak); }); });
    }
    host_started(exchange->origin_key());
    running_.emplace(easy, Running{std::move(exchange), std::move(handler), std::move(work)});
    size_connection_cache();
    if (CURLMcode added = curl_multi_add_handle(multi_, easy); added != CURLM_OK)
      return complete(
          easy, std::unexpected(Error{Failure::kNoResponse, curl_multi_strerror(added), false}));
    if (!ticking_) {
      ticking_ = true;
      tick();
    }
  };
  asio::post(strand_, std::move(attach));
}

int Engine::on_socket(CURL*, curl_socket_t socket, int what, void* user, void*) {
  auto& engine = *static_cast<Engine*>(user);
  if (engine.stopped_) return 0;
  if (what == CURL_POLL_REMOVE) {
    engine.forget_socket(socket);
  } else {
    engine.watch_socket(socket, what);
  }
  return 0;
}

int Engine::on_close(void* user, curl_socket_t socket) {
  // The reactor lets go of the descriptor before the number can be reused.
  static_cast<Engine*>(user)->forget_socket(socket);
  return ::close(socket);
}

int Engine::on_timer(CURLM*, long timeout_ms, void* user) {
  auto& engine = *static_cast<Engine*>(user);
  if (engine.stopped_) return 0;
  if (timeout_ms < 0) {
    engine.curl_timer_.cancel();
    return 0;
  }
  if (timeout_ms == 0) {
    // "At once" (every new transfer asks for it): after the strand's current
    // work, without a round through the reactor's timer, which wakes the
    // thread waiting in the reactor for each change.
    engine.curl_timer_.cancel();
    if (engine.at_once_pending_) return 0;
    engine.at_once_pending_ = true;
    asio::defer(engine.strand_, [&engine] {
      engine.at_once_pending_ = false;
      if (!engine.stopped_) engine.socket_action(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }
  engine.curl_timer_.expires_after(std::chrono::milliseconds(timeout_ms));
  engine.curl_timer_.async_wait([&engine](const boost::system::error_code& error) {
    if (error || engine.stopped_) return;
    engine.socket_action(CURL_SOCKET_TIMEOUT, 0);
  });
  return 0;
}

void Engine::watch_socket(curl_socket_t socket, int what) {
  auto& watch = watches_[socket];
  if (!watch) {
    try {
      watch = std::make_shared<Watch>(strand_, socket);
    } catch (const boost::system::system_error&) {
      watches_.erase(socket);
      return;  // curl's own time limits end the transfer
    }
  }
  watch->wanted = what;
  arm(watch);
  act_again_if_ready(watch);
}

void Engine::forget_socket(curl_socket_t socket) {
  auto found = watches_.find(socket);
  if (found == watches_.end()) return;
  found->second->forget();
  watches_.erase(found);
}

void Engine::arm(const std::shared_ptr<Watch>& watch) {
  using Wait = asio::posix::stream_descriptor::wait_type;
  if ((watch->wanted & CURL_POLL_IN) && !watch->reading) {
    watch->reading = true;
    watch->descriptor.async_wait(
        Wait::wait_read, [this, watch](const boost::system::error_code& error) {
          watch->reading = false;
          if (watch->closed || error == asio::error::operation_aborted) return;
          act(watch, error ? CURL_CSELECT_IN | CURL_CSELECT_ERR : CURL_CSELECT_IN);
        });
  }
  if ((watch->wanted & CURL_POLL_OUT) && !watch->writing) {
    watch->writing = true;
    watch->descriptor.async_wait(
        Wait::wait_write, [this, watch](const boost::system::error_code& error) {
          watch->writing = false;
          if (watch->closed || error == asio::error::operation_aborted) return;
          act(watch, error ? CURL_CSELECT_OUT | CURL_CSELECT_ERR : CURL_CSELECT_OUT);
        });
  }
}

void Engine::act(const std::shared_ptr<Watch>& watch, int events) {
  // A socket that still has data after curl's read is read again at once, a
  // few times, and then after whatever else waits on the strand.
  constexpr int kRounds = 8;
  for (int round = 0; events != 0; ++round) {
    socket_action(watch->socket, events);
    if (watch->closed || stopped_) return;
    arm(watch);
    if (round == kRounds) return act_again_if_ready(watch);
    events = watch->again_pending ? 0 : ready_events(*watch);
  }
}

int Engine::ready_events(const Watch& watch) {
  if (watch.wanted == 0) return 0;
  pollfd ready{watch.socket, 0, 0};
  if (watch.wanted & CURL_POLL_IN) ready.events |= POLLIN;
  if (watch.wanted & CURL_POLL_OUT) ready.events |= POLLOUT;
  if (::poll(&ready, 1, 0) <= 0) return 0;
  int events = 0;
  if (ready.revents & (POLLIN | POLLHUP)) events |= CURL_CSELECT_IN;
  if (ready.revents & POLLOUT) events |= CURL_CSELECT_OUT;
  if (ready.revents & (POLLERR | POLLNVAL)) events |= CURL_CSELECT_ERR;
  return events;
}

void Engine::act_again_if_ready(const std::shared_ptr<Watch>& watch) {
  if (watch->again_pending) return;
  const int events = ready_events(*watch);
  if (events == 0) return;
  watch->again_pending = true;
  asio::defer(strand_, [this, watch, events] {
    watch->again_pending = false;
    if (!watch->closed && !stopped_) act(watch, events);
  });
}

void Engine::socket_action(curl_socket_t socket, int events) {
  int still_running = 0;
  curl_multi_socket_action(multi_, socket, events, &still_running);
  collect_finished();
}

void Engine::collect_finished() {
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
    if (message->msg != CURLMSG_DONE) continue;
    CURL* easy = message->easy_handle;
    const CURLcode code = message->data.result;
    auto found = running_.find(easy);
    if (found == running_.end()) continue;
    count_connections(easy);
    curl_multi_remove_handle(multi_, easy);
    // The next hop of a redirect may go to another host: it is counted there.
    const std::string hop_from = found->second.exchange->origin_key();
    auto outcome = found->second.exchange->ended(code);
    if (outcome) {
      complete(easy, std::move(*outcome));
      continue;
    }
    host_ended(hop_from);
    host_started(found->second.exchange->origin_key());
    if (CURLMcode added = curl_multi_add_handle(multi_, easy); added != CURLM_OK)
      complete(easy,
               std::unexpected(Error{Failure::kNoResponse, curl_multi_strerror(added), false}));
  }
}

void Engine::complete(CURL* easy, Outcome outcome) {
  auto found = running_.find(easy);
  if (found == running_.end()) return;
  Running entry = std::move(found->second);
  running_.erase(found);
  host_ended(entry.exchange->origin_key());
  // With nothing left to watch, the time-limit tick stops at once rather
  // than at its next beat, so an event loop with no other work can end.
  if (running_.empty() && ticking_) {
    ticking_ = false;
    tick_timer_.cancel();
  }
  curl_multi_remove_handle(multi_, easy);
  // The handle may end on the awaiting side's thread: it leaves the share here.
  curl_easy_setopt(easy, CURLOPT_SHARE, nullptr);
  if (auto& valve = entry.exchange->request().valve) valve->disconnect();
  size_connection_cache();
  // The awaiting task goes on in its own loop.
  auto executor = entry.work;
  asio::post(executor,
             [handler = std::move(entry.handler), outcome = std::move(outcome),
              work = std::move(entry.work)]() mutable { std::move(handler)(std::move(outcome)); });
}

void Engine::resume(const std::weak_ptr<Exchange>& weak) {
  auto exchange = weak.lock();
  if (!exchange || stopped_ || !running_.contains(exchange->easy()) || !exchange->paused()) return;
  exchange->resumed(Clock::now());
  curl_easy_pause(exchange->easy(), CURLPAUSE_CONT);
  collect_finished();
}

void Engine::tick() {
  if (stopped_) return;
  const auto now = Clock::now();
  std::vector<std::pair<CURL*, Error>> overdue;
  for (auto& [easy, entry] : running_)
    if (auto limit = entry.exchange->past_limit(now)) overdue.emplace_back(easy, std::move(*limit));
  for (auto& [easy, error] : overdue) {
    count_connections(easy);
    complete(easy, std::unexpected(std::move(error)));
  }
  if (running_.empty()) {
    ticking_ = false;
    return;
  }
  tick_timer_.expires_after(kTick);
  tick_timer_.async_wait([this](const boost::system::error_code& error) {
    if (error) return;
    tick();
  });
}

void Engine::host_started(const std::string& key) {
  Host& host = hosts_[key];
  host.last_use = Clock::now();
  host.pool = std::min(kHostConnections, std::max(host.pool, ++host.running));
}

void Engine::host_ended(const std::string& key) {
  auto found = hosts_.find(key);
  if (found == hosts_.end()) return;
  found->second.last_use = Clock::now();
  if (found->second.running > 0) --found->second.running;
}

void Engine::size_connection_cache() {
  const auto now = Clock::now();
  std::erase_if(hosts_, [now](const auto& entry) {
    return entry.second.running == 0 && now - entry.second.last_use > kHostMemory;
  });
  long size = 0;
  for (const auto& [key, host] : hosts_) size += std::max(host.pool, kIdlePerHost);
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, std::max(size, kIdlePerHost));
}

#ifdef KESTROVE_TESTING
namespace {
std::atomic<std::uint64_t> opened_connections{0};
}  // namespace

std::uint64_t Engine::connections_opened() {
  return opened_connections.load();
}
#endif

void Engine::count_connections([[maybe_unused]] CURL* easy) {
#ifdef KESTROVE_TESTING
  long opened = 0;
  if (curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &opened) == CURLE_OK && opened > 0)
    opened_connections += static_cast<std::uint64_t>(opened);
#endif
}

}  // namespace net::detail

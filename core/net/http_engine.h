#pragma once
// The curl multi handle of one execution context (one per core: its
// io_context), driven by an event loop of its own on one thread: curl's
// sockets wait as descriptors of that loop's reactor and its timer as a
// timer of the loop, so any number of transfers wait without a thread each.
// The tasks' loop and the engine's run side by side: a transfer's bytes are
// read, decrypted and handed to its sink on the engine's thread while the
// tasks go on, and only a transfer's start and its end cross between them.
// Connections are reused and multiplexed (HTTP/2) through the multi handle,
// and TLS sessions are resumed through its share.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <thread>
#include <unordered_map>

#include "core/net/http_exchange.h"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace net::detail {

class Engine : public boost::asio::execution_context::service {
 public:
  using key_type = Engine;
  static boost::asio::execution_context::id id;

  // At most this many connections to one host, in use or idle: room above
  // the 32 transfer permits, so that a metadata, probe or account request
  // never queues behind transfers from the same host.
  static constexpr long kHostConnections = 48;
  // Every host keeps a pool of connections as large as the most transfers
  // it has had at once, for as long as it is in use and until `kHostMemory`
  // after its last transfer: a job that runs N at a time reuses N
  // connections from its start to its end, even where its transfers briefly
  // run fewer. Curl keeps one cache for all hosts, sized to the sum of the
  // pools and at least `kIdlePerHost` for each host.
  static constexpr long kIdlePerHost = 2;
  static constexpr std::chrono::seconds kHostMemory{120};

  // The engine of the execution context that `executor` belongs to.
  static Engine& of(const boost::asio::any_io_executor& executor);

  // Starts the engine's loop and its thread.
  explicit Engine(boost::asio::execution_context& context);
  ~Engine() override;

  using Handler = boost::asio::any_completion_handler<void(Outcome)>;
#ifdef KESTROVE_TESTING
  // Connections opened by every engine of the process so far.
  static std::uint64_t connections_opened();
#endif

  // Runs the prepared `exchange`; `handler` gets its outcome through `handler_executor`.
  void start(std::shared_ptr<Exchange> exchange, Handler handler,
             const boost::asio::any_io_executor& handler_executor);

 private:
  struct Watch;
  struct Running {
    std::shared_ptr<Exchange> exchange;
    Handler handler;
    boost::asio::any_io_executor work;  // the awaiting side's, keeping its context running
  };

  void shutdown() override;

  static int on_socket(CURL* easy, curl_socket_t socket, int what, void* engine, void* watch);
  static int on_timer(CURLM* multi, long timeout_ms, void* engine);
  static int on_close(void* engine, curl_socket_t socket);
  void watch_socket(curl_socket_t socket, int what);
  void forget_socket(curl_socket_t socket);
  void arm(const std::shared_ptr<Watch>& watch);
  void act(const std::shared_ptr<Watch>& watch, int events);
  void act_again_if_ready(const std::shared_ptr<Watch>& watch);
  static int ready_events(const Watch& watch);
  void socket_action(curl_socket_t socket, int events);
  void collect_finished();
  void complete(CURL* easy, Outcome outcome);
  void resume(const std::weak_ptr<Exchange>& exchange);
  void tick();
  void size_connection_cache();
  void stop_here();

  // Declared before everything that runs on it, so that it goes last.
  std::unique_ptr<boost::asio::io_context> loop_;
  std::thread runner_;                   // runs `loop_`
  boost::asio::any_io_executor strand_;  // a strand of `loop_`
  CURLM* multi_ = nullptr;
  CURLSH* share_ = nullptr;  // TLS sessions, resumed by every handle of the engine
  boost::asio::steady_timer curl_timer_;
  boost::asio::steady_timer tick_timer_;
  bool ticking_ = false;
  bool at_once_pending_ = false;  // a zero timeout of curl's waits on the strand
  bool stopped_ = false;
  std::unordered_map<CURL*, Running> running_;
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches_;
  struct Host {
    Clock::time_point last_use;
    long running = 0;
    long pool = 0;  // the most transfers it had at once since it was last forgotten
  };
  void host_started(const std::string& key);
  void host_ended(const std::string& key);
  static void count_connections(CURL* easy);
  std::map<std::string, Host> hosts_;
};

}  // namespace net::detail

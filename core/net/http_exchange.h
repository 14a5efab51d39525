#pragma once
// Inside the HTTP layer: one request on its way through its hops. The
// exchange is the HTTP engine's, on the engine's loop: it reads the
// response and decides the hops by the client's own rules. What it learns
// (the head, the body's bytes, a redirect target, the end) it hands to the
// request's delivery on the awaiting task's loop, in one post per turn of
// the engine's loop; the caller's checks, its consumer and the outcome run
// there. Not for use outside core/net/http_*.

#include <curl/curl.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/net/http_request.h"

namespace net::detail {

using Clock = std::chrono::steady_clock;

struct EasyDeleter {
  void operator()(CURL* easy) const;
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

class Engine;

// What the engine tells the awaiting side, in order.
struct Event {
  enum class Kind {
    kHead,      // the final head, in `head`
    kBody,      // body bytes, in `bytes`
    kPaused,    // the engine waits until fewer than `handed` bytes are left to take
    kRedirect,  // the next hop goes to `bytes` once the caller accepts it
    kEnd,       // the request ended with `outcome` (its response is the head's)
  };
  Kind kind;
  std::string bytes;
  std::uint64_t handed = 0;
  Response head;
  Outcome outcome;
};

// Bytes the engine hands over that the awaiting side has not yet taken
// before the transfer waits: a consumer slower than the network holds at
// most this much of its transfer in memory. The awaiting side tells what
// it took every half of it, so a consumer that keeps up never makes the
// transfer wait (a paused HTTP/2 stream is held in curl's own buffers).
inline constexpr std::uint64_t kHandOverWindow = 1024 * 1024;

using Handler = boost::asio::any_completion_handler<void(Outcome)>;

// The awaiting side of one request, on the awaiting task's loop alone: the
// caller's head and redirect checks, its body consumer and its handler.
class Delivery : public std::enable_shared_from_this<Delivery> {
 public:
  // Takes the callbacks and the valve out of `request`.
  Delivery(Request& request, Engine& engine, Handler handler);
  void attach(std::weak_ptr<class Exchange> exchange, boost::asio::any_io_executor home);
  void receive(std::vector<Event> events);

 private:
  void deliver();
  void tell_taken();
  void unblock();
  void refuse(Error error);

  std::function<Result<void>(const Response&)> on_head_;
  std::function<Result<Flow>(std::string_view)> on_body_;
  std::function<Result<void>(std::string_view)> check_redirect_;
  std::shared_ptr<Valve> valve_;
  Engine& engine_;
  Handler handler_;
  std::weak_ptr<class Exchange> exchange_;

  std::deque<Event> events_;
  bool blocked_ = false;  // the consumer answered kFull and waits for its valve
  std::optional<Error> refused_;
  Response head_;
  std::uint64_t taken_ = 0;
  std::uint64_t told_ = 0;                  // taken when the engine was last told
  std::optional<std::uint64_t> resume_at_;  // the engine waits until this much is taken
};

class Exchange {
 public:
  Exchange(net::Client client, Request request, bool checks_redirects);
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // Sets up the easy handle for the first hop.
  Result<void> prepare();
  CURL* easy() const { return easy_.get(); }
  Request& request() { return request_; }
  // "host:port" of the current hop, for the engine's connection cache.
  const std::string& origin_key() const;

  // The current hop's transfer ended with `code`: the request's outcome, or
  // nothing when the next hop is set up and must run.
  std::optional<Outcome> ended(CURLcode code);
  // The limit the request ran past at `now`, if any.
  std::optional<Error> past_limit(Clock::time_point now) const;

  bool paused() const { return paused_; }
  // The awaiting side has taken `taken` bytes; answers whether the
  // transfer, paused for it, may go on. Waiting for the consumer is not
  // waiting for the network.
  bool took(std::uint64_t taken, Clock::time_point now);

  // A redirect's next hop waits for the caller's check.
  bool checks_redirects() const { return checks_redirects_; }
  bool awaiting_check() const { return awaiting_check_; }
  void await_check();
  void checked() { awaiting_check_ = false; }

  // Where the awaiting side is told, and what.
  void hand_to(std::shared_ptr<Delivery> delivery, boost::asio::any_io_executor home);
  void push(Event event);
  // Posts what gathered since the last hand-over, in one post.
  void hand_over();

 private:
  static std::size_t on_header_line(char* data, std::size_t size, std::size_t count, void* user);
  static std::size_t on_body_piece(char* data, std::size_t size, std::size_t count, void* user);
  std::size_t header_line(std::string_view line);
  std::size_t body_piece(char* data, std::size_t length);
  void set_headers();
  bool credentialed() const;

  net::Client client_;
  Request request_;
  Easy easy_;
  Slist headers_;
  Slist connect_to_;
  std::string ca_file_;
  char error_buffer_[CURL_ERROR_SIZE] = {};

  std::string url_;
  mutable std::string origin_key_url_, origin_key_;  // the key of `url_`, once asked
  long visited_ = 1;
  bool credentials_dropped_ = false;
  std::vector<Header> hop_headers_;
  long redirect_status_ = 0;
  std::optional<std::string> redirect_to_;
  bool head_done_ = false;
  bool paused_ = false;
  bool checks_redirects_ = false;
  bool awaiting_check_ = false;
  Response response_;
  std::uint64_t handed_ = 0, acknowledged_ = 0;

  std::shared_ptr<Delivery> delivery_;
  boost::asio::any_io_executor home_;  // the awaiting side's, keeping its context running
  std::vector<Event> outbox_;

  Clock::time_point start_, last_read_, last_piece_;
  std::optional<Error> error_;  // set by a callback that stopped the transfer
};

}  // namespace net::detail

#pragma once
// Inside the HTTP layer: one request on its way through its hops, as the
// HTTP engine drives it on its loop. Not for use outside core/net/http_*.

#include <curl/curl.h>

#include <chrono>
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

class Exchange {
 public:
  Exchange(net::Client client, Request request);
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
  // The engine restarted a paused transfer: waiting for the consumer is not
  // waiting for the network.
  void resumed(Clock::time_point now);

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
  Response response_;

  Clock::time_point start_, last_read_, last_piece_;
  std::optional<Error> error_;  // set by a callback that stopped the transfer
};

}  // namespace net::detail

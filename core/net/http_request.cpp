/*
 * Drives one HTTP request through a curl easy handle, from setup to a single Outcome. perform()
 * prepares an Exchange and hands it to the engine of the awaiting executor; curl then feeds header
 * lines and body pieces to the Exchange, which notes a failure in error_ and aborts by returning
 * 0. ended() turns curl's result code into the outcome, or into nullopt after aiming the same
 * handle at a redirect target. past_limit() judges cancellation and the time limits from time
 * points that prepare() sets and the callbacks move on, so prepare() has to succeed first.
 */
#include "core/net/http_request.h"

#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/async_result.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <vector>

#include "core/base/ascii.h"
#include "core/net/http_engine.h"
#include "core/net/http_hops.h"

#ifdef KESTROVE_TESTING
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <map>
#include <memory>

#include "core/net/test_endpoints.h"
#endif

namespace net {
namespace asio = boost::asio;

namespace detail {
namespace {

using namespace std::chrono_literals;

constexpr long kReceiveBuffer = 256 * 1024;
constexpr long kSmallestReceiveBuffer = 16 * 1024;

// A body of unknown or large size gets the large buffer; a small one a
// buffer of its own size in 16 KiB steps, so that thousands of small files
// do not each take and give back a quarter megabyte.
long receive_buffer(std::uint64_t size_hint) {
  if (size_hint == 0 || size_hint >= static_cast<std::uint64_t>(kReceiveBuffer))
    return kReceiveBuffer;
  // Rounds up to whole steps: a hint of 20000 gives (20000 + 16383) / 16384 = 2 steps, so 32768
  // bytes, and a hint of 1 still gives 16384. Hints just below the limit round up to exactly 256
  // KiB, never beyond it.
  const auto steps =
      (static_cast<long>(size_hint) + kSmallestReceiveBuffer - 1) / kSmallestReceiveBuffer;
  return steps * kSmallestReceiveBuffer;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() &&
         (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

bool has_user_info(std::string_view url) {
  auto start = url.find("://");
  if (start == std::string_view::npos) return false;
  auto authority = url.substr(start + 3);
  // Cut at the first slash, question mark or hash, so that an @ in a path or query is not taken
  // for user info.
  authority = authority.substr(0, authority.find_first_of("/?#"));
  return authority.find('@') != std::string_view::npos;
}

// Ties sockets to the named interface, beside curl's own binding to the
// interface's address (curl 7.88 takes one of the two in CURLOPT_INTERFACE).
int bind_to_device(void* name, curl_socket_t socket, curlsocktype purpose) {
  // Only sockets for outgoing connections are bound. An error return below makes curl give up the
  // connection instead of using it unbound.
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKOPT_OK;
  const auto& interface_name = *static_cast<const std::string*>(name);
#if defined(SO_BINDTODEVICE)
  if (::setsockopt(socket, SOL_SOCKET, SO_BINDTODEVICE, interface_name.c_str(),
                   static_cast<socklen_t>(interface_name.size() + 1)) != 0)
    return CURL_SOCKOPT_ERROR;
#elif defined(IP_BOUND_IF)
  unsigned index = ::if_nametoindex(interface_name.c_str());
  if (index == 0 || ::setsockopt(socket, IPPROTO_IP, IP_BOUND_IF, &index, sizeof index) != 0)
    return CURL_SOCKOPT_ERROR;
#endif
  return CURL_SOCKOPT_OK;
}

#ifdef KESTROVE_TESTING
// The system's CAs and the test CA in one store, built once per CA file:
// loading the system bundle for every connection would dominate the tests.
X509_STORE* test_trust_store(const std::string& ca_file) {
  static std::mutex mutex;
  // Kept for the whole process: cached connections may still hold them at exit.
  static auto& stores = *new std::map<std::string, X509_STORE*>();
  // Held while a store loads, so two threads cannot both build the same one. A failure is not
  // stored and is tried again next time.
  std::lock_guard lock(mutex);
  if (auto it = stores.find(ca_file); it != stores.end()) return it->second;
  X509_STORE* store = X509_STORE_new();
  if (!store) return nullptr;
  X509_STORE_set_default_paths(store);
  if (X509_STORE_load_file(store, ca_file.c_str()) != 1) {
    X509_STORE_free(store);
    return nullptr;
  }
  stores.emplace(ca_file, store);
  return store;
}

CURLcode trust_test_ca(CURL*, void* ssl_context, void* user) {
  X509_STORE* store = test_trust_store(*static_cast<const std::string*>(user));
  if (!store) return CURLE_SSL_CACERT_BADFILE;
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_context), store);
  return CURLE_OK;
}

// The endpoints of the file the variable names, read once per file name:
// the test kit writes a fresh file for each new set of endpoints and never
// changes the connections or the CA of a file it has named, so thousands of
// transfers of one install neither parse nor stat it.
std::shared_ptr<const net::Endpoints> endpoints_now() {
  static std::mutex mutex;
  static std::string seen;
  static std::shared_ptr<const net::Endpoints> endpoints;
  const char* file = std::getenv(net::kVariable);
  if (!file || !*file) return nullptr;
  std::lock_guard lock(mutex);
  if (seen != file) {
    // A file that cannot be read yet is asked again by the next transfer.
    auto read = net::current();
    if (!read) return nullptr;
    endpoints = std::make_shared<const net::Endpoints>(std::move(*read));
    seen = file;
  }
  return endpoints;
}
#endif

}  // namespace

void EasyDeleter::operator()(CURL* easy) const {
  curl_easy_cleanup(easy);
}

Exchange::Exchange(net::Client client, Request request)
    : client_(std::move(client)), request_(std::move(request)), url_(request_.url) {}

bool Exchange::credentialed() const {
  // request_ still holds the credentials after a drop, so this flag must be asked before the lists
  // are looked at.
  if (credentials_dropped_) return false;
  if (!request_.credentials.empty() || has_user_info(url_)) return true;
  return std::any_of(request_.headers.begin(), request_.headers.end(), names_credential);
}

void Exchange::set_headers() {
  curl_slist* list = nullptr;
  for (const auto& line : request_.headers)
    if (!credentials_dropped_ || !names_credential(line))
      list = curl_slist_append(list, line.c_str());
  if (!credentials_dropped_)
    for (const auto& line : request_.credentials) list = curl_slist_append(list, line.c_str());
  // curl keeps only the pointer to the list. The new list is set before reset() frees the old one,
  // so the handle is not left pointing at freed memory.
  curl_easy_setopt(easy_.get(), CURLOPT_HTTPHEADER, list);
  headers_.reset(list);
}

const std::string& Exchange::origin_key() const {
  // The engine asks a few times per hop: parsed once per URL.
  if (origin_key_url_ != url_) {
    auto origin = origin_of(url_);
    origin_key_ = origin ? origin->host + ":" + origin->port : std::string();
    origin_key_url_ = url_;
  }
  return origin_key_;
}

// Sets up the handle for all hops; ended() later changes only the URL and, after a drop, the
// headers. curl does not copy the error buffer, the body or the callback pointers, so the Exchange
// must stay in place while the handle is in use.
Result<void> Exchange::prepare() {
  CURL* easy = curl_easy_init();
  if (!easy) return fail(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
  easy_.reset(easy);
  const auto& config = client_.config();
  curl_easy_setopt(easy, CURLOPT_PRIVATE, this);
  curl_easy_setopt(easy, CURLOPT_URL, url_.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // Redirects must come back to header_line(); if curl followed them itself, no hop would be
  // checked.
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  // Without this, a proxy's answer to CONNECT would reach header_line() and could be taken for the
  // head of the response.
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, receive_buffer(request_.size_hint));
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer_);
  // A second request to a host whose first connection is still being set
  // up waits to share it when it turns out to be HTTP/2.
  curl_easy_setopt(easy, CURLOPT_PIPEWAIT, 1L);
  // An idle connection lasts as long as the engine keeps its host's pool.
  curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, static_cast<long>(Engine::kHostMemory.count()));
  if (!config.user_agent.empty())
    curl_easy_setopt(easy, CURLOPT_USERAGENT, config.user_agent.c_str());
  if (config.connect_timeout > 0ms)
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(config.connect_timeout.count()));
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION,
                   config.http1_only ? CURL_HTTP_VERSION_1_1 : CURL_HTTP_VERSION_2TLS);
  // An empty string also switches off proxies named in environment variables, which leaving the
  // option unset would not.
  if (!config.use_system_proxy) curl_easy_setopt(easy, CURLOPT_PROXY, "");
  // The two binding forms curl 7.88 understands; with both an address and an
  // interface, the interface is bound on each socket before curl binds the address.
  std::string binding;
  if (!config.local_address.empty())
    binding = "host!" + config.local_address;
  else if (!config.interface_name.empty())
    binding = "if!" + config.interface_name;
  if (!binding.empty() && curl_easy_setopt(easy, CURLOPT_INTERFACE, binding.c_str()) != CURLE_OK)
    return fail(curl_easy_strerror(CURLE_INTERFACE_FAILED));
  if (!config.local_address.empty() && !config.interface_name.empty()) {
    curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, bind_to_device);
    curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, &config.interface_name);
  }
  if (request_.method == Method::kHead) curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  if (request_.method == Method::kPost) {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    // The size is given because the body may contain zero bytes, and curl would otherwise measure
    // it as a C string.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request_.body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request_.body.data());
  }
  set_headers();
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Exchange::on_header_line);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Exchange::on_body_piece);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
#ifdef KESTROVE_TESTING
  if (auto endpoints = request_.local_device ? nullptr : endpoints_now()) {
    curl_slist* list = nullptr;
    for (const auto& entry : endpoints->connect_to) list = curl_slist_append(list, entry.c_str());
    connect_to_.reset(list);
    if (list) curl_easy_setopt(easy, CURLOPT_CONNECT_TO, list);
    if (!endpoints->ca_file.empty()) {
      ca_file_ = endpoints->ca_file;
      // The store above replaces libcurl's own loading of the system CAs.
      curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
      curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
      curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, trust_test_ca);
      curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &ca_file_);
    }
  }
#endif
  // A redirect does not reset start_, so the head and total limits span all hops together.
  start_ = last_read_ = last_piece_ = Clock::now();
  return {};
}

std::size_t Exchange::on_header_line(char* data, std::size_t size, std::size_t count, void* user) {
  return static_cast<Exchange*>(user)->header_line(std::string_view(data, size * count));
}

std::size_t Exchange::on_body_piece(char* data, std::size_t size, std::size_t count, void* user) {
  return static_cast<Exchange*>(user)->body_piece(data, size * count);
}

// Takes one header line per call: status line, fields, then the blank line, which triggers the
// decision on the whole head. Returning the line's size lets curl go on; returning 0 stops the
// transfer.
std::size_t Exchange::header_line(std::string_view line) {
  last_read_ = Clock::now();
  if (head_done_) return line.size();  // trailers
  // Each status line starts a new head, so no header of an earlier 1xx or redirect head carries
  // over.
  if (line.starts_with("HTTP/")) {
    hop_headers_.clear();
    return line.size();
  }
  if (line != "\r\n" && line != "\n") {
    auto colon = line.find(':');
    // Room for a usual response's headers at once, not a doubling for each few.
    if (hop_headers_.empty()) hop_headers_.reserve(16);
    if (colon != std::string_view::npos)
      hop_headers_.push_back(
          {base::lower(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
    return line.size();
  }

  long status = 0;
  curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &status);
  if (status < 200) {
    hop_headers_.clear();
    return line.size();
  }
  // Only the first Location header counts. If it cannot be resolved, or decide_hop() says not to
  // follow it, the redirect itself becomes the final response.
  if (is_redirect_status(status)) {
    for (const auto& header : hop_headers_) {
      if (header.name != "location") continue;
      auto next = resolve(url_, header.value);
      if (!next) break;
      auto hop = decide_hop(client_.config(), request_.method, status, url_, *next, visited_,
                            credentialed());
      if (!hop) {
        error_ = Error{Failure::kNoResponse, std::move(hop).error(), false};
        return 0;
      }
      if (!hop->follow) break;
      if (request_.check_redirect) {
        if (auto allowed = request_.check_redirect(*next); !allowed) {
          error_ = Error{Failure::kRefused, std::move(allowed).error(), false};
          return 0;
        }
      }
      // Only noted here: head_done_ stays false, body_piece() discards this hop's body, and
      // ended() switches the URL once the transfer is over.
      redirect_to_ = std::move(*next);
      // Not cleared by later hops, so a redirect back to the first origin does not bring the
      // credentials back.
      if (hop->cross_origin) credentials_dropped_ = true;
      return line.size();
    }
  }

  head_done_ = true;
  last_piece_ = last_read_;
  long version = CURL_HTTP_VERSION_NONE;
  curl_easy_getinfo(easy_.get(), CURLINFO_HTTP_VERSION, &version);
  response_.multiplexed = version >= CURL_HTTP_VERSION_2_0;
  response_.status = status;
  response_.url = url_;
  response_.headers = std::move(hop_headers_);
  curl_off_t declared = -1;
  curl_easy_getinfo(easy_.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
  // curl reports -1 for an unknown length; content_length then stays empty, which is different
  // from a declared 0.
  if (declared >= 0) response_.content_length = static_cast<std::uint64_t>(declared);
  if (request_.on_head) {
    if (auto accepted = request_.on_head(response_); !accepted) {
      error_ = Error{Failure::kRefused, std::move(accepted).error(), true};
      return 0;
    }
  }
  return line.size();
}

std::size_t Exchange::body_piece(char* data, std::size_t length) {
  last_read_ = Clock::now();
  if (redirect_to_ || !head_done_) return length;  // the body of a redirect, or of a 1xx
  if (request_.cancel && request_.cancel->load()) {
    error_ = Error{Failure::kCancelled, "cancelled", true};
    return 0;
  }
  if (request_.on_body) {
    auto taken = request_.on_body(std::string_view(data, length));
    if (!taken) {
      error_ = Error{Failure::kRefused, std::move(taken).error(), true};
      return 0;
    }
    // curl keeps a piece answered with a pause and delivers it again after unpausing, so the
    // consumer must not have used any part of it.
    if (*taken == Flow::kFull) {
      paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
  }
  last_piece_ = last_read_;
  return length;
}

// Restarts both clocks: after a pause of 40 s, a read timeout of 15 s would otherwise end the
// transfer at the next check.
void Exchange::resumed(Clock::time_point now) {
  paused_ = false;
  last_read_ = last_piece_ = now;
}

// Gives the final result, or nullopt when the handle is ready to run again for the next hop. The
// final result is moved out, so it can be fetched only once.
std::optional<Outcome> Exchange::ended(CURLcode code) {
  // Comes first because a callback that returned 0 shows up in code as a mere write error.
  if (error_) return std::unexpected(std::move(*error_));
  if (code != CURLE_OK) {
    std::string text = error_buffer_[0] ? error_buffer_ : curl_easy_strerror(code);
    return std::unexpected(
        Error{head_done_ ? Failure::kBroken : Failure::kNoResponse, std::move(text), head_done_});
  }
  if (redirect_to_) {
    ++visited_;
    url_ = std::move(*redirect_to_);
    // Left set, it would make body_piece() discard the next hop's body and send this method round
    // again.
    redirect_to_.reset();
    hop_headers_.clear();
    error_buffer_[0] = 0;
    curl_easy_setopt(easy_.get(), CURLOPT_URL, url_.c_str());
    if (credentials_dropped_) set_headers();
    return std::nullopt;
  }
  if (!head_done_)
    return std::unexpected(
        Error{Failure::kNoResponse, curl_easy_strerror(CURLE_GOT_NOTHING), false});
  return std::move(response_);
}

// Names the limit that has run out at now, if there is one. The order decides what is reported
// when several are due: cancellation, then the head or piece limit, then the total, then the
// client's read timeout.
std::optional<Error> Exchange::past_limit(Clock::time_point now) const {
  const auto& config = client_.config();
  if (request_.cancel && request_.cancel->load())
    return Error{Failure::kCancelled, "cancelled", head_done_};
  if (!head_done_ && request_.head_limit && now - start_ >= *request_.head_limit)
    return Error{Failure::kHeadTimeout, "no response head in time", false};
  // A paused transfer is exempt, since its own consumer is holding it up; the total limit below
  // still applies to it.
  if (!paused_ && head_done_ && request_.piece_limit && now - last_piece_ >= *request_.piece_limit)
    return Error{Failure::kStalled, "no data in time", true};
  std::optional<std::chrono::milliseconds> total = request_.total_limit;
  // The shorter limit wins: 60 s from the request and 30 s from the client give 30 s. A client
  // value of 0 sets no limit.
  if (config.request_timeout > 0ms && (!total || config.request_timeout < *total))
    total = config.request_timeout;
  if (total && now - start_ >= *total)
    return Error{Failure::kTimedOut, curl_easy_strerror(CURLE_OPERATION_TIMEDOUT), head_done_};
  if (!paused_ && config.read_timeout > 0ms && now - last_read_ >= config.read_timeout)
    return Error{head_done_ ? Failure::kBroken : Failure::kNoResponse,
                 curl_easy_strerror(CURLE_OPERATION_TIMEDOUT), head_done_};
  return std::nullopt;
}

}  // namespace detail

// Compares exactly, which works because header_line() stores names in lower case. The pointer
// leads into headers and is valid only while they stay unchanged.
const std::string* Response::header(std::string_view lower_name) const {
  for (const auto& entry : headers)
    if (entry.name == lower_name) return &entry.value;
  return nullptr;
}

// wake_ runs under the lock, so once disconnect() has returned, no wake is running or can start.
// It must not call back into the same Valve, as the mutex is not recursive. With nothing
// connected, the call has no effect and is not remembered.
void Valve::open() {
  std::lock_guard lock(mutex_);
  if (wake_) wake_();
}

void Valve::connect(std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  wake_ = std::move(wake);
}

void Valve::disconnect() {
  std::lock_guard lock(mutex_);
  wake_ = nullptr;
}

asio::awaitable<Outcome> perform(net::Client client, Request request) {
  // On the heap and shared, so the address that prepare() gives to curl stays valid when ownership
  // passes to the engine.
  auto exchange = std::make_shared<net::detail::Exchange>(std::move(client), std::move(request));
  if (auto prepared = exchange->prepare(); !prepared)
    co_return std::unexpected(Error{Failure::kNoResponse, std::move(prepared).error(), false});
  auto executor = co_await asio::this_coro::executor;
  auto& engine = net::detail::Engine::of(executor);
  auto initiation = [&engine, exchange, executor](auto handler) mutable {
    // The handler's own executor is preferred; the coroutine's is the fallback. The move below
    // means this lambda can run only once.
    auto handler_executor = asio::get_associated_executor(handler, executor);
    engine.start(std::move(exchange), net::detail::Engine::Handler(std::move(handler)),
                 handler_executor);
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(Outcome)>(
      std::move(initiation), asio::use_awaitable);
}

}  // namespace net

/*
 * Runs HTTP requests over libcurl on the calling thread. perform wraps a single request for
 * perform_together, which gives each request an Active, attaches its easy handle to the thread's
 * multi handle and then loops: check limits, let libcurl work, handle ended transfers, report,
 * wait. The callbacks on_header_line and on_body_piece feed the caller and note their state in
 * Active; ended turns that state into an outcome or attaches the handle again for the next
 * redirect. A request is over once its outcome is set.
 */
#include "core/state/http_request.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>

#ifdef KESTROVE_TESTING
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <map>
#include <mutex>

#include "core/state/test_endpoints.h"
#endif

namespace http {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Below the 120 ms within which a cancelled transfer must notice its flag.
constexpr int kPollMilliseconds = 100;
constexpr long kReceiveBuffer = 256 * 1024;

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;
using Url = std::unique_ptr<CURLU, UrlDeleter>;

// One multi handle per thread: its connection cache lets later requests of
// the same thread reuse kept-alive connections. libcurl matches a cached
// connection against a request's proxy, interface and TLS settings itself.
CURLM* thread_multi() {
  // The owner is thread-local, so the cached connections close when their thread ends. multi is
  // null if libcurl cannot create it, which perform_together turns into kNoResponse.
  struct Owner {
    CURLM* multi = curl_multi_init();
    Owner() {
      if (multi) curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 8L);
    }
    ~Owner() {
      if (multi) curl_multi_cleanup(multi);
    }
  };
  thread_local Owner owner;
  return owner.multi;
}

std::string lower(std::string_view text) {
  std::string out(text);
  // The cast matters because std::tolower is undefined for negative char values.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  // Header lines arrive with their line ending, so CR and LF are stripped at the back as well.
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

// `reference` resolved against `base`, as a browser or libcurl would.
std::optional<std::string> resolve(const std::string& base, const std::string& reference) {
  Url url(curl_url());
  if (!url) return std::nullopt;
  // The flag lets unknown schemes parse, so that client_allows is what turns such a target down.
  if (curl_url_set(url.get(), CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  // Setting a relative reference on a handle that already holds a URL resolves it: with the base
  // path /a/b, the reference c gives /a/c.
  if (curl_url_set(url.get(), CURLUPART_URL, reference.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
      CURLUE_OK)
    return std::nullopt;
  char* text = nullptr;
  if (curl_url_get(url.get(), CURLUPART_URL, &text, 0) != CURLUE_OK) return std::nullopt;
  std::string out(text);
  curl_free(text);
  return out;
}

std::string scheme_of(const std::string& url_text) {
  Url url(curl_url());
  // A URL that does not parse gives an empty scheme, which client_allows rejects under either
  // rule.
  if (!url || curl_url_set(url.get(), CURLUPART_URL, url_text.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
                  CURLUE_OK)
    return {};
  char* scheme = nullptr;
  if (curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return {};
  std::string out = lower(scheme);
  curl_free(scheme);
  return out;
}

// The client's own redirect rule. `visited` counts the URLs of the request so far.
Result<void> client_allows(const http_transport::ClientConfig& config, long visited,
                           const std::string& next) {
  // visited starts at 1 for the first URL, so max_redirects of 2 lets redirects pass at visited 1
  // and 2 and fails the third at 3.
  auto scheme = scheme_of(next);
  if (config.redirects == http_transport::Redirects::kDownload) {
    if (scheme != "https") return fail(std::string(http_transport::kRedirectNotHttps));
    if (visited > config.max_redirects) return fail(std::string(http_transport::kTooManyRedirects));
    return {};
  }
  if (scheme != "http" && scheme != "https") return fail(curl_easy_strerror(CURLE_UNSUPPORTED_PROTOCOL));
  if (visited > config.max_redirects) return fail(curl_easy_strerror(CURLE_TOO_MANY_REDIRECTS));
  return {};
}

bool is_followed_redirect(long status) {
  // Other 3xx answers, such as 304, are final responses.
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The state of one request across its redirect hops. libcurl keeps raw pointers to this object and
// its buffers, so it must not move while the easy handle exists. The request and config are
// borrowed and must outlive it.
struct Active {
  Request* request = nullptr;
  const http_transport::ClientConfig* config = nullptr;
  Easy easy;
  Slist headers;
  Slist connect_to;
  std::string ca_file;
  char error_buffer[CURL_ERROR_SIZE] = {};

  std::string url;
  long visited = 1;
  // Headers of the head being received. They reach response only if that head proves to be the
  // final one.
  std::vector<Header> hop_headers;
  bool redirecting = false;
  std::string redirect_to;
  bool head_done = false;
  Response response;

  // start is not reset by a redirect, so the head and total limits span all hops. last_read moves
  // with whatever arrives, last_piece only with the final head and its body.
  Clock::time_point start, last_read, last_piece;
  std::optional<Error> error;  // set by a callback that stopped the transfer
  std::optional<Outcome> outcome;
  CURLM* multi = nullptr;  // set while attached

  void attach(CURLM* to) {
    if (curl_multi_add_handle(to, easy.get()) == CURLM_OK) {
      multi = to;
    } else {
      outcome = std::unexpected(Error{Failure::kNoResponse, "cannot start the request", false});
    }
  }
  void detach() {
    // Clearing multi makes a second call harmless; finish, ended, perform_together and the
    // destructor may each detach.
    if (multi) curl_multi_remove_handle(multi, easy.get());
    multi = nullptr;
  }
  // The handle has to leave the multi before the easy member is cleaned up.
  ~Active() { detach(); }

  void finish(Error failure) {
    detach();
    outcome = std::unexpected(std::move(failure));
  }
};

std::size_t on_header_line(char* data, std::size_t size, std::size_t count, void* user) {
  auto& active = *static_cast<Active*>(user);
  const std::size_t length = size * count;
  std::string_view line(data, length);
  active.last_read = Clock::now();
  if (active.head_done) return length;  // trailers
  if (line.starts_with("HTTP/")) {
    // A new status line starts a new head, so headers from an earlier one are dropped.
    active.hop_headers.clear();
    return length;
  }
  if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(active.easy.get(), CURLINFO_RESPONSE_CODE, &status);
    // An interim 1xx answer is not the end: the real head follows on the same transfer.
    if (status < 200) {
      active.hop_headers.clear();
      return length;
    }
    if (is_followed_redirect(status) && active.request->method != Method::kPost &&
        active.config->redirects != http_transport::Redirects::kNever) {
      for (const auto& header : active.hop_headers) {
        // Only the first Location counts. If it is absent or cannot be resolved, the 3xx answer is
        // treated as the final response.
        if (header.name != "location") continue;
        if (auto next = resolve(active.url, header.value)) {
          active.redirecting = true;
          active.redirect_to = *next;
        }
        break;
      }
      if (active.redirecting) return length;
    }
    active.head_done = true;
    // The piece limit starts counting at the head, so a body that never begins also counts as
    // stalled.
    active.last_piece = active.last_read;
    active.response.status = status;
    active.response.url = active.url;
    active.response.headers = std::move(active.hop_headers);
    curl_off_t declared = -1;
    curl_easy_getinfo(active.easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
    // libcurl reports -1 when no length is declared; a declared 0 is kept as a real length.
    if (declared >= 0) active.response.content_length = static_cast<std::uint64_t>(declared);
    if (active.request->on_head) {
      if (auto accepted = active.request->on_head(active.response); !accepted) {
        // Returning 0 makes libcurl abort the transfer with a write error. The reason is stored
        // here for ended, since a callback must not remove the handle itself.
        active.error = Error{Failure::kRefused, std::move(accepted).error(), true};
        return 0;
      }
    }
    return length;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    active.hop_headers.push_back(
        {lower(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
  }
  return length;
}

std::size_t on_body_piece(char* data, std::size_t size, std::size_t count, void* user) {
  auto& active = *static_cast<Active*>(user);
  const std::size_t length = size * count;
  active.last_read = Clock::now();
  // The body of a redirect answer is read and thrown away; on_body sees only the final response.
  if (active.redirecting || !active.head_done) return length;
  active.last_piece = active.last_read;
  if (active.request->on_body) {
    if (auto accepted = active.request->on_body(std::string_view(data, length)); !accepted) {
      active.error = Error{Failure::kRefused, std::move(accepted).error(), true};
      return 0;
    }
  }
  return length;
}

#ifdef KESTROVE_TESTING
// The system's CAs and the test CA in one store, built once per CA file:
// loading the system bundle for every connection would dominate the tests.
X509_STORE* test_trust_store(const std::string& ca_file) {
  static std::mutex mutex;
  // Kept for the whole process: cached connections may still hold them at exit.
  static auto& stores = *new std::map<std::string, X509_STORE*>();
  // Held while a store is being built, so threads asking for the same CA file share one store.
  std::lock_guard lock(mutex);
  if (auto it = stores.find(ca_file); it != stores.end()) return it->second;
  X509_STORE* store = X509_STORE_new();
  if (!store) return nullptr;
  X509_STORE_set_default_paths(store);
  if (X509_STORE_load_file(store, ca_file.c_str()) != 1) {
    // A failed load is not cached, so the next connection tries again.
    X509_STORE_free(store);
    return nullptr;
  }
  stores.emplace(ca_file, store);
  return store;
}

CURLcode trust_test_ca(CURL*, void* ssl_context, void* user) {
  X509_STORE* store = test_trust_store(*static_cast<const std::string*>(user));
  if (!store) return CURLE_SSL_CACERT_BADFILE;
  // set1 takes a reference of its own, so the store in the map stays valid after the context is
  // freed.
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_context), store);
  return CURLE_OK;
}

void apply_test_endpoints(Active& active) {
  auto endpoints = test_endpoints::current();
  if (!endpoints) return;
  curl_slist* list = nullptr;
  for (const auto& entry : endpoints->connect_to) list = curl_slist_append(list, entry.c_str());
  // libcurl does not copy the list, so Active owns it for as long as the handle may use it.
  active.connect_to.reset(list);
  if (list) curl_easy_setopt(active.easy.get(), CURLOPT_CONNECT_TO, list);
  if (!endpoints->ca_file.empty()) {
    // Copied into Active because trust_test_ca receives a pointer to it during the handshake, when
    // endpoints is already gone.
    active.ca_file = endpoints->ca_file;
    // The store above replaces libcurl's own loading of the system CAs.
    curl_easy_setopt(active.easy.get(), CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(active.easy.get(), CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(active.easy.get(), CURLOPT_SSL_CTX_FUNCTION, trust_test_ca);
    curl_easy_setopt(active.easy.get(), CURLOPT_SSL_CTX_DATA, &active.ca_file);
  }
}
#endif

// Creates and configures the easy handle. The options stay in force for later hops, where ended
// changes only the URL.
Result<void> prepare(Active& active) {
  CURL* easy = curl_easy_init();
  if (!easy) return fail(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
  active.easy.reset(easy);
  const auto& config = *active.config;
  curl_easy_setopt(easy, CURLOPT_PRIVATE, &active);
  curl_easy_setopt(easy, CURLOPT_URL, active.url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // Redirects are left to ended, so that both checks run before the next host is contacted.
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  // Otherwise a proxy's answer to CONNECT would reach on_header_line and pass for the response
  // head.
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceiveBuffer);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, active.error_buffer);
  if (!config.user_agent.empty()) curl_easy_setopt(easy, CURLOPT_USERAGENT, config.user_agent.c_str());
  if (config.connect_timeout > 0ms)
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(config.connect_timeout.count()));
  if (config.http1_only) curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  // An empty string turns proxies off, including those named in environment variables; leaving the
  // option unset would not.
  if (!config.use_system_proxy) curl_easy_setopt(easy, CURLOPT_PROXY, "");
  std::string binding;
  if (!config.interface_name.empty() && !config.local_address.empty())
    binding = "ifhost!" + config.interface_name + "!" + config.local_address;
  else if (!config.interface_name.empty())
    binding = "if!" + config.interface_name;
  else if (!config.local_address.empty())
    binding = "host!" + config.local_address;
  // A refused binding must fail the request, or it would leave through whichever interface the
  // system picks.
  if (!binding.empty() && curl_easy_setopt(easy, CURLOPT_INTERFACE, binding.c_str()) != CURLE_OK)
    return fail(curl_easy_strerror(CURLE_INTERFACE_FAILED));
  if (active.request->method == Method::kHead) curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  if (active.request->method == Method::kPost) {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    // The explicit size lets the body contain zero bytes. libcurl does not copy the data, so the
    // request must stay unchanged until the transfer ends.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(active.request->body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, active.request->body.data());
  }
  curl_slist* headers = nullptr;
  for (const auto& header : active.request->headers) headers = curl_slist_append(headers, header.c_str());
  active.headers.reset(headers);
  if (headers) curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header_line);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &active);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body_piece);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &active);
#ifdef KESTROVE_TESTING
  apply_test_endpoints(active);
#endif
  return {};
}

// A transfer of `active` that libcurl reported as ended with `code`.
void ended(Active& active, CURLcode code) {
  active.detach();
  // Comes first because a refusal in a callback also shows up as a libcurl error, whose generic
  // text would hide the caller's reason.
  if (active.error) return active.finish(*active.error);
  if (code != CURLE_OK) {
    std::string text = active.error_buffer[0] ? active.error_buffer : curl_easy_strerror(code);
    // A failure after the final head means a broken body; before it, there was no response at all.
    return active.finish(
        Error{active.head_done ? Failure::kBroken : Failure::kNoResponse, std::move(text), active.head_done});
  }
  if (active.redirecting) {
    // The client's rule runs before the caller's check, so check_redirect sees only targets that
    // the client already allows.
    if (auto allowed = client_allows(*active.config, active.visited, active.redirect_to); !allowed)
      return active.finish(Error{Failure::kNoResponse, std::move(allowed).error(), false});
    if (active.request->check_redirect) {
      if (auto allowed = active.request->check_redirect(active.redirect_to); !allowed)
        return active.finish(Error{Failure::kRefused, std::move(allowed).error(), false});
    }
    ++active.visited;
    active.url = std::move(active.redirect_to);
    active.redirect_to.clear();
    active.redirecting = false;
    active.hop_headers.clear();
    // Cleared so that a later failure cannot report text left over from this hop.
    active.error_buffer[0] = 0;
    curl_easy_setopt(active.easy.get(), CURLOPT_URL, active.url.c_str());
    return active.attach(active.multi ? active.multi : thread_multi());
  }
  // The transfer ended without an error but no final head arrived, so there is no response to hand
  // out.
  if (!active.head_done)
    return active.finish(Error{Failure::kNoResponse, curl_easy_strerror(CURLE_GOT_NOTHING), false});
  active.outcome = std::move(active.response);
}

// The limit that `active` ran past at `now`, if any.
std::optional<Error> past_limit(const Active& active, Clock::time_point now) {
  const auto& request = *active.request;
  const auto& config = *active.config;
  // Cancelling is tested first and therefore wins over a time limit that has run out as well.
  if (request.cancel && request.cancel->load()) return Error{Failure::kCancelled, "cancelled", active.head_done};
  // Interim and redirect heads do not stop this clock; only the final head sets head_done.
  if (!active.head_done && request.head_limit && now - active.start >= *request.head_limit)
    return Error{Failure::kHeadTimeout, "no response head in time", false};
  if (active.head_done && request.piece_limit && now - active.last_piece >= *request.piece_limit)
    return Error{Failure::kStalled, "no data in time", true};
  std::optional<std::chrono::milliseconds> total = request.total_limit;
  // The shorter limit applies: a total_limit of 5000 ms with a request_timeout of 3000 ms ends at
  // 3000. A request_timeout of 0 means none.
  if (config.request_timeout > 0ms && (!total || config.request_timeout < *total)) total = config.request_timeout;
  if (total && now - active.start >= *total)
    return Error{Failure::kTimedOut, curl_easy_strerror(CURLE_OPERATION_TIMEDOUT), active.head_done};
  // Silence is counted from the start of the request, so a connection that never answers runs into
  // this limit too.
  if (config.read_timeout > 0ms && now - active.last_read >= config.read_timeout)
    return Error{active.head_done ? Failure::kBroken : Failure::kNoResponse,
                 curl_easy_strerror(CURLE_OPERATION_TIMEDOUT), active.head_done};
  return std::nullopt;
}

}  // namespace

// The comparison is exact, so a name with capitals finds nothing. The pointer is into headers and
// is valid only while they are unchanged.
const std::string* Response::header(std::string_view lower_name) const {
  for (const auto& entry : headers)
    if (entry.name == lower_name) return &entry.value;
  return nullptr;
}

Outcome perform(const http_transport::Client& client, Request& request) {
  std::vector<Request> one;
  // The request is moved in and back out, so the caller still has its callbacks and body
  // afterwards.
  one.push_back(std::move(request));
  auto outcomes = perform_together(client, one, [](std::size_t, const Outcome&) { return false; });
  request = std::move(one.front());
  return std::move(outcomes.front());
}

// Outcomes come back in the order of requests. The vector must not be resized by callbacks, since
// each Active points into it.
std::vector<Outcome> perform_together(const http_transport::Client& client,
                                      std::vector<Request>& requests,
                                      const std::function<bool(std::size_t, const Outcome&)>& enough) {
  CURLM* multi = thread_multi();
  std::vector<std::unique_ptr<Active>> actives;
  const auto start = Clock::now();
  for (auto& request : requests) {
    // Allocated separately so that its address holds while the vector grows; libcurl has already
    // been given pointers to it.
    auto active = std::make_unique<Active>();
    active->request = &request;
    active->config = &client.config();
    active->url = request.url;
    active->start = active->last_read = active->last_piece = start;
    if (!multi) {
      active->outcome = std::unexpected(Error{Failure::kNoResponse, "cannot start the request", false});
    } else if (auto prepared = prepare(*active); !prepared) {
      active->outcome = std::unexpected(Error{Failure::kNoResponse, prepared.error(), false});
    } else {
      active->attach(multi);
    }
    actives.push_back(std::move(active));
  }

  std::vector<bool> reported(actives.size(), false);
  bool stop = false;
  auto report_finished = [&] {
    // Reports each outcome once, in index order. After enough answers true, outcomes not yet
    // reported are still returned but no longer shown to it.
    for (std::size_t i = 0; i < actives.size() && !stop; ++i) {
      if (reported[i] || !actives[i]->outcome) continue;
      reported[i] = true;
      if (enough(i, *actives[i]->outcome)) stop = true;
    }
  };

  // Requests that failed during setup are reported before any transfer runs.
  report_finished();
  while (!stop) {
    auto now = Clock::now();
    // Limits are checked before libcurl works, so a request cancelled beforehand ends without
    // touching the network.
    for (auto& active : actives)
      if (!active->outcome)
        if (auto limit = past_limit(*active, now)) active->finish(std::move(*limit));
    report_finished();
    // This also covers an empty request list and a missing multi handle, so the calls below get a
    // valid one.
    if (stop || std::all_of(actives.begin(), actives.end(), [](const auto& a) { return a->outcome.has_value(); }))
      break;

    int running = 0;
    curl_multi_perform(multi, &running);
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      char* owner_pointer = nullptr;
      curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &owner_pointer);
      auto* owner = reinterpret_cast<Active*>(owner_pointer);
      // Read before ended runs, because removing the handle from the multi invalidates the
      // message.
      CURLcode code = message->data.result;
      if (owner && !owner->outcome) ended(*owner, code);
    }
    report_finished();
    if (stop || std::all_of(actives.begin(), actives.end(), [](const auto& a) { return a->outcome.has_value(); }))
      break;
    curl_multi_poll(multi, nullptr, 0, kPollMilliseconds, nullptr);
  }

  std::vector<Outcome> outcomes;
  outcomes.reserve(actives.size());
  for (auto& active : actives) {
    // Handles of dropped requests leave the multi here, since the thread will use it again for
    // later calls.
    active->detach();
    if (active->outcome)
      outcomes.push_back(std::move(*active->outcome));
    else
      outcomes.push_back(std::unexpected(Error{Failure::kCancelled, "dropped", active->head_done}));
  }
  return outcomes;
}

}  // namespace http

/*
 * Runs one HTTP GET through libcurl's multi interface and hands the response out in pieces. The
 * transfer has no thread of its own: it moves only while head() or next() is inside pump(), which
 * drives libcurl, and libcurl in turn calls on_header and on_data on the same thread. Those
 * callbacks record the head and collect body bytes in pending_, and next() empties that buffer.
 * curl_opener wraps construction, and a handle that cannot be created shows up later as
 * Wait::failed.
 */
#include "core/game/java_transfer.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>

namespace java_runtime {

namespace {

// Constructors may first run on several threads at once; call_once lets one of them initialise
// libcurl while the others wait for it.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

class CurlBody final : public HttpBody {
 public:
  CurlBody(const HttpClientSettings& settings, const std::string& url,
           std::chrono::milliseconds limit, CancelFlag cancel)
      : cancel_(std::move(cancel)) {
    global_init();
    easy_ = curl_easy_init();
    multi_ = curl_multi_init();
    if (!easy_ || !multi_) {
      broken_ = true;
      return;
    }
    curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy_, CURLOPT_MAXREDIRS,
                     settings.max_redirects > 0 ? settings.max_redirects : 10L);
    // Caps the whole transfer, counting the time between calls to head() and next(); the limits
    // passed to those bound single waits.
    curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
    if (settings.connect_timeout_seconds > 0)
      curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT, settings.connect_timeout_seconds);
    if (!settings.user_agent.empty())
      curl_easy_setopt(easy_, CURLOPT_USERAGENT, settings.user_agent.c_str());
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &CurlBody::on_data);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &CurlBody::on_header);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
    curl_multi_add_handle(multi_, easy_);
  }

  ~CurlBody() override {
    // libcurl wants the easy handle taken out of the multi handle before either is freed; the
    // checks cover a constructor that got only one of them.
    if (multi_ && easy_) curl_multi_remove_handle(multi_, easy_);
    if (easy_) curl_easy_cleanup(easy_);
    if (multi_) curl_multi_cleanup(multi_);
  }

  Wait head(std::chrono::milliseconds limit) override {
    return pump(limit, [this] { return head_done_; });
  }

  long status() const override { return status_; }

  std::optional<std::uint64_t> content_length() const override {
    curl_off_t length = -1;
    if (curl_easy_getinfo(easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK ||
        length < 0)
      return std::nullopt;
    return static_cast<std::uint64_t>(length);
  }

  // Bytes already collected win over whatever pump() reports: if a chunk arrives in the same step
  // that ends or breaks the transfer, this call returns ready and a following one reports the end
  // or the error. `chunk` stays empty on every other result.
  Wait next(std::string& chunk, std::chrono::milliseconds limit) override {
    chunk.clear();
    Wait waited = pump(limit, [this] { return !pending_.empty(); });
    if (!pending_.empty()) {
      chunk.swap(pending_);
      return Wait::ready;
    }
    return waited;
  }

 private:
  template <class Ready>
  Wait pump(std::chrono::milliseconds limit, Ready ready) {
    if (broken_) return Wait::failed;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      if (ready()) return Wait::ready;
      // A clean end also marks the head as done, so a later head() returns ready even if this one
      // returned finished.
      if (done_) return result_ == CURLE_OK ? (head_done_ = true, Wait::finished) : Wait::failed;
      if (cancel_ && cancel_->load()) return Wait::cancelled;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Wait::timed_out;
      int running = 0;
      if (curl_multi_perform(multi_, &running) != CURLM_OK) return Wait::failed;
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
        if (message->msg == CURLMSG_DONE) {
          done_ = true;
          result_ = message->data.result;
          curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status_);
        }
      }
      if (ready() || done_) continue;
      // Sleeps until the socket has activity, the deadline comes or it is time to look at the
      // cancel flag: with 250 ms left it waits at most 100, with 30 left at most 30.
      int wait_ms = static_cast<int>(std::min<long long>(left.count(), kCancelPoll.count()));
      curl_multi_poll(multi_, nullptr, 0, wait_ms, nullptr);
    }
  }

  static size_t on_data(char* data, size_t size, size_t count, void* self_pointer) {
    auto* self = static_cast<CurlBody*>(self_pointer);
    self->head_done_ = true;
    self->pending_.append(data, size * count);
    // Any other number would make libcurl abort the transfer.
    return size * count;
  }

  static size_t on_header(char* data, size_t size, size_t count, void* self_pointer) {
    auto* self = static_cast<CurlBody*>(self_pointer);
    std::string_view line(data, size * count);
    // libcurl passes header lines one at a time, and the blank line is the end of one response's
    // head.
    if (line == "\r\n" || line == "\n") {
      long code = 0;
      curl_easy_getinfo(self->easy_, CURLINFO_RESPONSE_CODE, &code);
      char* location = nullptr;
      curl_easy_getinfo(self->easy_, CURLINFO_REDIRECT_URL, &location);
      // A redirect's head is not the final one, nor is an interim 1xx.
      bool interim = code >= 100 && code < 200;
      bool redirect = code >= 300 && code < 400 && location != nullptr;
      if (!interim && !redirect) {
        self->status_ = code;
        self->head_done_ = true;
      }
    }
    return size * count;
  }

  CancelFlag cancel_;
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  bool broken_ = false;
  bool head_done_ = false;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
  long status_ = 0;
  std::string pending_;
};

}  // namespace

HttpOpener curl_opener(const HttpClientSettings& settings) {
  return [settings](const std::string& url, std::chrono::milliseconds limit,
                    const CancelFlag& cancel) {
    return std::unique_ptr<HttpBody>(std::make_unique<CurlBody>(settings, url, limit, cancel));
  };
}

}  // namespace java_runtime

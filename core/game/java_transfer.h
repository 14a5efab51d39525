#pragma once
// The streaming HTTP GET that Java metadata and runtime downloads read
// through: a response head, then the body piece by piece, each wait bounded
// and broken off when the task's cancel flag is set.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/state/app_state.h"

namespace java_runtime {

enum class Wait { ready, finished, timed_out, failed, cancelled };

class HttpBody {
 public:
  virtual ~HttpBody() = default;
  // Waits at most `limit` for the final response head.
  virtual Wait head(std::chrono::milliseconds limit) = 0;
  virtual long status() const = 0;
  // The body length the response announces, when it announces one.
  virtual std::optional<std::uint64_t> content_length() const = 0;
  // Waits at most `limit` for more of the body; `finished` at its end.
  virtual Wait next(std::string& chunk, std::chrono::milliseconds limit) = 0;
};

// Starts one GET of `url` limited to `request_limit` in all.
using HttpOpener = std::function<std::unique_ptr<HttpBody>(
    const std::string& url, std::chrono::milliseconds request_limit, const CancelFlag& cancel)>;

// How often a wait looks at the cancel flag.
inline constexpr std::chrono::milliseconds kCancelPoll{100};

// GETs through libcurl with the shared client's settings. Redirects are
// followed to HTTPS addresses only.
HttpOpener curl_opener(const HttpClientSettings& settings);

}  // namespace java_runtime

/*
 * Fetches an update package and checks its signature before handing the bytes back.
 * download_verified lists the connection clients, download_payload tries them in order through
 * attempt, and the first whole body goes to verify on the blocking pool. The cancel flag is shared
 * with the caller: it is read between steps and also handed to the request, so that it can end a
 * running transfer. Failures travel upwards as sentences ready for display, and progress is
 * emitted along the way.
 */
#include "core/services/update_download.h"

#include <chrono>
#include <exception>

#include "core/base/json.h"
#include "core/base/runtime.h"
#include "core/net/http_messages.h"
#include "core/net/http_request.h"
#include "core/services/update/cached_update.h"
#include "core/services/update/minisign.h"
#include "core/services/update/package_install.h"
#include "core/services/update_runtime.h"
#include "core/state/app.h"

namespace services {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr auto kAttemptLimit = 900s;
// Measured from the last event shown, starting at the response head. With pieces arriving 50, 130
// and 200 ms after the head, only the one at 130 emits; the next event is due from 250 on.
constexpr auto kProgressPace = 120ms;

std::string cancelled_text() {
  return std::string(kDownloadCancelled);
}

// A null total tells the pages that the length is unknown, which a 0 would not.
json::value optional_number(std::optional<std::uint64_t> value) {
  return value ? json::value(*value) : json::value(nullptr);
}

// One attempt through `client`: the body, or the attempt's sentence.
asio::awaitable<Result<std::string>> attempt(const UpdateObject& update, const state::App& app,
                                             const std::shared_ptr<std::atomic<bool>>& cancel,
                                             bool silent, net::Client client) {
  // Shared by both callbacks and the code after the await. It lives on the heap because the
  // request, callbacks included, is moved into net::perform.
  struct Body {
    std::string bytes;
    std::optional<std::uint64_t> stated;
    std::chrono::steady_clock::time_point shown;
  };
  auto body = std::make_shared<Body>();
  net::Request request;
  request.url = update.url;
  request.total_limit = kAttemptLimit;
  // A raw pointer, so the flag must outlive the request. download_payload keeps its shared_ptr in
  // its own frame while it awaits this attempt.
  request.cancel = cancel.get();
  request.on_head = [body](const net::Response& head) -> Result<void> {
    // The cap makes the status fit 16 bits: 70000 becomes 65535 instead of wrapping to 4464.
    if (head.status >= 400)
      return fail(
          net::http(static_cast<std::uint16_t>(std::min(head.status, 65535L)), kDownloadAction));
    // Refused on the header alone, before any body is taken. This must come before the reserve
    // below, which would otherwise allocate whatever length the server states.
    if (head.content_length && *head.content_length > update::kMaxPackageBytes)
      return fail(std::string(kAnnouncedTooLarge));
    body->stated = head.content_length;
    if (body->stated) body->bytes.reserve(*body->stated);
    body->shown = std::chrono::steady_clock::now();
    return {};
  };
  request.on_body = [body, &app, silent](std::string_view piece) -> Result<net::Flow> {
    // Counts the bytes that really arrive, since a chunked body states no length. Checking before
    // the append keeps the buffer within the limit; a body of exactly the limit passes.
    if (body->bytes.size() + piece.size() > update::kMaxPackageBytes)
      return fail(std::string(kBodyTooLarge));
    body->bytes.append(piece);
    if (const auto now = std::chrono::steady_clock::now(); now - body->shown >= kProgressPace) {
      progress(app, silent, update::kDownloading, body->bytes.size(), body->stated);
      body->shown = now;
    }
    return net::Flow::kTaken;
  };
  const net::Outcome outcome = co_await net::perform(std::move(client), std::move(request));
  if (!outcome) {
    const net::Error& error = outcome.error();
    // A refusal carries the sentence that on_head or on_body returned, so it is passed on
    // unchanged.
    switch (error.kind) {
      case net::Failure::kRefused:
        co_return fail(error.text);
      case net::Failure::kCancelled:
        co_return fail(cancelled_text());
      case net::Failure::kBroken:
        // A body that stopped short of its stated length ends as incomplete.
        if (body->stated && body->bytes.size() < *body->stated)
          co_return fail(std::string(kPackageIncomplete));
        co_return fail(std::string(kDownloadBroken));
      default:
        co_return fail(std::string(kDownloadFailed));
    }
  }
  // A transfer can end without an error and still be unusable. With no stated length, any body
  // that is not empty passes here, and the signature has to catch a short one.
  if (body->bytes.empty() || (body->stated && body->bytes.size() != *body->stated))
    co_return fail(std::string(kPackageIncomplete));
  co_return std::move(body->bytes);
}

}  // namespace

// Only `left_at` and `other` make use of the error's text.
std::string update_error(const UpdaterError& error) {
  switch (error.kind) {
    case UpdaterError::Kind::signature:
      return std::string(update::kSignatureRefused);
    case UpdaterError::Kind::package:
      return "更新包格式不适用于当前系统，请联系发行方。";
    case UpdaterError::Kind::lacks_programs:
      return std::string(update::kPackageLacksPrograms);
    case UpdaterError::Kind::left_at:
      return "更新未完成，旧版已保留在 " + error.text + "。请从该位置恢复应用。";
    case UpdaterError::Kind::permission_denied:
      return "安装未获授权。请允许系统授权弹窗后重试；当前版本仍可使用。";
    case UpdaterError::Kind::other:
      break;
  }
  return "安装更新未完成，请重试。详情：" + error.text;
}

// The release's version takes part in the check, so intact bytes signed for 0.6.24 are refused
// when offered as 0.7.0.
std::expected<void, UpdaterError> verify(const UpdateObject& update, std::string_view bytes) {
  if (!update::verify_package(update.public_key, update.signature, bytes, update.version))
    return std::unexpected(UpdaterError{UpdaterError::Kind::signature, {}});
  return {};
}

// The status is changed and copied under its lock, then emitted after the lock is released. If the
// lock cannot be had, the state event is skipped but the progress event still goes out.
void progress(const state::App& app, bool silent, std::string_view phase, std::uint64_t received,
              std::optional<std::uint64_t> total) {
  if (silent) {
    if (const UpdateRuntime* runtime = app.update_runtime()) {
      std::optional<update::PreparedUpdateStatus> copy;
      if (auto status = runtime->status.lock()) {
        (*status)->phase = std::string(phase);
        (*status)->received = received;
        (*status)->total = total;
        (*status)->silent_update = true;
        copy = **status;
      }
      if (copy) app.emit(state::AppEvent::software_update_state, update::to_json(*copy));
    }
  }
  app.emit(state::AppEvent::software_update_progress,
           json::object{{"phase", phase},
                        {"received", received},
                        {"total", optional_number(total)},
                        {"silent_update", silent}});
}

asio::awaitable<Result<std::string>> download_payload(const UpdateObject& update,
                                                      const state::App& app,
                                                      std::shared_ptr<std::atomic<bool>> cancel,
                                                      bool silent, Methods methods) {
  std::vector<std::string> log;
  for (auto& [name, client] : methods) {
    if (cancel->load()) co_return fail(cancelled_text());
    progress(app, silent, update::kDownloading, 0, std::nullopt);
    auto body = co_await attempt(update, app, cancel, silent, std::move(client));
    if (body) co_return std::move(*body);
    // Looked at again after a failed attempt, so that a cancel is reported as a cancel, not logged
    // as a failed method followed by a try of the next one.
    if (cancel->load()) co_return fail(cancelled_text());
    log.push_back(name + "：" + body.error());
  }
  std::string joined;
  // Two failures read as "A：x；B：y", in the order the methods were tried.
  for (const auto& entry : log) joined += (joined.empty() ? "" : "；") + entry;
  co_return fail("更新包下载未完成，已尝试 " + std::to_string(log.size()) + " 种连接方式。" +
                 joined);
}

asio::awaitable<Result<Verified>> download_verified(UpdateObject update, const state::App& app,
                                                    std::shared_ptr<std::atomic<bool>> cancel,
                                                    bool silent) {
  if (cancel->load()) co_return fail(cancelled_text());
  progress(app, silent, update::kDownloading, 0, std::nullopt);
  auto compatible = net::compatible_client();
  if (!compatible) co_return fail(std::move(compatible).error());
  Methods methods{{std::string(update::kCompatibleLabel), *compatible}};
  for (auto& alternate : net::alternate_clients()) methods.push_back(std::move(alternate));

  auto bytes = co_await download_payload(update, app, cancel, silent, std::move(methods));
  if (!bytes) co_return fail(std::move(bytes).error());
  if (cancel->load()) co_return fail(cancelled_text());
  progress(app, silent, update::kVerifying, bytes->size(), bytes->size());

  // The bytes go to the pool and come back, never copied.
  auto check = [update, package = std::move(*bytes)]() mutable {
    // verify only views the package, so it has to finish before the string is moved into the pair.
    auto verified = verify(update, package);
    return std::pair{std::move(verified), std::move(package)};
  };
  std::optional<std::pair<std::expected<void, UpdaterError>, std::string>> checked;
  try {
    checked = co_await base::blocking(std::move(check));
  } catch (const std::exception&) {
    co_return fail(std::string(kVerifyInterrupted));
  }
  if (!checked->first) co_return fail(update_error(checked->first.error()));
  // Catches a cancel that came while the signature was being checked.
  if (cancel->load()) co_return fail(cancelled_text());
  co_return Verified{std::move(update), std::move(checked->second)};
}

}  // namespace services

/*
 * Fetches metadata and files by trying candidate URLs one after another until one succeeds. Both
 * entry points take their candidates from the mirror table, let healthy_order arrange them, and
 * report each failed source back, which affects the order of later calls. get_json makes one
 * attempt per candidate; download may add a second one through the compatible client. The errors
 * are gathered and returned only when no candidate is left.
 */
#include "core/net/downloads.h"

#include <vector>

#include "core/base/json.h"
#include "core/base/runtime.h"
#include "core/base/strict_json.h"
#include "core/net/allow_list.h"
#include "core/net/http_messages.h"
#include "core/net/mirrors.h"
#include "core/net/source_health.h"
#include "core/net/transfer_run.h"
#include "core/net/transfer_timing.h"

namespace net {
namespace {

const net::Wording kMetadataWording{.cancelled = kMetadataUnreachable,
                                    .no_response = kMetadataUnreachable,
                                    .head_timeout = kMetadataUnreachable,
                                    .stalled = kMetadataInterrupted,
                                    .broken = kMetadataInterrupted};

// One metadata fetch from one candidate: the body in capped memory, parsed
// on the blocking pool.
boost::asio::awaitable<Result<json::value>> get_json_once(net::Client client, std::string url) {
  // Refuses the URL before any request is made. The same rule goes along with the source and into
  // final_url.
  KS_CO_TRY(download_url(url));
  net::Source source{std::move(client), {}, download_url};
  source.request.url = std::move(url);
  source.request.total_limit = timing().metadata_attempt;
  net::HeadRule status([](const net::Response& response) -> Result<void> {
    if (response.status >= 400)
      return fail(net::http(static_cast<std::uint16_t>(response.status), kMetadataContext));
    return {};
  });
  net::FinalUrl final_url(download_url);
  // The list holds plain pointers to locals of this coroutine, which stay alive because run is
  // awaited here.
  std::vector<net::Check*> checks{&status, &final_url};
  net::MemorySink body(kMaxMetadataBytes, kMetadataTooLarge);
  auto landed = co_await net::run(std::move(source), body, std::move(checks));
  if (!landed) co_return fail(net::worded(landed.error(), kMetadataWording));
  // The text is moved into the task, so the blocking pool works on its own copy of nothing shared
  // with this frame.
  auto parse = [text = std::move(body.body())] { return parse_document(text); };
  std::optional<json::value> document = co_await base::blocking(std::move(parse));
  if (!document) co_return fail(std::string(kMetadataNotJson));
  co_return std::move(*document);
}

// The kind of failure is read from the message text. These phrases must match the wording of the
// transfer errors, or the second attempt silently stops happening.
bool worth_compatible_retry(std::string_view message) {
  for (std::string_view network_kind : {"连接失败", "下载中断", "长时间没有数据", "响应过慢"})
    if (message.find(network_kind) != std::string_view::npos) return true;
  return false;
}

}  // namespace

std::optional<json::value> parse_document(std::string_view text) {
  auto value = base::parse_tolerant(text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

boost::asio::awaitable<Result<json::value>> get_json(net::Client client, std::string url) {
  auto candidates = healthy_order(metadata_candidates(url));
  std::string lines;
  for (const auto& candidate : candidates) {
    Result<json::value> fetched = co_await get_json_once(client, candidate);
    if (fetched) co_return fetched;
    // Recorded even if a later candidate succeeds; the collected lines are dropped in that case.
    source_failed(candidate, fetched.error());
    if (!lines.empty()) lines += "\n";
    lines += fetched.error() + "；来源：" + candidate;
  }
  co_return fail(std::move(lines));
}

boost::asio::awaitable<Result<void>> download(net::Client client, std::string url,
                                              std::filesystem::path target,
                                              std::optional<std::string> sha1,
                                              base::CancelFlag cancel, OnBytes on_bytes,
                                              std::uint64_t size_hint,
                                              std::shared_ptr<TransferShare> share) {
  // Whether a SHA-1 is known decides if mirrors are candidates at all.
  auto candidates = healthy_order(file_candidates(url, sha1.has_value()));
  const std::size_t n = candidates.size();
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < n; ++i) {
    const auto& candidate = candidates[i];
    Result<void> first =
        co_await download_once(client, candidate, target, sha1, cancel, on_bytes, size_hint, share);
    if (first) co_return first;
    std::string message = first.error();
    // The retry goes to the same candidate with another client, and only for network failures. An
    // HTTP refusal would not change with the client, and a cancelled download must not start
    // again.
    if (!(cancel && cancel->load()) && worth_compatible_retry(message)) {
      auto compatible = net::compatible_client();
      if (!compatible) {
        // No second attempt took place, so the reason for that replaces the first message.
        message = compatible.error();
      } else {
        Result<void> second = co_await download_once(*compatible, candidate, target, sha1, cancel,
                                                     on_bytes, size_hint, share);
        if (second) co_return second;
        message += std::string(kRetriedWithCompatible) + second.error();
      }
    }
    // Checked after both attempts, so a cancel during either one ends the loop before the source
    // is marked as failed or the next one is tried.
    if (cancel && cancel->load()) co_return fail(std::move(message));
    // One report per candidate, even when both clients failed; the message then holds both errors.
    source_failed(candidate, message);
    // Counts from one for the reader: with three candidates, the failure at i = 1 is reported as
    // 2/3.
    lines.push_back("来源 " + std::to_string(i + 1) + "/" + std::to_string(n) + " 未完成：" +
                    message + "；地址：" + candidate);
  }
  std::string summary = "已尝试全部 " + std::to_string(n) + " 个下载来源，均未完成。";
  for (const auto& line : lines) summary += "\n" + line;
  summary += "\n";
  summary += kClosingSentence;
  co_return fail(std::move(summary));
}

}  // namespace net

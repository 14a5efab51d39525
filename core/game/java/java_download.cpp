/*
 * Gets a Java runtime package in two steps. fetch_official_package asks the metadata service for
 * one major version, system and architecture and turns the answer into a JavaPackage;
 * fetch_package then downloads that package to a target file, trying its sources in turn. Both
 * send their requests through net::run with a sink for the body and a list of checks, and turn
 * transfer errors into user sentences through a wording table. The cancel flag goes into each
 * request, and the download loop also reads it between attempts.
 */
#include "core/game/java/java_download.h"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>

#include "core/base/ascii.h"
#include "core/base/json.h"
#include "core/base/paths.h"
#include "core/base/runtime.h"
#include "core/base/strict_json.h"
#include "core/base/uuid.h"
#include "core/game/java/runtime_archive.h"
#include "core/jobs/job.h"
#include "core/net/http_messages.h"
#include "core/net/service_addresses.h"
#include "core/net/transfer.h"
#include "core/net/transfer_run.h"

namespace fs = std::filesystem;

namespace game::java {

namespace {

namespace asio = boost::asio;

// How often a pause looks at the cancel flag.

bool cancelled(const base::CancelFlag& cancel) {
  // A null flag means that the work cannot be cancelled.
  return cancel && cancel->load();
}

bool success(long status) {
  return status >= 200 && status <= 299;
}

// Failures before an answer share one sentence and failures during the body share another, as the
// user can do nothing different about them.
const net::Wording kMetadataWording{.cancelled = kInstallCancelled,
                                    .no_response = kMetadataUnreachable,
                                    .head_timeout = kMetadataUnreachable,
                                    .stalled = kMetadataBroken,
                                    .broken = kMetadataBroken};

// Kept more distinct than the metadata wording, because these sentences end up in the per-source
// list that fetch_package reports.
const net::Wording kDownloadWording{.cancelled = kDownloadCancelled,
                                    .no_response = kSourceUnreachable,
                                    .head_timeout = kSourceNoHead,
                                    .stalled = kSourceStalled,
                                    .broken = kTransferBroken};

}  // namespace

// Starts from the shared client's configuration, so its other settings carry over. The client-wide
// timeout is set to zero since the requests below carry limits of their own, and a redirect limit
// of zero or less becomes 10.
Result<net::Client> java_client(const net::HttpClientSettings& settings) {
  KS_TRY_ASSIGN(auto shared, net::state_client(settings));
  net::ClientConfig config = shared.config();
  config.request_timeout = std::chrono::milliseconds(0);
  config.redirects = net::Redirects::kDownload;
  if (config.max_redirects <= 0) config.max_redirects = 10;
  return net::Builder(std::move(config)).build();
}

asio::awaitable<Result<JavaPackage>> fetch_official_package(net::Client client, std::uint64_t major,
                                                            std::string os, std::string arch,
                                                            base::CancelFlag cancel,
                                                            TransferTimings timings) {
  net::Source source{std::move(client), {}, {}};
  // For major 21, "mac" and "aarch64" the path is
  // /v3/assets/latest/21/hotspot?architecture=aarch64&image_type=jre&os=mac&vendor=eclipse. Both
  // words are inserted unescaped, so callers must pass plain query values.
  source.request.url = std::string(net::kJavaMetadataService) + "/v3/assets/latest/" +
                       std::to_string(major) + "/hotspot?architecture=" + arch +
                       "&image_type=jre&os=" + os + "&vendor=eclipse";
  source.request.total_limit = timings.metadata_request;
  // A raw pointer: the by-value `cancel` parameter keeps the flag alive for as long as this
  // coroutine runs.
  source.request.cancel = cancel.get();
  net::HeadRule offered([](const net::Response& response) -> Result<void> {
    if (!success(response.status)) return fail(std::string(kMetadataNotOffered));
    return {};
  });
  net::SizeCap declared(kMaxMetadataBytes, kMetadataTooLarge, kMetadataTooLarge);
  // The list holds pointers to the local checks, so these must live until net::run has finished.
  std::vector<net::Check*> checks{&offered, &declared};
  net::MemorySink body(kMaxMetadataBytes, kMetadataTooLarge);
  auto landed = co_await net::run(std::move(source), body, std::move(checks));
  if (!landed) co_return fail(net::worded(landed.error(), kMetadataWording));
  const std::string& text = body.body();

  auto parsed = base::parse_tolerant(text);
  if (!parsed) co_return fail(std::string(kMetadataInvalid));
  // Stays null unless the first answer holds an object at binary.package; later answers are not
  // looked at. The pointer leads into `parsed`, which has to outlive it.
  const json::value* package = nullptr;
  if (const json::array* answers = parsed->if_array(); answers && !answers->empty())
    if (const json::value* binary = json::member(answers->front(), "binary"))
      if (const json::value* found = json::member(*binary, "package"); found && found->is_object())
        package = found;
  // With a null package each text look-up comes back empty, so the link check just below returns.
  // That is why the size look-up further down can dereference `package` without a test.
  auto text_member = [&](std::string_view key) -> std::optional<std::string_view> {
    return package ? json::text_member(*package, key) : std::nullopt;
  };
  auto link = text_member("link");
  if (!link) co_return fail(std::string(kMetadataNoLink));
  auto checksum = text_member("checksum");
  if (!checksum) co_return fail(std::string(kMetadataNoChecksum));
  auto size = json::uint_member(*package, "size");
  if (!size) co_return fail(std::string(kMetadataNoSize));
  auto name = text_member("name");
  if (!name) co_return fail(std::string(kMetadataNoName));

  // os and arch can be moved now because the address was built from them earlier. The link and
  // name are copied out, as the views point into the parsed document.
  JavaPackage result{major,     std::move(os),      std::move(arch),
                     "temurin", std::string(*link), base::lower(*checksum),
                     *size,     std::string(*name)};
  // Checked before returning, so a well-formed answer with unacceptable values ends as an error
  // here and not in the download.
  KS_CO_TRY(package_valid(result));
  co_return result;
}

namespace {

// One attempt at one source: the archive into a fresh file beside the
// download file, checked for length and SHA-256 while it streams, and
// renamed onto the download file once it passed. The error is the attempt's own sentence.
asio::awaitable<Result<void>> attempt(const net::Client& client, const JavaPackage& package,
                                      const std::string& url, const fs::path& target,
                                      const base::CancelFlag& cancel,
                                      const TransferTimings& timings) {
  // The client is copied, not moved, because the caller needs it again for the next attempt.
  net::Source source{client, {}, {}};
  source.request.url = url;
  // Separate limits for the head, for each piece and for the whole request, so a stalled source is
  // given up without waiting out the total.
  source.request.head_limit = timings.head;
  source.request.piece_limit = timings.stall;
  source.request.total_limit = timings.download_request;
  source.request.cancel = cancel.get();
  net::HeadRule status([](const net::Response& response) -> Result<void> {
    if (!success(response.status))
      return fail(net::http(static_cast<std::uint16_t>(response.status), "下载 Java"));
    return {};
  });
  net::SizeCap cap(kMaxPackageBytes, std::nullopt, kDownloadTooLarge);
  net::ExactLength length(package.size, kLengthMismatch, kDownloadTooLarge, kDigestMismatch);
  // Lowered again because fetch_package accepts a package from any caller, not just one built
  // above.
  net::DigestIs digest(base::lower(package.sha256), kDigestMismatch);
  std::vector<net::Check*> checks{&status, &length, &cap, &digest};
  // The random name keeps attempts from writing into each other's part file.
  net::FileSink sink(net::beside(target, "part-" + base::new_uuid_v4()), net::Digest::kSha256,
                     target);
  auto landed = co_await net::run(std::move(source), sink, std::move(checks));
  if (!landed) co_return fail(net::worded(landed.error(), kDownloadWording));
  co_return Result<void>{};
}

// A missing file is no error, and a failed removal is ignored so that it cannot replace the
// attempt's own error.
Result<void> remove_file(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
  return {};
}

}  // namespace

// Each source gets two rounds, with a pause between them but none before the next source: two
// failing sources mean four attempts and two pauses. On failure after an attempt, the target is
// removed, so a caller should not expect an older file there to survive.
asio::awaitable<Result<void>> fetch_package(net::Client client, JavaPackage package,
                                            fs::path target, base::CancelFlag cancel,
                                            TransferTimings timings) {
  KS_CO_TRY(package_valid(package));
  std::string attempts;
  auto drop_target = [&target] { return remove_file(target); };
  for (const auto& source : download_sources(package)) {
    for (int round = 0; round < 2; ++round) {
      // Catches a cancellation that arrived before the first attempt or since the last check.
      if (cancelled(cancel)) {
        co_await base::blocking(drop_target);
        co_return fail(std::string(kDownloadCancelled));
      }
      Result<void> result = co_await attempt(client, package, source.url, target, cancel, timings);
      if (result) {
        // Notes where the archive came from, beside it. The outcome of this write is dropped on
        // purpose: the archive is already in place, so the download still counts as a success.
        json::value record = {{"arch", package.arch},
                              {"major", package.major},
                              {"source", source.label},
                              {"verified", true}};
        auto write = [file = target.parent_path() / "last-source.json",
                      text = json::compact(record)] { return base::atomic_write(file, text); };
        (void)co_await base::blocking(std::move(write));
        co_return Result<void>{};
      }
      co_await base::blocking(drop_target);
      // Collects every failure in order, as in "A：e1；A：e2；B：e3", for the final message.
      if (!attempts.empty()) attempts += "；";
      attempts += source.label + "：" + result.error();
      // A cancelled transfer also arrives here as a failed attempt, and this turns it into the
      // cancel sentence instead of a retry.
      if (cancelled(cancel)) co_return fail(std::string(kDownloadCancelled));
      if (round == 0 && !co_await jobs::pause_unless_cancelled(timings.retry_pause, cancel)) {
        co_await base::blocking(drop_target);
        co_return fail(std::string(kDownloadCancelled));
      }
    }
  }
  co_return fail(std::string(kAllSourcesFailed) + attempts);
}

}  // namespace game::java

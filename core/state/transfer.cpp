/*
 * Downloads one file to a target path, leaving a file that is already in place alone.
 * download_once() checks the address, the existing file and the parent directory in that order,
 * then tries the segmented route for client jars with a known digest and otherwise falls back to a
 * single stream. The stream fills a temporary file beside the target and renames it only after
 * size, speed and digest checks have passed. File work and the blocking request run on the
 * blocking pool, while the coroutines only wait for them.
 */
#include "core/state/transfer.h"

#include <system_error>

#include "core/state/allow_list.h"
#include "core/state/digesting_writer.h"
#include "core/state/file_hash.h"
#include "core/state/http_messages.h"
#include "core/state/http_request.h"
#include "core/state/mirrors.h"
#include "core/state/paths.h"
#include "core/state/runtime.h"
#include "core/state/segmented_transfer.h"
#include "core/state/transfer_files.h"
#include "core/state/transfer_timing.h"
#include "core/state/uuid.h"

namespace network {
namespace fs = std::filesystem;
namespace {

// Matches by layout alone: a path such as versions/1.20/1.20.jar, with exactly one directory
// between "versions" and the jar.
bool is_client_jar(const fs::path& target) {
  return target.extension() == ".jar" &&
         target.parent_path().parent_path().filename() == "versions";
}

// Existing target: Ok(true) when it may stay as it is.
Result<bool> already_in_place(const fs::path& target, const std::optional<std::string>& sha1) {
  std::error_code error;
  if (!fs::is_regular_file(target, error)) return false;
  // Without a digest there is nothing to compare, so any regular file at the target counts as
  // done.
  if (!sha1) return true;
  KS_TRY_ASSIGN(auto hash, file_hash(target));
  return hash == *sha1;
}

// A bare file name such as "a.jar" has an empty parent and is refused; directories that already
// exist are no error.
Result<void> prepare_parent(const fs::path& target) {
  auto parent = target.parent_path();
  if (parent.empty()) return fail(std::string(kBadTargetPath));
  std::error_code error;
  fs::create_directories(parent, error);
  if (error) return fail(model::fs_error_text(error));
  return {};
}

std::string message_for(const http::Error& error) {
  switch (error.kind) {
    case http::Failure::kRefused:
      return error.text;
    case http::Failure::kCancelled:
      return std::string(kDownloadCancelled);
    case http::Failure::kHeadTimeout:
      return std::string(kSlowResponse);
    case http::Failure::kNoResponse:
      return std::string(kConnectionFailed);
    case http::Failure::kStalled:
      return std::string(kNoData);
    case http::Failure::kBroken:
      return std::string(kInterrupted);
    case http::Failure::kTimedOut:
      // A timeout counts as an interruption once the response head has arrived, and as a failed
      // connection before that.
      return std::string(error.after_head ? kInterrupted : kConnectionFailed);
  }
  return std::string(kConnectionFailed);
}

// The single stream, on the blocking pool: GET into a fresh temporary file,
// hashing while it writes, then flush, verify and rename.
Result<void> stream_to(const http_transport::Client& client, const std::string& url,
                       const fs::path& target, const std::optional<std::string>& sha1,
                       const std::atomic<bool>* cancel) {
  // The random part of the name keeps two downloads of one target from writing to the same file.
  // Every early return below leaves the removal to the destructor.
  TransferFile temporary(beside(target, "part-" + model::new_uuid_v4()));
  std::optional<DigestingWriter> writer;
  const auto& limits = timing();
  std::uint64_t total = 0;
  std::optional<SpeedWindow> speed;
  // A mirror may redirect to any https address when a digest will check the content; without one,
  // the final address must pass download_url() like the first.
  const bool relaxed = on_trusted_mirror(url) && sha1.has_value();
  auto check_final = [relaxed](std::string_view final_url) -> Result<void> {
    if (!relaxed) return download_url(final_url);
    if (!final_url.starts_with("https://")) return fail(std::string(kMirrorRedirectNotHttps));
    return {};
  };
  std::string file_name = target.filename().string();

  http::Request request;
  request.url = url;
  request.head_limit = limits.head;
  request.piece_limit = limits.piece;
  request.cancel = cancel;
  request.check_redirect = check_final;
  request.on_head = [&](const http::Response& response) -> Result<void> {
    if (response.status >= 400)
      return fail(errors::http(static_cast<std::uint16_t>(response.status), "下载 " + file_name));
    KS_TRY(check_final(response.url));
    if (response.content_length && *response.content_length > kMaxFileBytes)
      return fail(std::string(kDeclaredTooLarge));
    // Created only once the head is accepted, so a refused response makes no file. The speed
    // window also starts here, which leaves the wait for the head out of the measurement; on_body
    // relies on both objects set below.
    KS_TRY(temporary.create());
    writer.emplace(temporary);
    speed.emplace(SpeedWindow::Clock::now(), limits);
    return {};
  };
  request.on_body = [&](std::string_view piece) -> Result<void> {
    if (cancel && cancel->load()) return fail(std::string(kDownloadCancelled));
    // Counted on arrival because the declared length may be absent; a file of exactly
    // kMaxFileBytes still passes.
    total += piece.size();
    if (total > kMaxFileBytes) return fail(std::string(kTooLarge));
    if (!speed->add(piece.size(), SpeedWindow::Clock::now())) return fail(std::string(kTooSlow));
    return writer->append(piece);
  };

  auto outcome = http::perform(client, request);
  if (!outcome) return fail(message_for(outcome.error()));
  KS_TRY_ASSIGN(auto digest, writer->finish());
  writer.reset();
  // Flushing comes before the rename, so the target's name is not given to data still waiting to
  // be written.
  KS_TRY(temporary.sync_and_close());
  if (sha1 && digest != *sha1) return fail(std::string(kSha1Mismatch));
  return temporary.move_onto(target);
}

boost::asio::awaitable<Result<void>> single_stream(const http_transport::Client& client,
                                                   const std::string& url, const fs::path& target,
                                                   const std::optional<std::string>& sha1,
                                                   const CancelFlag& cancel) {
  // Held in the coroutine frame until the blocking work has returned, so it covers the whole
  // download.
  auto permit = co_await segmented::permit();
  // The captured references and the raw flag pointer stay valid because download_once() owns the
  // objects and awaits this coroutine.
  auto work = [&client, &url, &target, &sha1, flag = cancel.get()] {
    return stream_to(client, url, target, sha1, flag);
  };
  co_return co_await runtime::blocking(std::move(work));
}

}  // namespace

// Replaces the last extension rather than adding one: "a.jar" with "part-x" gives "a.part-x", and
// a name like "1.20" loses its ".20". The result stays in the target's directory, which the final
// rename depends on to be a plain rename.
fs::path beside(const fs::path& target, std::string_view extension) {
  fs::path path = target;
  path.replace_extension(fs::path(std::string(extension)));
  return path;
}

// Parameters are taken by value so that they live in the coroutine frame across every suspension;
// the lambdas below refer to them there.
boost::asio::awaitable<Result<void>> download_once(http_transport::Client client, std::string url,
                                                   fs::path target, std::optional<std::string> sha1,
                                                   CancelFlag cancel) {
  KS_CO_TRY(download_url(url));
  if (cancel && cancel->load()) co_return fail(std::string(kDownloadCancelled));

  auto check_existing = [&target, &sha1] { return already_in_place(target, sha1); };
  Result<bool> in_place = co_await runtime::blocking(std::move(check_existing));
  if (!in_place) co_return fail(std::move(in_place).error());
  if (*in_place) co_return Result<void>{};

  auto make_parent = [&target] { return prepare_parent(target); };
  Result<void> parent = co_await runtime::blocking(std::move(make_parent));
  if (!parent) co_return parent;

  // The attempt has three outcomes: done ends the download, cancelled ends it with its message,
  // and neither means the single stream starts from the beginning.
  if (sha1 && is_client_jar(target)) {
    auto attempt = co_await segmented::try_download(client, url, target, *sha1, cancel);
    if (attempt.done) co_return Result<void>{};
    if (attempt.cancelled) co_return fail(std::move(*attempt.cancelled));
  }
  co_return co_await single_stream(client, url, target, sha1, cancel);
}

}  // namespace network

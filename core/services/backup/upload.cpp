/*
 * Uploads the objects of a plan in pieces read from the cache folder. upload_objects moves the
 * plan into one shared block with the byte total and two atomic counters, then has upload_one run
 * for the records in parallel. For each piece, upload_one reads the bytes, has send_piece post
 * them, and takes the next offset from the reply rather than from the length it sent. The total
 * and the cancel flag are set before the parallel work starts, and after that only the counters in
 * the block change.
 */
#include "core/services/backup/upload.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <memory>

#include "core/base/runtime.h"
#include "core/jobs/job.h"
#include "core/services/backup/remote.h"
#include "platform/file_descriptor.h"

namespace fs = std::filesystem;

namespace services::backup {
namespace {

// Each upload_one coroutine holds its own shared_ptr to this, which keeps the plan, and the record
// references taken from it, valid across suspensions.
struct Shared {
  UploadPlan plan;
  std::uint64_t total = 0;
  // Bytes the service holds of the objects begun so far, including those it held before this run.
  std::atomic<std::uint64_t> counter{0};
  std::atomic<std::size_t> completed{0};
};

// `length` bytes of the object from `offset`, exactly.
Result<std::string> read_piece(const fs::path& path, std::uint64_t offset, std::size_t length) {
  // The file is opened anew for each piece, so no descriptor stays open while a reply is awaited.
  platform::FileDescriptor file(
      platform::retry_on_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
  if (!file.valid()) return fail(base::last_os_error());
  std::string piece(length, '\0');
  std::size_t held = 0;
  // pread may return fewer bytes than asked for, so the rest is read from where the last call
  // stopped.
  while (held < length) {
    const ssize_t got = platform::retry_on_eintr([&] {
      return ::pread(file.get(), piece.data() + held, length - held,
                     static_cast<off_t>(offset + held));
    });
    if (got < 0) return fail(base::last_os_error());
    // The file ends before the piece does. End of file sets no errno, so EIO is named explicitly.
    if (got == 0) return fail(base::os_error_text(EIO));
    held += static_cast<std::size_t>(got);
  }
  return piece;
}

// Tells the failures worth another attempt. Once a reply's head has arrived the failure counts as
// a reply, and send_piece does not repeat the piece.
bool without_reply(const net::Outcome& outcome) {
  if (outcome || outcome.error().after_head) return false;
  const net::Failure kind = outcome.error().kind;
  return kind == net::Failure::kNoResponse || kind == net::Failure::kHeadTimeout ||
         kind == net::Failure::kTimedOut;
}

// One piece sent until a reply comes, at most kAttempts times.
boost::asio::awaitable<Result<json::value>> send_piece(const Shared& shared,
                                                       const FileRecord& record,
                                                       std::uint64_t offset, std::string piece) {
  const Remote& remote = *shared.plan.remote;
  for (int attempt = 1;; ++attempt) {
    if (shared.plan.cancel->load()) co_return fail(std::string(kUploadCancelled));
    // A new body for each attempt, so bytes of an earlier one cannot mix in. The callback shares
    // its ownership.
    auto reply = std::make_shared<ReplyBody>();
    net::Request request;
    request.method = net::Method::kPost;
    request.url = remote.action_url("chunk") + "&object=" + record.object +
                  "&offset=" + std::to_string(offset);
    request.headers = {"Content-Type: application/octet-stream"};
    request.credentials = {remote.authorization()};
    // Not moved, because a later attempt needs the same bytes.
    request.body = piece;
    request.cancel = shared.plan.cancel.get();
    request.head_limit = shared.plan.reply_limit;
    request.on_body = [reply](std::string_view bytes) { return reply->take(bytes); };
    const net::Outcome outcome = co_await net::perform(*remote.client, std::move(request));
    if (!outcome && outcome.error().kind == net::Failure::kCancelled)
      co_return fail(std::string(kUploadCancelled));
    // Error replies leave here too: json_response turns them into the result, and they are not
    // retried.
    if (!without_reply(outcome)) co_return json_response(outcome, *reply, kUploadInterrupted);
    // The last attempt ends without a pause, so three attempts have two pauses between them.
    if (attempt == kAttempts) co_return fail(std::string(kUploadInterrupted));
    if (!co_await jobs::pause_unless_cancelled(shared.plan.pause, shared.plan.cancel))
      co_return fail(std::string(kUploadCancelled));
  }
}

boost::asio::awaitable<Result<void>> upload_one(std::shared_ptr<Shared> shared,
                                                const FileRecord& record) {
  std::uint64_t offset = resume_offset(shared->plan.offsets, record.object);
  // An offset equal to the size is valid: the loop is skipped and the object counts as completed
  // without a request or a report.
  if (offset > record.encrypted_size) co_return fail(std::string(kResumeOffsetInvalid));
  shared->counter += offset;
  const fs::path path = shared->plan.cache / (record.sha256 + ".zip");
  while (offset < record.encrypted_size) {
    if (shared->plan.cancel->load()) co_return fail(std::string(kUploadCancelled));
    // An object of 1,048,577 bytes gives a piece of 1,048,576 and then one of 1.
    const auto length = static_cast<std::size_t>(
        std::min<std::uint64_t>(kPieceBytes, record.encrypted_size - offset));
    auto read = [path, offset, length] { return read_piece(path, offset, length); };
    KS_CO_TRY_ASSIGN(std::string piece, co_await base::blocking(std::move(read)));
    KS_CO_TRY_ASSIGN(json::value reply,
                     co_await send_piece(*shared, record, offset, std::move(piece)));
    const json::value* held = reply.is_object() ? json::member(reply, "offset") : nullptr;
    std::optional<std::uint64_t> next = held ? json::as_uint(*held) : std::nullopt;
    if (!next) co_return fail(std::string(kUploadOffsetInvalid));
    // The offset must grow, or the loop could send the same piece forever, and it must not pass
    // the object's end. It may stop short of the piece sent: after 2500 bytes from 0, a reply of
    // 1000 makes the next piece start at 1000.
    if (*next <= offset || *next > record.encrypted_size)
      co_return fail(std::string(kUploadProgressInvalid));
    // The atomic addition yields the sum over all objects, so the report needs no second read that
    // another object could have changed.
    const std::uint64_t now = shared->counter += *next - offset;
    offset = *next;
    if (shared->plan.report) shared->plan.report(now, shared->total);
  }
  ++shared->completed;
  co_return Result<void>{};
}

}  // namespace

std::uint64_t resume_offset(const json::value& offsets, const std::string& object) {
  const json::value* entry = offsets.is_object() ? json::member(offsets, object) : nullptr;
  if (!entry) return 0;
  return json::as_uint(*entry).value_or(0);
}

boost::asio::awaitable<Result<void>> upload_objects(UploadPlan plan) {
  auto shared = std::make_shared<Shared>();
  shared->plan = std::move(plan);
  // upload_one and send_piece dereference the flag without a null check, so a plan without one
  // gets a flag that is never raised.
  if (!shared->plan.cancel) shared->plan.cancel = std::make_shared<std::atomic<bool>>(false);
  for (const FileRecord& record : shared->plan.records) shared->total += record.encrypted_size;
  // The flag parameter goes unused, as upload_one reads the same flag from the plan.
  jobs::ItemWork work = [shared](std::size_t index,
                                 const base::CancelFlag&) -> boost::asio::awaitable<Result<void>> {
    return upload_one(shared, shared->plan.records[index]);
  };
  KS_CO_TRY(co_await jobs::for_each_parallel(shared->plan.records.size(), kParallelObjects,
                                             std::move(work), shared->plan.cancel,
                                             kUploadInterrupted));
  // A raised flag starts no further object, so a batch may end without them.
  if (shared->completed != shared->plan.records.size())
    co_return fail(std::string(kUploadCancelled));
  co_return Result<void>{};
}

}  // namespace services::backup

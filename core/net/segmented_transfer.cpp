/*
 * Downloads one large file as parallel byte ranges and joins them. `try_download` probes the URL
 * with HEAD, splits the length into segments, runs one ranged GET for each into its own part file,
 * then merges the parts in order, checks the SHA-1 and renames the result onto the target. The
 * segments share one `Source` that borrows from the coroutine's frame, and each writes only its
 * own `Segment`. An empty `Attempt` tells the caller that this way did not work out; an error text
 * is returned when the run was cancelled.
 */
#include "core/net/segmented_transfer.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cerrno>
#include <charconv>
#include <vector>

#include "core/base/decimal.h"
#include "core/base/file_hash.h"
#include "core/base/runtime.h"
#include "core/base/uuid.h"
#include "core/net/transfer_files.h"
#include "core/net/transfer_run.h"
#include "core/net/transfer_share.h"
#include "core/net/transfer_timing.h"
#include "platform/file_descriptor.h"

namespace net::segmented {
namespace fs = std::filesystem;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

const net::Wording kWording{.cancelled = kCancelled,
                            .no_response = kSegmentConnectFailed,
                            .head_timeout = kSegmentHeadTimeout,
                            .stalled = kSegmentStalled,
                            .broken = kSegmentInterrupted};

bool printable_ascii(std::string_view text) {
  // Bytes of 0x80 and above fail whether `char` is signed or not: as negative values they miss the
  // lower bound, otherwise the upper one.
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return c == '\t' || (c >= 0x20 && c < 0x7F); });
}

Result<void> https_only(std::string_view url) {
  if (!url.starts_with("https://")) return fail(std::string(kSegmentNotHttps));
  return {};
}

bool cancelled(const std::atomic<bool>* flag) {
  // A null flag means the download cannot be cancelled.
  return flag && flag->load();
}

// Read by all segments at once. The pointers refer to parameters and locals of `try_download`,
// which stays suspended until every segment has ended.
struct Source {
  const net::Client* client = nullptr;
  net::TransferShare* share = nullptr;
  const std::string* url = nullptr;
  std::string validator;
  std::uint64_t length = 0;
  const std::atomic<bool>* cancel = nullptr;
  const net::OnBytes* on_bytes = nullptr;
  // Hands each segment its place in the order of completion.
  std::atomic<int> finished{0};
};

struct Segment {
  fs::path part;
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // inclusive
  Result<void> result;
  int finished_at = 0;
};

// One ranged GET into its part file, which is flushed and kept for the merge.
boost::asio::awaitable<void> run_segment(Source* source, Segment* segment) {
  // Both permits live until the coroutine ends, so they cover the whole transfer. The batch's
  // share is taken before the process-wide permit, so a segment waiting for its batch does not
  // occupy a process-wide slot.
  base::AsyncSemaphore::Permit shared;
  if (source->share) shared = co_await source->share->connection();
  auto held = co_await permit();
  const auto& limits = net::timing();
  // The exact `Content-Range` value expected back, for instance `bytes 250-499/1000`. Comparing
  // all of it also catches a file whose total length has changed since the probe.
  const std::string range = "bytes " + std::to_string(segment->start) + "-" +
                            std::to_string(segment->end) + "/" + std::to_string(source->length);

  net::Source from{*source->client, {}, https_only};
  from.request.url = *source->url;
  from.request.headers.push_back("Range: bytes=" + std::to_string(segment->start) + "-" +
                                 std::to_string(segment->end));
  // If the file no longer matches the validator, the server answers 200 with the full content
  // instead of 206, and the head rule below rejects it.
  if (!source->validator.empty()) from.request.headers.push_back("If-Range: " + source->validator);
  from.request.head_limit = limits.head;
  from.request.piece_limit = limits.piece;
  from.request.cancel = source->cancel;
  net::HeadRule ranged([&range](const net::Response& response) -> Result<void> {
    const std::string* content_range = response.header("content-range");
    if (response.status != 206 || !content_range || !printable_ascii(*content_range) ||
        *content_range != range)
      return fail(std::string(kInvalidSegmentResponse));
    return {};
  });
  net::FinalUrl final_url(https_only);
  // `end` is inclusive, hence the added one: 250 to 499 is 250 bytes.
  net::ExactLength length(segment->end - segment->start + 1, std::nullopt, kSegmentOversized,
                          kSegmentIncomplete);
  std::vector<net::Check*> checks{&ranged, &final_url, &length};
  // Declared outside the `if` because `checks` keeps a pointer to it while the transfer runs.
  std::optional<net::Counted> counted;
  if (source->on_bytes && *source->on_bytes) checks.push_back(&counted.emplace(*source->on_bytes));
  net::FileSink sink(segment->part, net::Digest::kNone, std::nullopt);
  auto landed = co_await net::run(std::move(from), sink, std::move(checks));
  // The failure is stored rather than thrown, so the other segments carry on.
  segment->result = landed ? Result<void>{} : fail(net::worded(landed.error(), kWording));
  segment->finished_at = source->finished++;
}

// Removes the part files, then the temporary file, ignoring every error.
void clean_up(const std::vector<Segment>& segments, const fs::path& temporary) {
  for (const auto& segment : segments) ::unlink(segment.part.c_str());
  ::unlink(temporary.c_str());
}

struct DigestDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// Appends each part to the temporary file while hashing what it writes,
// flushes and closes it, and renames it onto the target when the SHA-1 matches.
Result<void> merge_and_place(const std::vector<Segment>& segments, const fs::path& temporary_path,
                             const std::string& sha1, const fs::path& target) {
  net::TransferFile temporary(temporary_path);
  KS_TRY(temporary.create());
  std::unique_ptr<EVP_MD_CTX, DigestDeleter> digest(EVP_MD_CTX_new());
  if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha1(), nullptr) != 1)
    return fail(base::os_error_text(ENOMEM));
  std::array<char, kMergeBuffer> buffer;
  // The vector is in file order, whatever order the segments finished in.
  for (const auto& segment : segments) {
    platform::FileDescriptor part(::open(segment.part.c_str(), O_RDONLY | O_CLOEXEC));
    if (!part.valid()) return fail(base::last_os_error());
    while (true) {
      const ssize_t got = platform::retry_on_eintr(
          [&] { return ::read(part.get(), buffer.data(), buffer.size()); });
      if (got < 0) return fail(base::last_os_error());
      if (got == 0) break;
      const std::string_view piece(buffer.data(), static_cast<std::size_t>(got));
      // The hash covers the bytes read from the parts, so it vouches for the joined content and
      // not for single segments.
      EVP_DigestUpdate(digest.get(), piece.data(), piece.size());
      KS_TRY(temporary.write(piece));
    }
  }
  KS_TRY(temporary.sync_and_close());
  unsigned char bytes[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(digest.get(), bytes, &length);
  // Compared before the rename, so on a mismatch the target is left as it was.
  if (base::hex_digest(bytes, length) != sha1) return fail(std::string(kMergedSha1Mismatch));
  return temporary.move_onto(target);
}

struct Probe {
  std::uint64_t length = 0;
  std::string validator;
  bool multiplexed = false;
};

// The HEAD probe: a length in range and byte ranges offered, or nothing.
boost::asio::awaitable<Result<std::optional<Probe>>> probe(const net::Client& client,
                                                           const std::string& url,
                                                           const std::atomic<bool>* cancel) {
  net::Source from{client, {}, https_only};
  from.request.method = net::Method::kHead;
  from.request.url = url;
  from.request.head_limit = net::timing().probe;
  from.request.cancel = cancel;
  // A HEAD answer carries no body, so the sink's limit is zero bytes.
  net::MemorySink no_body(0, kInvalidSegmentResponse);
  auto landed = co_await net::run(std::move(from), no_body, std::vector<net::Check*>());
  if (!landed) {
    // Cancellation is the one failure passed on as an error; the others mean only that segments
    // cannot be used.
    if (landed.error().kind == net::Failure::kCancelled) co_return fail(std::string(kCancelled));
    co_return std::optional<Probe>();
  }
  const net::Response& response = landed->response;
  if (response.status < 200 || response.status > 299) co_return std::optional<Probe>();
  const std::string* declared = response.header("content-length");
  const std::string* ranges = response.header("accept-ranges");
  if (!declared || !ranges || !printable_ascii(*ranges) || *ranges != "bytes")
    co_return std::optional<Probe>();
  auto length = segmentable_length(*declared);
  if (!length) co_return std::optional<Probe>();
  Probe found{*length, {}, response.multiplexed};
  // The ETag is preferred and Last-Modified is the substitute. With neither, the validator stays
  // empty and no `If-Range` is sent.
  if (const auto* etag = response.header("etag"))
    found.validator = *etag;
  else if (const auto* modified = response.header("last-modified"))
    found.validator = *modified;
  co_return std::optional<Probe>(std::move(found));
}

}  // namespace

base::AsyncSemaphore& connections() {
  // A single semaphore for the process, so the limit spans all downloads running at once.
  static base::AsyncSemaphore CONNECTIONS(kPermits);
  return CONNECTIONS;
}

boost::asio::awaitable<base::AsyncSemaphore::Permit> permit() {
  // A free permit is taken without suspending the task.
  if (auto free = connections().try_acquire(); free.owns()) co_return free;
  co_return co_await connections().acquire();
}

std::optional<std::uint64_t> segmentable_length(std::string_view text) {
  auto value = base::parse_decimal<std::uint64_t>(text);
  // Both bounds are themselves allowed; text that does not parse as a decimal number is refused as
  // well.
  if (!value || *value < kMinimumSize || *value > kMaximumSize) return std::nullopt;
  return value;
}

// Parameters are taken by value so that the coroutine frame owns them; the pointers in `source`
// stay valid across every suspension.
boost::asio::awaitable<Attempt> try_download(net::Client client, std::string url, fs::path target,
                                             std::string sha1, base::CancelFlag cancel,
                                             net::OnBytes on_bytes,
                                             std::shared_ptr<net::TransferShare> share) {
  const std::atomic<bool>* flag = cancel.get();
  if (cancelled(flag)) co_return Attempt{false, std::string(kCancelled)};

  base::AsyncSemaphore::Permit probing;
  if (share) probing = co_await share->connection();
  Result<std::optional<Probe>> probed = co_await probe(client, url, flag);
  // Given back before the segments start, since over HTTP/1.1 they draw on the same share and
  // would otherwise compete with a finished probe.
  probing.release();
  if (!probed) co_return Attempt{false, std::move(probed).error()};
  if (!*probed) co_return Attempt{};

  Source source;
  source.client = &client;
  // Segments that share the probe's multiplexed connections open none of
  // their own: only over HTTP/1.1 do they count against the batch's.
  source.share = (*probed)->multiplexed ? nullptr : share.get();
  source.url = &url;
  source.validator = (*probed)->validator;
  source.length = (*probed)->length;
  source.cancel = flag;
  source.on_bytes = &on_bytes;

  // A fresh id for each attempt keeps the part names of two downloads to the same target apart.
  const std::string uuid = base::new_uuid_v4();
  const fs::path temporary = net::beside(target, "part-" + uuid);
  // Rounds up so that the segments cover the whole length. In small numbers, with four segments
  // and 10 bytes, the chunk is 3 and the ranges are 0-2, 3-5, 6-8 and 9-9. The length must be
  // large enough for the last segment to start inside the file: with 5 bytes the chunk is 2 and
  // the fourth would start at 6.
  const std::uint64_t chunk = (source.length + kSegments - 1) / kSegments;
  std::vector<Segment> segments(kSegments);
  for (int i = 0; i < kSegments; ++i) {
    segments[i].part = net::beside(target, "segment-" + uuid + "-" + std::to_string(i));
    segments[i].start = static_cast<std::uint64_t>(i) * chunk;
    segments[i].end = std::min(source.length, (static_cast<std::uint64_t>(i) + 1) * chunk) - 1;
  }

  // Waits for all four. The operator cancels the others only when one throws, and an ordinary
  // segment failure is just recorded in its `result`.
  co_await (run_segment(&source, &segments[0]) && run_segment(&source, &segments[1]) &&
            run_segment(&source, &segments[2]) && run_segment(&source, &segments[3]));

  // Picks the failure that happened first, not the one with the lowest index: if segment 3 fails
  // before segment 1, segment 3's text is kept.
  const Segment* first_failure = nullptr;
  for (const auto& segment : segments)
    if (!segment.result && (!first_failure || segment.finished_at < first_failure->finished_at))
      first_failure = &segment;
  std::optional<std::string> failure;
  if (first_failure) {
    failure = first_failure->result.error();
  } else if (cancelled(flag)) {
    // All segments arrived, yet a cancellation raised by now still prevents the merge.
    failure = std::string(kCancelled);
  }

  Result<void> placed;
  if (failure) {
    auto drop = [&segments, &temporary] { clean_up(segments, temporary); };
    co_await base::blocking(std::move(drop));
  } else {
    // Capturing by reference works because this coroutine, which owns the captured objects, is
    // suspended until the blocking work is done.
    auto finish = [&segments, &temporary, &sha1, &target] {
      Result<void> result = merge_and_place(segments, temporary, sha1, target);
      // Runs after success and failure alike. After a successful rename the temporary name is gone
      // and only the parts are left to remove.
      clean_up(segments, temporary);
      return result;
    };
    placed = co_await base::blocking(std::move(finish));
    if (!placed) failure = placed.error();
  }
  // A file already in place counts as a success even if the flag was raised during the merge.
  if (!failure) co_return Attempt{true, std::nullopt};
  // Any failure but a cancellation leaves the file to the single stream.
  if (cancelled(flag)) co_return Attempt{false, std::move(*failure)};
  co_return Attempt{};
}

}  // namespace net::segmented

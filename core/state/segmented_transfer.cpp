/*
 * Downloads one file over HTTPS as several byte ranges at once, then joins them and puts the
 * result in place if its SHA-1 matches. try_download probes the server, splits the length into
 * segments, and hands them to fetch_all, which fetches, merges and places them before the part
 * files are discarded. Blocking work runs through runtime::blocking while the coroutines wait, and
 * each segment holds a permit from one process-wide semaphore. Failures that are not cancellations
 * end in a default Attempt without their message; a cancelled download reports one.
 */
#include "core/state/segmented_transfer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cerrno>
#include <charconv>
#include <vector>

#include "core/state/digesting_writer.h"
#include "core/state/http_request.h"
#include "core/state/runtime.h"
#include "core/state/transfer_files.h"
#include "core/state/transfer_timing.h"
#include "core/state/uuid.h"

namespace segmented {
namespace fs = std::filesystem;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// Accepts tab and 0x20 to 0x7E. Bytes from 0x80 up fail whether char is signed or not.
bool printable_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return c == '\t' || (c >= 0x20 && c < 0x7F); });
}

Result<void> https_only(std::string_view url) {
  if (!url.starts_with("https://")) return fail(std::string(kSegmentNotHttps));
  return {};
}

// A null flag means the download cannot be cancelled.
bool cancelled(const std::atomic<bool>* flag) {
  return flag && flag->load();
}

// Shared by all segments of one download. Its pointers are borrowed from try_download's coroutine
// frame, which outlives the segment coroutines because it awaits them.
struct Source {
  const http_transport::Client* client = nullptr;
  const std::string* url = nullptr;
  // Empty when the probe saw neither an ETag nor a Last-Modified header; the If-Range header is
  // then left out.
  std::string validator;
  std::uint64_t length = 0;
  const std::atomic<bool>* cancel = nullptr;
  // Hands out finishing positions, so the earliest failure can be found later.
  std::atomic<int> finished{0};
};

struct Segment {
  explicit Segment(fs::path path) : part(std::move(path)) {}
  network::TransferFile part;
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // inclusive
  Result<void> result;
  int finished_at = 0;
};

// A refusal's own text passes through unchanged; the other kinds become fixed sentences. A timeout
// counts as an interruption once the head has arrived and as a failed connection before that.
std::string message_for(const http::Error& error) {
  switch (error.kind) {
    case http::Failure::kRefused:
      return error.text;
    case http::Failure::kCancelled:
      return std::string(kCancelled);
    case http::Failure::kHeadTimeout:
      return std::string(kSegmentHeadTimeout);
    case http::Failure::kNoResponse:
      return std::string(kSegmentConnectFailed);
    case http::Failure::kStalled:
      return std::string(kSegmentStalled);
    case http::Failure::kBroken:
      return std::string(kSegmentInterrupted);
    case http::Failure::kTimedOut:
      return std::string(error.after_head ? kSegmentInterrupted : kSegmentConnectFailed);
  }
  return std::string(kSegmentConnectFailed);
}

// One ranged GET into its part file, on the blocking pool.
Result<void> fetch_segment(const Source& source, Segment& segment) {
  const auto& limits = network::timing();
  // Both ends are inclusive, so a segment from 3 to 5 expects 3 bytes.
  const std::uint64_t expected = segment.end - segment.start + 1;
  // The exact Content-Range the server must echo, for example "bytes 3-5/10" for that segment of a
  // 10-byte file. Including the total also catches a file whose length changed since the probe.
  const std::string range = "bytes " + std::to_string(segment.start) + "-" +
                            std::to_string(segment.end) + "/" + std::to_string(source.length);
  std::uint64_t received = 0;

  http::Request request;
  request.url = *source.url;
  request.headers.push_back("Range: bytes=" + std::to_string(segment.start) + "-" +
                            std::to_string(segment.end));
  // If the file changed since the probe, a server honouring If-Range sends the whole new file with
  // status 200, which the head check refuses. Bytes of two versions are thus not mixed.
  if (!source.validator.empty()) request.headers.push_back("If-Range: " + source.validator);
  request.head_limit = limits.head;
  request.piece_limit = limits.piece;
  request.cancel = source.cancel;
  request.check_redirect = https_only;
  request.on_head = [&](const http::Response& response) -> Result<void> {
    const std::string* content_range = response.header("content-range");
    if (response.status != 206 || !content_range || !printable_ascii(*content_range) ||
        *content_range != range)
      return fail(std::string(kInvalidSegmentResponse));
    // Checks the URL the response finally came from, in addition to the check on redirects.
    KS_TRY(https_only(response.url));
    // The part file is created only once the head has been accepted, so a refused response creates
    // none.
    return segment.part.create();
  };
  request.on_body = [&](std::string_view piece) -> Result<void> {
    if (cancelled(source.cancel)) return fail(std::string(kCancelled));
    // Checked before writing, so the part file never grows past its range even if the server sends
    // too much.
    if (received + piece.size() > expected) return fail(std::string(kSegmentOversized));
    received += piece.size();
    return segment.part.write(piece);
  };

  auto outcome = http::perform(*source.client, request);
  if (!outcome) return fail(message_for(outcome.error()));
  // A transfer can end without an error and still be short; merging it would shift all later
  // bytes.
  if (received != expected) return fail(std::string(kSegmentIncomplete));
  return segment.part.sync_and_close();
}

boost::asio::awaitable<void> run_segment(Source* source, Segment* segment) {
  // Waiting for the permit happens before the blocking work is queued, so a waiting segment does
  // not occupy a thread. The permit is held until this coroutine ends.
  auto held = co_await permit();
  auto work = [source, segment] { return fetch_segment(*source, *segment); };
  // A failed fetch is stored rather than thrown, so it does not cancel the sibling segments joined
  // in fetch_all.
  segment->result = co_await runtime::blocking(std::move(work));
  segment->finished_at = source->finished++;
}

// Appends each part to the temporary file, flushes and closes it, and
// answers the SHA-1 of what it wrote (the merged file's, without reading it again).
Result<std::string> merge(network::TransferFile& temporary,
                          const std::vector<std::unique_ptr<Segment>>& segments) {
  KS_TRY(temporary.create());
  network::DigestingWriter writer(temporary);
  std::array<char, kMergeBuffer> buffer;
  // The segments must be in ascending order of start, because the bytes are appended without
  // looking at their offsets.
  for (const auto& segment : segments) {
    int fd = ::open(segment->part.path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(last_os_error());
    // Closes the descriptor on every way out of this iteration, including the early returns hidden
    // in KS_TRY.
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fd};
    while (true) {
      ssize_t got = ::read(fd, buffer.data(), buffer.size());
      if (got < 0) {
        // A read interrupted by a signal has transferred nothing and is simply repeated.
        if (errno == EINTR) continue;
        return fail(last_os_error());
      }
      if (got == 0) break;
      KS_TRY(writer.append(std::string_view(buffer.data(), static_cast<std::size_t>(got))));
    }
  }
  KS_TRY_ASSIGN(auto hash, writer.finish());
  KS_TRY(temporary.sync_and_close());
  return hash;
}

Result<void> verify_and_place(network::TransferFile& temporary, const std::string& hash,
                              const std::string& sha1, const fs::path& target) {
  // Compared as plain text, so both digests must use the same letter case. On a mismatch the
  // target has not been touched.
  if (hash != sha1) return fail(std::string(kMergedSha1Mismatch));
  return temporary.move_onto(target);
}

struct Probe {
  std::uint64_t length = 0;
  std::string validator;
};

// The HEAD probe: a length in range and byte ranges offered, or nothing.
Result<std::optional<Probe>> probe(const http_transport::Client& client, const std::string& url,
                                   const std::atomic<bool>* cancel) {
  http::Request request;
  request.method = http::Method::kHead;
  request.url = url;
  request.head_limit = network::timing().probe;
  request.cancel = cancel;
  request.check_redirect = https_only;
  auto outcome = http::perform(client, request);
  if (!outcome) {
    if (outcome.error().kind == http::Failure::kCancelled) return fail(std::string(kCancelled));
    return std::optional<Probe>();
  }
  if (outcome->status < 200 || outcome->status > 299) return std::optional<Probe>();
  const std::string* declared = outcome->header("content-length");
  const std::string* ranges = outcome->header("accept-ranges");
  if (!declared || !ranges || !printable_ascii(*ranges) || *ranges != "bytes")
    return std::optional<Probe>();
  auto length = segmentable_length(*declared);
  if (!length) return std::optional<Probe>();
  Probe found{*length, {}};
  // The ETag is preferred, with the modification date as the fallback validator.
  if (const auto* etag = outcome->header("etag"))
    found.validator = *etag;
  else if (const auto* modified = outcome->header("last-modified"))
    found.validator = *modified;
  return std::optional<Probe>(std::move(found));
}

}  // namespace

AsyncSemaphore& connections() {
  // Built on first use and shared by every caller, so the permit limit holds across all downloads
  // of the process together.
  static AsyncSemaphore CONNECTIONS(kPermits);
  return CONNECTIONS;
}

boost::asio::awaitable<AsyncSemaphore::Permit> permit() {
  co_return co_await connections().acquire();
}

// Accepts one leading plus, which from_chars would reject, and then digits only. "+42" parses as
// 42 before the size limits apply, while "++42", "-42", "42 " and values beyond 64 bits give
// nothing.
std::optional<std::uint64_t> segmentable_length(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (value < kMinimumSize || value > kMaximumSize) return std::nullopt;
  return value;
}

namespace {

using Segments = std::vector<std::unique_ptr<Segment>>;

boost::asio::awaitable<Attempt> fetch_all(Source* source, Segments* segments,
                                          network::TransferFile* temporary, const std::string* sha1,
                                          const fs::path* target) {
  auto& parts = *segments;
  // Waits for all four segments, even if one fails early. The indices are fixed, so kSegments must
  // stay in step with this expression.
  co_await (run_segment(source, parts[0].get()) && run_segment(source, parts[1].get()) &&
            run_segment(source, parts[2].get()) && run_segment(source, parts[3].get()));

  const Segment* first_failure = nullptr;
  // Picks the failure that finished first: with failures at positions 1 and 3, the one at 1 is
  // reported.
  for (const auto& segment : parts)
    if (!segment->result && (!first_failure || segment->finished_at < first_failure->finished_at))
      first_failure = segment.get();
  // Keeps the message only if the download was cancelled; otherwise it is dropped for a default
  // Attempt.
  auto give_up = [source](std::string message) {
    return cancelled(source->cancel) ? Attempt{false, std::move(message)} : Attempt{};
  };
  if (first_failure) co_return give_up(first_failure->result.error());
  // Catches a cancellation that came after the last segment succeeded, before any merging starts.
  if (cancelled(source->cancel)) co_return Attempt{false, std::string(kCancelled)};

  auto join = [temporary, segments] { return merge(*temporary, *segments); };
  Result<std::string> merged = co_await runtime::blocking(std::move(join));
  if (!merged) co_return give_up(std::move(merged).error());
  // Points into this coroutine's frame, which stays alive while the placing step is awaited.
  const std::string* hash = &*merged;
  auto place = [temporary, hash, sha1, target] {
    return verify_and_place(*temporary, *hash, *sha1, *target);
  };
  Result<void> placed = co_await runtime::blocking(std::move(place));
  if (!placed) co_return give_up(std::move(placed).error());
  co_return Attempt{true, std::nullopt};
}

}  // namespace

// The arguments are taken by value so that the frame owns them; the source and the blocking steps
// keep pointers to them across suspensions.
boost::asio::awaitable<Attempt> try_download(http_transport::Client client, std::string url,
                                             fs::path target, std::string sha1, CancelFlag cancel) {
  const std::atomic<bool>* flag = cancel.get();
  if (cancelled(flag)) co_return Attempt{false, std::string(kCancelled)};

  auto run_probe = [&client, &url, flag] { return probe(client, url, flag); };
  Result<std::optional<Probe>> probed = co_await runtime::blocking(std::move(run_probe));
  if (!probed) co_return Attempt{false, std::move(probed).error()};
  if (!*probed) co_return Attempt{};

  Source source;
  source.client = &client;
  source.url = &url;
  source.validator = (*probed)->validator;
  source.length = (*probed)->length;
  source.cancel = flag;

  // One id names all files of this attempt, so two downloads to the same target do not share part
  // files.
  const std::string uuid = model::new_uuid_v4();
  network::TransferFile temporary(network::beside(target, "part-" + uuid));
  // Rounds up so the segments cover every byte. Ten bytes in four segments give a chunk of 3 and
  // the ranges 0-2, 3-5, 6-8 and 9-9.
  const std::uint64_t chunk = (source.length + kSegments - 1) / kSegments;
  Segments segments;
  for (int i = 0; i < kSegments; ++i) {
    auto segment = std::make_unique<Segment>(
        network::beside(target, "segment-" + uuid + "-" + std::to_string(i)));
    segment->start = static_cast<std::uint64_t>(i) * chunk;
    // The last range is cut to the file's length. The length must be large enough for the last
    // start to lie inside it: 5 bytes would give a chunk of 2 and a fourth start of 6.
    segment->end = std::min(source.length, (static_cast<std::uint64_t>(i) + 1) * chunk) - 1;
    segments.push_back(std::move(segment));
  }

  Attempt attempt = co_await fetch_all(&source, &segments, &temporary, &sha1, &target);

  // The part files go first, then the temporary file (gone after a rename).
  auto clean_up = [&segments, &temporary] {
    for (auto& segment : segments) segment->part.discard();
    temporary.discard();
    return true;
  };
  // Runs after success, failure and cancellation alike, since fetch_all reports its outcomes as a
  // value. It is awaited because it uses locals of this frame.
  co_await runtime::blocking(std::move(clean_up));
  co_return attempt;
}

}  // namespace segmented

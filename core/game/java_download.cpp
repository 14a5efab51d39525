/*
 * Fetches metadata for a Java runtime package and then the package itself, both through an
 * HttpOpener passed in by the caller. fetch_official_package turns a JSON answer into a checked
 * JavaPackage; fetch_package tries the addresses from download_sources for such a package until
 * one delivers bytes of the right length and SHA-256, and removes the target after a failed
 * attempt. The two coroutines at the end supply curl_opener and run these blocking functions
 * through runtime::blocking. The shared cancel flag goes to the opener and is also polled between
 * attempts.
 */
#include "core/game/java_download.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cctype>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/state/http_messages.h"
#include "core/state/paths.h"
#include "core/state/runtime.h"
#include "core/state/service_addresses.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace java_runtime {

namespace {

// A null flag counts as not cancelled.
bool cancelled(const CancelFlag& cancel) {
  return cancel && cancel->load();
}

// The cast to unsigned char matters: std::tolower is undefined for negative values, which a plain
// char can hold for non-ASCII bytes.
std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

// Only the first element of the answer is read. The result passes the same package_valid check
// that fetch_package applies again before downloading.
Result<JavaPackage> fetch_official_package(const HttpOpener& open, std::uint64_t major,
                                           std::string_view os, std::string_view arch,
                                           const CancelFlag& cancel,
                                           const TransferTimings& timings) {
  const std::string url = std::string(services::kJavaMetadataService) + "/v3/assets/latest/" +
                          std::to_string(major) + "/hotspot?architecture=" + std::string(arch) +
                          "&image_type=jre&os=" + std::string(os) + "&vendor=eclipse";
  auto body = open(url, timings.metadata_request, cancel);
  // A timeout falls into the default branch here, so it gives the same sentence as a failed
  // connection; attempt() tells the two apart.
  switch (body->head(timings.metadata_request)) {
    case Wait::ready:
    case Wait::finished:
      break;
    case Wait::cancelled:
      return fail(std::string(kMetadataCancelled));
    default:
      return fail(std::string(kMetadataUnreachable));
  }
  if (body->status() < 200 || body->status() > 299) return fail(std::string(kMetadataNotOffered));
  // Refuses an oversized answer before reading its body. The loop below counts again, because the
  // announced length may be absent.
  if (auto length = body->content_length(); length && *length > kMaxMetadataBytes)
    return fail(std::string(kMetadataTooLarge));
  std::string text, chunk;
  while (true) {
    Wait waited = body->next(chunk, timings.metadata_request);
    if (waited == Wait::finished) break;
    if (waited == Wait::cancelled) return fail(std::string(kMetadataCancelled));
    if (waited != Wait::ready) return fail(std::string(kMetadataBroken));
    // Checked before appending, so text never grows past the limit; exactly kMaxMetadataBytes
    // still passes.
    if (text.size() + chunk.size() > kMaxMetadataBytes) return fail(std::string(kMetadataTooLarge));
    text += chunk;
  }

  // The false argument turns parse exceptions off, so bad JSON arrives as a discarded value.
  json parsed = json::parse(text, nullptr, false);
  if (parsed.is_discarded()) return fail(std::string(kMetadataInvalid));
  // Stays null if any level has the wrong shape, such as an empty array, and the caller then sees
  // kMetadataNoLink. It points into parsed, which must stay alive and unchanged until the result
  // is built.
  const json* package = nullptr;
  if (parsed.is_array() && !parsed.empty() && parsed[0].is_object()) {
    const json& first = parsed[0];
    if (auto binary = first.find("binary"); binary != first.end() && binary->is_object()) {
      if (auto found = binary->find("package"); found != binary->end() && found->is_object())
        package = &*found;
    }
  }
  auto text_member = [&](const char* key) -> const std::string* {
    if (!package) return nullptr;
    auto it = package->find(key);
    return it != package->end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
  };
  const std::string* link = text_member("link");
  if (!link) return fail(std::string(kMetadataNoLink));
  const std::string* checksum = text_member("checksum");
  if (!checksum) return fail(std::string(kMetadataNoChecksum));
  // A link was found above, so package cannot be null here. Requiring an unsigned number rejects
  // -3 and 3.0, so the later conversion cannot wrap or round.
  const json* size = nullptr;
  if (auto it = package->find("size"); it != package->end() && it->is_number_unsigned())
    size = &*it;
  if (!size) return fail(std::string(kMetadataNoSize));
  const std::string* name = text_member("name");
  if (!name) return fail(std::string(kMetadataNoName));

  JavaPackage result{major, std::string(os),  std::string(arch),          "temurin",
                     *link, lower(*checksum), size->get<std::uint64_t>(), *name};
  KS_TRY(package_valid(result));
  return result;
}

namespace {

// Lets unique_ptr free the digest context on every return path of attempt().
struct DigestDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// One attempt at one source; the error is the attempt's own sentence.
Result<void> attempt(const HttpOpener& open, const JavaPackage& package, const std::string& url,
                     const fs::path& target, const CancelFlag& cancel,
                     const TransferTimings& timings) {
  // Three separate limits apply: one is handed to the opener, head bounds the wait for the
  // response head, and stall bounds each wait for a chunk. A slow transfer that keeps delivering
  // chunks therefore does not trip the stall limit.
  auto body = open(url, timings.download_request, cancel);
  switch (body->head(timings.head)) {
    case Wait::ready:
    case Wait::finished:
      break;
    case Wait::cancelled:
      return fail(std::string(kDownloadCancelled));
    case Wait::timed_out:
      return fail(std::string(kSourceNoHead));
    default:
      return fail(std::string(kSourceUnreachable));
  }
  long status = body->status();
  if (status < 200 || status > 299)
    return fail(errors::http(static_cast<std::uint16_t>(status), "下载 Java"));
  // A missing length is accepted, since the received total is compared at the end.
  if (auto length = body->content_length(); length && *length != package.size)
    return fail(std::string(kLengthMismatch));

  // O_TRUNC drops whatever an earlier attempt left. Nothing is resumed, because the digest also
  // starts from zero each time.
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(last_os_error());
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  std::unique_ptr<EVP_MD_CTX, DigestDeleter> digest(EVP_MD_CTX_new());
  EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr);
  std::uint64_t total = 0;
  std::string chunk;
  while (true) {
    Wait waited = body->next(chunk, timings.stall);
    if (waited == Wait::finished) break;
    if (waited == Wait::cancelled) return fail(std::string(kDownloadCancelled));
    if (waited == Wait::timed_out) return fail(std::string(kSourceStalled));
    if (waited != Wait::ready) return fail(std::string(kTransferBroken));
    // Counted before hashing and writing, so no more than package.size bytes reach the file. With
    // size 7, a first chunk of 16 bytes ends the attempt with nothing written.
    total += chunk.size();
    if (total > kMaxPackageBytes || total > package.size)
      return fail(std::string(kDownloadTooLarge));
    EVP_DigestUpdate(digest.get(), chunk.data(), chunk.size());
    std::string_view rest = chunk;
    // write() may take fewer bytes than asked, so the loop continues with the remainder; an
    // interrupted call is simply repeated.
    while (!rest.empty()) {
      ssize_t written = ::write(fd, rest.data(), rest.size());
      if (written < 0 && errno == EINTR) continue;
      if (written < 0) return fail(last_os_error());
      rest.remove_prefix(static_cast<std::size_t>(written));
    }
  }
  // Surfaces late write errors before the attempt can count as a success.
  if (::fsync(fd) != 0) return fail(last_os_error());

  unsigned char bytes[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  EVP_DigestFinal_ex(digest.get(), bytes, &length);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned i = 0; i < length; ++i) {
    // High half first: byte 0xAF becomes "af". The digits are lower case, so the expected digest
    // is lowered before comparing.
    hex += kHex[bytes[i] >> 4];
    hex += kHex[bytes[i] & 0x0F];
  }
  if (total != package.size || hex != lower(package.sha256))
    return fail(std::string(kDigestMismatch));
  return {};
}

// Sleeps for `pause` unless the flag is set first.
bool pause_unless_cancelled(std::chrono::milliseconds pause, const CancelFlag& cancel) {
  const auto deadline = std::chrono::steady_clock::now() + pause;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cancelled(cancel)) return false;
    // Sleeps in slices of at most kCancelPoll, so a set flag is noticed before a long pause ends.
    // A remainder below one millisecond rounds to zero and the loop just runs again.
    std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(
        kCancelPoll, std::chrono::duration_cast<std::chrono::milliseconds>(
                         deadline - std::chrono::steady_clock::now())));
  }
  // Catches a flag set during the last slice.
  return !cancelled(cancel);
}

}  // namespace

Result<void> fetch_package(const HttpOpener& open, const JavaPackage& package,
                           const fs::path& target, const CancelFlag& cancel,
                           const TransferTimings& timings) {
  // An unacceptable package is refused before any request and before the target is touched.
  KS_TRY(package_valid(package));
  std::string attempts;
  auto cancel_now = [&] {
    std::error_code ignored;
    fs::remove(target, ignored);
    return fail(std::string(kDownloadCancelled));
  };
  for (const auto& source : download_sources(package)) {
    for (int round = 0; round < 2; ++round) {
      if (cancelled(cancel)) return cancel_now();
      auto result = attempt(open, package, source.url, target, cancel, timings);
      if (result) {
        json record = {{"arch", package.arch},
                       {"major", package.major},
                       {"source", source.label},
                       {"verified", true}};
        (void)model::atomic_write(target.parent_path() / "last-source.json", record.dump());
        return {};
      }
      std::error_code ignored;
      fs::remove(target, ignored);
      if (!attempts.empty()) attempts += "；";
      attempts += source.label + "：" + result.error();
      // A cancelled attempt comes back as an ordinary error. This check turns it into
      // kDownloadCancelled instead of moving on to the next source.
      if (cancelled(cancel)) return cancel_now();
      // Only the retry of the same source waits; switching to the next source happens at once.
      if (round == 0 && !pause_unless_cancelled(timings.retry_pause, cancel)) return cancel_now();
    }
  }
  return fail(std::string(kAllSourcesFailed) + attempts);
}

boost::asio::awaitable<Result<JavaPackage>> official_package(AppState& state, std::uint64_t major,
                                                             std::string os, std::string arch,
                                                             CancelFlag cancel) {
  // The job owns its strings and flag, so it does not depend on the coroutine's parameters while
  // it runs.
  auto work = [open = curl_opener(state.http_client()), major, os = std::move(os),
               arch = std::move(arch), cancel = std::move(cancel)] {
    return fetch_official_package(open, major, os, arch, cancel);
  };
  co_return co_await runtime::blocking(std::move(work));
}

boost::asio::awaitable<Result<void>> download_package(AppState& state, JavaPackage package,
                                                      fs::path target, CancelFlag cancel) {
  auto work = [open = curl_opener(state.http_client()), package = std::move(package),
               target = std::move(target),
               cancel = std::move(cancel)] { return fetch_package(open, package, target, cancel); };
  co_return co_await runtime::blocking(std::move(work));
}

}  // namespace java_runtime

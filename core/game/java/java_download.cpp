#include "core/game/java/java_download.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cctype>
#include <memory>
#include <thread>

#include "core/state/file_hash.h"
#include "core/state/http_messages.h"
#include "core/state/http_request.h"
#include "core/state/json.h"
#include "core/state/paths.h"
#include "core/state/service_addresses.h"
#include "core/state/strict_json.h"

namespace fs = std::filesystem;

namespace java_runtime {

namespace {

// How often a pause looks at the cancel flag.
constexpr std::chrono::milliseconds kCancelPoll{100};

bool cancelled(const CancelFlag& cancel) {
  return cancel && cancel->load();
}

bool success(long status) {
  return status >= 200 && status <= 299;
}

std::string metadata_failure(const http::Error& error) {
  using http::Failure;
  if (error.kind == Failure::kRefused) return error.text;
  if (error.kind == Failure::kCancelled) return std::string(kMetadataCancelled);
  return std::string(error.after_head ? kMetadataBroken : kMetadataUnreachable);
}

std::string download_failure(const http::Error& error) {
  using http::Failure;
  switch (error.kind) {
    case Failure::kRefused:
      return error.text;
    case Failure::kCancelled:
      return std::string(kDownloadCancelled);
    case Failure::kHeadTimeout:
      return std::string(kSourceNoHead);
    case Failure::kStalled:
      return std::string(kSourceStalled);
    case Failure::kNoResponse:
      return std::string(kSourceUnreachable);
    case Failure::kBroken:
    case Failure::kTimedOut:
      break;
  }
  return std::string(error.after_head ? kTransferBroken : kSourceUnreachable);
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

Result<http_transport::Client> java_client(const HttpClientSettings& settings) {
  KS_TRY_ASSIGN(auto shared, http_transport::state_client(settings));
  http_transport::ClientConfig config = shared.config();
  config.request_timeout = std::chrono::milliseconds(0);
  config.redirects = http_transport::Redirects::kDownload;
  if (config.max_redirects <= 0) config.max_redirects = 10;
  return http_transport::Builder(std::move(config)).build();
}

Result<JavaPackage> fetch_official_package(const http_transport::Client& client,
                                           std::uint64_t major, std::string_view os,
                                           std::string_view arch, const CancelFlag& cancel,
                                           const TransferTimings& timings) {
  std::string text;
  http::Request request;
  request.url = std::string(services::kJavaMetadataService) + "/v3/assets/latest/" +
                std::to_string(major) + "/hotspot?architecture=" + std::string(arch) +
                "&image_type=jre&os=" + std::string(os) + "&vendor=eclipse";
  request.total_limit = timings.metadata_request;
  request.cancel = cancel.get();
  request.on_head = [](const http::Response& response) -> Result<void> {
    if (!success(response.status)) return fail(std::string(kMetadataNotOffered));
    if (response.content_length && *response.content_length > kMaxMetadataBytes)
      return fail(std::string(kMetadataTooLarge));
    return {};
  };
  request.on_body = [&text](std::string_view piece) -> Result<void> {
    if (text.size() + piece.size() > kMaxMetadataBytes) return fail(std::string(kMetadataTooLarge));
    text += piece;
    return {};
  };
  if (auto outcome = http::perform(client, request); !outcome)
    return fail(metadata_failure(outcome.error()));

  auto parsed = json_strict::parse_tolerant(text);
  if (!parsed) return fail(std::string(kMetadataInvalid));
  const json::value* package = nullptr;
  if (const json::array* answers = parsed->if_array(); answers && !answers->empty())
    if (const json::value* binary = json::member(answers->front(), "binary"))
      if (const json::value* found = json::member(*binary, "package"); found && found->is_object())
        package = found;
  auto text_member = [&](std::string_view key) -> std::optional<std::string_view> {
    return package ? json::text_member(*package, key) : std::nullopt;
  };
  auto link = text_member("link");
  if (!link) return fail(std::string(kMetadataNoLink));
  auto checksum = text_member("checksum");
  if (!checksum) return fail(std::string(kMetadataNoChecksum));
  auto size = json::uint_member(*package, "size");
  if (!size) return fail(std::string(kMetadataNoSize));
  auto name = text_member("name");
  if (!name) return fail(std::string(kMetadataNoName));

  JavaPackage result{major,     std::string(os),    std::string(arch),
                     "temurin", std::string(*link), lower(std::string(*checksum)),
                     *size,     std::string(*name)};
  KS_TRY(package_valid(result));
  return result;
}

namespace {

struct DigestDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// One attempt at one source; the error is the attempt's own sentence.
Result<void> attempt(const http_transport::Client& client, const JavaPackage& package,
                     const std::string& url, const fs::path& target, const CancelFlag& cancel,
                     const TransferTimings& timings) {
  struct File {
    int fd = -1;
    ~File() {
      if (fd >= 0) ::close(fd);
    }
  } file;
  std::unique_ptr<EVP_MD_CTX, DigestDeleter> digest(EVP_MD_CTX_new());
  if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1)
    return fail(std::string(kTransferBroken));
  std::uint64_t total = 0;

  http::Request request;
  request.url = url;
  request.head_limit = timings.head;
  request.piece_limit = timings.stall;
  request.total_limit = timings.download_request;
  request.cancel = cancel.get();
  request.on_head = [&](const http::Response& response) -> Result<void> {
    if (!success(response.status))
      return fail(errors::http(static_cast<std::uint16_t>(response.status), "下载 Java"));
    if (response.content_length && *response.content_length != package.size)
      return fail(std::string(kLengthMismatch));
    file.fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (file.fd < 0) return fail(last_os_error());
    return {};
  };
  request.on_body = [&](std::string_view piece) -> Result<void> {
    total += piece.size();
    if (total > kMaxPackageBytes || total > package.size)
      return fail(std::string(kDownloadTooLarge));
    EVP_DigestUpdate(digest.get(), piece.data(), piece.size());
    while (!piece.empty()) {
      ssize_t written = ::write(file.fd, piece.data(), piece.size());
      if (written < 0 && errno == EINTR) continue;
      if (written < 0) return fail(last_os_error());
      piece.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
  };
  if (auto outcome = http::perform(client, request); !outcome)
    return fail(download_failure(outcome.error()));
  if (::fsync(file.fd) != 0) return fail(last_os_error());

  unsigned char bytes[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  EVP_DigestFinal_ex(digest.get(), bytes, &length);
  if (total != package.size || network::hex_digest(bytes, length) != lower(package.sha256))
    return fail(std::string(kDigestMismatch));
  return {};
}

// Sleeps for `pause` unless the flag is set first.
bool pause_unless_cancelled(std::chrono::milliseconds pause, const CancelFlag& cancel) {
  const auto deadline = std::chrono::steady_clock::now() + pause;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cancelled(cancel)) return false;
    std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(
        kCancelPoll, std::chrono::duration_cast<std::chrono::milliseconds>(
                         deadline - std::chrono::steady_clock::now())));
  }
  return !cancelled(cancel);
}

}  // namespace

Result<void> fetch_package(const http_transport::Client& client, const JavaPackage& package,
                           const fs::path& target, const CancelFlag& cancel,
                           const TransferTimings& timings) {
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
      auto result = attempt(client, package, source.url, target, cancel, timings);
      if (result) {
        json::value record = {{"arch", package.arch},
                              {"major", package.major},
                              {"source", source.label},
                              {"verified", true}};
        (void)model::atomic_write(target.parent_path() / "last-source.json", json::compact(record));
        return {};
      }
      std::error_code ignored;
      fs::remove(target, ignored);
      if (!attempts.empty()) attempts += "；";
      attempts += source.label + "：" + result.error();
      if (cancelled(cancel)) return cancel_now();
      if (round == 0 && !pause_unless_cancelled(timings.retry_pause, cancel)) return cancel_now();
    }
  }
  return fail(std::string(kAllSourcesFailed) + attempts);
}

}  // namespace java_runtime

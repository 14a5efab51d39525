#include "core/net/transfer.h"

#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <unordered_map>

#include "core/base/file_hash.h"
#include "core/base/paths.h"
#include "core/base/runtime.h"
#include "core/base/uuid.h"
#include "core/net/allow_list.h"
#include "core/net/http_messages.h"
#include "core/net/mirrors.h"
#include "core/net/segmented_transfer.h"
#include "core/net/transfer_batch.h"
#include "core/net/transfer_files.h"
#include "core/net/transfer_run.h"
#include "core/net/transfer_share.h"
#include "core/net/transfer_timing.h"

namespace net {
namespace fs = std::filesystem;
namespace {

// The folder part of an absolute file path ("/a/b" of "/a/b/c"), read off
// its text: taking a parent as a path of its own would parse it again.
std::string_view folder_of(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  return path.substr(0, slash == 0 ? 1 : slash);
}

std::string_view name_of(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// A game client jar: "versions/<id>/<id>.jar".
bool is_client_jar(const fs::path& target) {
  const std::string_view name = name_of(target.native());
  return name.size() > 4 && name.ends_with(".jar") &&
         name_of(folder_of(folder_of(target.native()))) == "versions";
}

// Existing target: Ok(true) when it may stay as it is.
Result<bool> already_in_place(const fs::path& target, const std::optional<std::string>& sha1) {
  std::error_code error;
  if (!fs::is_regular_file(target, error)) return false;
  if (!sha1) return true;
  KS_TRY_ASSIGN(auto hash, base::file_hash(target));
  return hash == *sha1;
}

Result<void> prepare_parent(const fs::path& target) {
  auto parent = target.parent_path();
  if (parent.empty()) return fail(std::string(kBadTargetPath));
  std::error_code error;
  fs::create_directories(parent, error);
  if (error) return fail(base::fs_error_text(error));
  return {};
}

// Folders already seen on a file system held in memory, or on a disk. The
// answer only chooses where a small file is written: the sink asks the open
// file again before it leaves out the flush.
class FolderMedia {
 public:
  std::optional<bool> in_memory(std::string_view folder) {
    std::lock_guard lock(mutex_);
    auto found = seen_.find(folder);
    if (found == seen_.end()) return std::nullopt;
    return found->second;
  }
  // On the pool: asks the file system once per folder.
  bool learn(std::string_view folder) {
    if (auto known = in_memory(folder)) return *known;
    std::string path(folder);
    const bool memory = on_memory_file_system(fs::path(path));
    std::lock_guard lock(mutex_);
    if (seen_.size() >= kMostFolders) seen_.clear();
    seen_.emplace(std::move(path), memory);
    return memory;
  }

 private:
  // Well above the folders of one install (256 of assets, a few hundred of libraries).
  static constexpr std::size_t kMostFolders = 4096;
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const {
      return std::hash<std::string_view>{}(text);
    }
  };
  std::mutex mutex_;
  std::unordered_map<std::string, bool, TextHash, std::equal_to<>> seen_;
};

FolderMedia& folder_media() {
  // Lives to the very end: pool threads may still use it while statics go.
  static auto* media = new FolderMedia;
  return *media;
}

const net::Wording kWording{.cancelled = kDownloadCancelled,
                            .no_response = kConnectionFailed,
                            .head_timeout = kSlowResponse,
                            .stalled = kNoData,
                            .broken = kInterrupted};

fs::path temporary_file(const fs::path& target) {
  return beside(target, "part-" + base::new_uuid_v4());
}

net::Digest digest_of(const std::optional<std::string>& sha1) {
  return sha1 ? net::Digest::kSha1 : net::Digest::kNone;
}

// The single stream: GET into a fresh temporary file, hashing while it
// writes, then flush, verify and rename.
boost::asio::awaitable<Result<void>> single_stream(net::Client client, std::string url,
                                                   fs::path target, std::optional<std::string> sha1,
                                                   base::CancelFlag cancel, OnBytes on_bytes,
                                                   bool in_memory, std::uint64_t size_hint,
                                                   std::shared_ptr<TransferShare> share) {
  // The narrower ceiling first: no process-wide permit is held while the
  // batch's are all in use.
  base::AsyncSemaphore::Permit shared;
  if (share) shared = co_await share->connection();
  auto permit = co_await net::segmented::permit();
  const auto& limits = timing();
  const bool relaxed = on_trusted_mirror(url) && sha1.has_value();
  auto url_rule = [relaxed](std::string_view final_url) -> Result<void> {
    if (!relaxed) return download_url(final_url);
    if (!final_url.starts_with("https://")) return fail(std::string(kMirrorRedirectNotHttps));
    return {};
  };
  const std::string_view file_name = name_of(target.native());

  net::Source source{std::move(client), {}, url_rule};
  source.request.url = std::move(url);
  source.request.head_limit = limits.head;
  source.request.piece_limit = limits.piece;
  source.request.cancel = cancel.get();
  source.request.size_hint = size_hint;
  net::HeadRule status([&file_name](const net::Response& response) -> Result<void> {
    if (response.status >= 400)
      return fail(
          net::http(static_cast<std::uint16_t>(response.status), "下载 " + std::string(file_name)));
    return {};
  });
  net::FinalUrl final_url(url_rule);
  net::SizeCap cap(kMaxFileBytes, kDeclaredTooLarge, kTooLarge);
  net::LowSpeed speed(limits, kTooSlow);
  std::optional<net::DigestIs> digest;
  if (sha1) digest.emplace(*sha1, kSha1Mismatch);
  std::vector<net::Check*> checks{&status, &final_url, &cap, &speed};
  if (digest) checks.push_back(&*digest);
  std::optional<net::Counted> counted;
  if (on_bytes) checks.push_back(&counted.emplace(on_bytes));

  net::FileSink sink(temporary_file(target), digest_of(sha1), target);
  sink.make_folder_if_gone();
  if (in_memory) sink.expect_memory_file_system();
  if (share) sink.place_with(std::move(share));
  auto landed = co_await net::run(std::move(source), sink, std::move(checks));
  if (!landed) co_return fail(net::worded(landed.error(), kWording));
  co_return Result<void>{};
}

}  // namespace

fs::path beside(const fs::path& target, std::string_view extension) {
  // As replace_extension, on the text: the name's last dot starts its
  // extension, unless the name is "." or ".." or that dot begins it.
  std::string text = target.native();
  const std::size_t name_at = text.size() - name_of(text).size();
  const std::string_view name = std::string_view(text).substr(name_at);
  if (name != "." && name != "..")
    if (const auto dot = name.rfind('.'); dot != std::string_view::npos && dot != 0)
      text.resize(name_at + dot);
  if (!extension.empty() && extension.front() != '.') text += '.';
  text += extension;
  return fs::path(std::move(text));
}

boost::asio::awaitable<Result<void>> download_once(net::Client client, std::string url,
                                                   fs::path target, std::optional<std::string> sha1,
                                                   base::CancelFlag cancel, OnBytes on_bytes,
                                                   std::uint64_t size_hint,
                                                   std::shared_ptr<TransferShare> share) {
  KS_CO_TRY(download_url(url));
  if (cancel && cancel->load()) co_return fail(std::string(kDownloadCancelled));

  // One batched step on the blocking pool: the existing file, then the
  // folder for a new one.
  const bool segmented = sha1 && is_client_jar(target);
  bool in_memory = false;
  // A folder seen before is not looked at again: a file created in it
  // makes it again if it has gone since.
  const std::string_view folder = folder_of(target.native());
  auto look = [&target, &sha1, &in_memory, folder]() -> Result<bool> {
    KS_TRY_ASSIGN(bool in_place, already_in_place(target, sha1));
    if (in_place) return true;
    if (auto known = folder_media().in_memory(folder)) {
      in_memory = *known;
    } else {
      KS_TRY(prepare_parent(target));
      in_memory = folder_media().learn(folder);
    }
    return false;
  };
  // In a folder held in memory, a target that is not there yet is found
  // missing on the event loop: nothing there waits for a device. A file
  // that is there may need hashing, which stays on the pool.
  std::error_code missing;
  if (folder_media().in_memory(folder) == true &&
      fs::symlink_status(target, missing).type() == fs::file_type::not_found) {
    in_memory = true;
  } else {
    Result<bool> in_place = co_await net::batched(std::move(look));
    if (!in_place) co_return fail(std::move(in_place).error());
    if (*in_place) co_return Result<void>{};
  }

  if (segmented) {
    auto attempt =
        co_await net::segmented::try_download(client, url, target, *sha1, cancel, on_bytes, share);
    if (attempt.done) co_return Result<void>{};
    if (attempt.cancelled) co_return fail(std::move(*attempt.cancelled));
  }
  co_return co_await single_stream(client, url, target, sha1, cancel, std::move(on_bytes),
                                   in_memory, size_hint, std::move(share));
}

}  // namespace net

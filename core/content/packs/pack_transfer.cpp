/*
 * Downloads a pack archive from a link or a pack's single files from their listed addresses, and
 * unpacks archives to disk. Both kinds of download wrap a file sink in a consumer and hand it to
 * one redirect-following GET, which passes on only the final response. Sink, consumer and request
 * share one valve, attached before the request starts. Single files go to a temporary name and
 * reach their real name only after size and digests match; a linked archive has no such values to
 * compare. Unpacking runs without coroutines, checking each entry's name and declared size before
 * its data is written.
 */
#include "core/content/packs/pack_transfer.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>
#include <zip.h>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "core/base/ascii.h"
#include "core/base/file_hash.h"
#include "core/base/paths.h"
#include "core/base/runtime.h"
#include "core/base/sentences.h"
#include "core/base/utf8.h"
#include "core/base/uuid.h"
#include "core/content/packs/archive_entries.h"
#include "core/content/packs/pack_install.h"
#include "core/net/http_hops.h"
#include "core/net/http_messages.h"
#include "core/net/http_request.h"
#include "core/net/segmented_transfer.h"
#include "core/net/transfer_sinks.h"
#include "core/worlds/world_import_archive.h"
#include "platform/file_descriptor.h"
#include "platform/rename_no_replace.h"

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace content::packs {
namespace {

constexpr std::string_view kLinkNoResponse = "无法连接整合包链接";
constexpr std::string_view kLinkBroken = "整合包下载中断";
constexpr std::string_view kLinkTooLarge = "整合包超过 4 GB";
constexpr std::string_view kLinkContext = "下载整合包";
constexpr std::string_view kFileCancelled = "已取消整合包下载";
constexpr std::string_view kFileNoResponse = "文件连接失败";
constexpr std::string_view kFileBroken = "文件下载中断";
constexpr std::string_view kFileSizeMismatch = "整合包文件大小与清单不符";
constexpr std::string_view kFileVerifyFailed = "整合包文件校验失败，未安装";
constexpr std::string_view kFileFailed = "{}：{}";
constexpr std::string_view kDuplicateEntry = "整合包包含重复的压缩条目";
constexpr std::string_view kExtractOverflow = "整合包解压大小溢出";
constexpr std::string_view kExtractTooLarge = "整合包解压大小超过限制";
constexpr std::string_view kNoParent = "文件路径无效";
constexpr std::string_view kEntrySizeMismatch = "整合包条目大小不符";

// 512 MiB, applied both to one downloaded pack file and to one unpacked archive entry; the next
// limit, 16 GiB, covers the declared sizes of a whole extraction.
constexpr std::uint64_t kMaxEntryBytes = 536'870'912;
constexpr std::uint64_t kMaxExtractTotal = 17'179'869'184;
constexpr long kMaxAddressesVisited = 4;  // a redirect from the fifth address is the answer
constexpr std::size_t kCopyBuffer = 8'192;

// What the caller does with the final response: its head, then its body.
struct Consumer {
  std::function<Result<void>(const net::Response&)> head;
  std::function<Result<net::Flow>(std::string_view)> body;
  std::shared_ptr<net::Valve> valve;
};

// One GET whose redirects are followed here, hop by hop: a hop is taken
// only while at most four addresses were asked and only to a pack host; a
// redirect that is not taken is itself the answer.
asio::awaitable<net::Outcome> pack_get(net::Client client, std::string url,
                                       const base::CancelFlag& cancel, Consumer& consumer) {
  for (long visited = 1;; ++visited) {
    // Declared inside the loop so that each hop starts with no onward address; a value left from
    // the previous hop would swallow the final body. The callbacks hold references to it, which
    // stay good because the request is awaited within the same iteration.
    std::optional<std::string> next;
    net::Request request;
    request.url = url;
    request.cancel = cancel.get();
    request.valve = consumer.valve;
    request.on_head = [&](const net::Response& response) -> Result<void> {
      // A redirect with no location header, with a location that does not resolve, or to an
      // address pack_url rejects falls through and reaches the consumer like a normal final
      // response.
      if (net::is_redirect_status(response.status) && visited <= kMaxAddressesVisited) {
        if (const std::string* location = response.header("location")) {
          std::optional<std::string> target = net::resolve(response.url, *location);
          if (target && pack_url(*target)) {
            next = std::move(target);
            return {};
          }
        }
      }
      return consumer.head(response);
    };
    request.on_body = [&](std::string_view piece) -> Result<net::Flow> {
      // The body of a followed redirect is dropped here, so the consumer's byte counts, digests
      // and file see the final response alone.
      if (next) return net::Flow::kTaken;
      return consumer.body(piece);
    };
    net::Outcome outcome = co_await net::perform(client, std::move(request));
    if (!outcome || !next) co_return outcome;
    url = std::move(*next);
  }
}

struct DigestDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// Finalises the context, so it may run only once per digest and after the last update. For SHA-512
// the length comes back as 64 bytes, giving 128 hex characters.
std::string hex_of(EVP_MD_CTX* context) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context, digest, &length);
  return base::hex_digest(digest, length);
}

// The sentences of one kind of download for the ways a request can fail.
struct Sentences {
  std::string_view cancelled;
  std::string_view no_response;
  std::string_view broken;
};

// A refusal keeps its own text, while other failures get the caller's sentence. What separates the
// last two is whether the head had arrived: before it there was no response, after it the transfer
// broke off.
std::string failure_text(const net::Error& error, const Sentences& sentences) {
  switch (error.kind) {
    case net::Failure::kRefused:
      return error.text;
    case net::Failure::kCancelled:
      return std::string(sentences.cancelled);
    default:
      return std::string(error.after_head ? sentences.broken : sentences.no_response);
  }
}

// The head checks every pack download makes: the final address on a pack
// host, and no error status.
Result<void> check_head(const net::Response& response, std::string_view context) {
  KS_TRY(pack_url(response.url));
  if (response.status >= 400 && response.status <= 599)
    return fail(net::http(static_cast<std::uint16_t>(response.status), context));
  return {};
}

// The SHA-512 of a body, fed as the body streams but computed on a strand
// of the blocking pool, so the event loop only hands over blocks.
class StreamingSha512 {
 public:
  // The strand keeps updates in the order they were posted even though the pool may have several
  // threads; a digest over reordered blocks would be wrong.
  StreamingSha512()
      : strand_(asio::make_strand(base::blocking_pool().get_executor())),
        context_(EVP_MD_CTX_new(), DigestDeleter{}) {
    // A failed setup drops the context, so usable() covers both allocation and initialisation.
    // Callers must check it before feeding, since feed() and finish() do not.
    if (context_ && EVP_DigestInit_ex(context_.get(), EVP_sha512(), nullptr) != 1) context_.reset();
  }
  bool usable() const { return context_ != nullptr; }
  // Copies the piece, so the caller's buffer may be reused on return. Pieces gather until 256 KiB
  // are pending: with 16 KiB pieces, the sixteenth triggers a hand-over.
  void feed(std::string_view piece) {
    pending_.append(piece);
    if (pending_.size() >= kHashBlock) send();
  }
  // Sends the remainder first, then queues the final step on the same strand, which places it
  // behind the earlier updates. Call it once, after the last feed(). With nothing fed, no block is
  // posted and the result is the digest of empty input.
  asio::awaitable<std::string> finish() {
    send();
    auto digest = [context = context_] { return hex_of(context.get()); };
    co_return co_await base::blocking_on(strand_, std::move(digest));
  }

 private:
  static constexpr std::size_t kHashBlock = 256 * 1024;
  void send() {
    if (pending_.empty()) return;
    auto block = std::make_shared<std::string>(std::move(pending_));
    pending_ = std::string();
    // The task owns the block and a share of the context and does not capture this, so a download
    // that fails early can destroy the hasher while blocks are still queued.
    asio::post(strand_, [context = context_, block] {
      EVP_DigestUpdate(context.get(), block->data(), block->size());
    });
  }
  asio::strand<asio::thread_pool::executor_type> strand_;
  std::shared_ptr<EVP_MD_CTX> context_;
  std::string pending_;
};

// One attempt at one address. The reference parameters must outlive the coroutine, which holds
// because fetch_file awaits it at once.
asio::awaitable<Result<void>> fetch_once(const net::Client& client, const std::string& address,
                                         const fs::path& target, const base::CancelFlag& cancel,
                                         const PackFile& file, const net::OnBytes& on_bytes) {
  // The temporary file sits beside the target because a rename cannot cross file systems, and its
  // random name keeps attempts from colliding.
  const fs::path temporary = target.parent_path() / (".download-" + base::new_uuid_v4());
  net::FileSink sink(temporary, net::Digest::kSha1, std::nullopt);
  auto valve = std::make_shared<net::Valve>();
  sink.attach(valve);
  StreamingSha512 sha512;
  if (!sha512.usable()) co_return fail("SHA-512 unavailable");
  std::uint64_t received = 0;
  Consumer consumer;
  consumer.valve = valve;
  consumer.head = [](const net::Response& response) {
    return check_head(response, kStepPackFiles);
  };
  consumer.body = [&](std::string_view piece) -> Result<net::Flow> {
    // Room is tested before anything is counted or hashed; otherwise a piece offered again after
    // kFull would be counted and hashed twice.
    if (!sink.has_room()) return net::Flow::kFull;
    received += piece.size();
    // Stops an oversized body while it streams. With a listed size of 1000, pieces of 600 and 500
    // fail at the second, because 1100 exceeds 1000. A body that is too short passes here and is
    // caught in accept.
    if (received > kMaxEntryBytes || received > file.file_size)
      return fail(std::string(kFileSizeMismatch));
    sha512.feed(piece);
    KS_TRY(sink.take(piece));
    if (on_bytes) on_bytes(piece.size());
    return net::Flow::kTaken;
  };
  net::Outcome outcome = co_await pack_get(client, address, cancel, consumer);
  if (!outcome) {
    co_await sink.discard();
    co_return fail(failure_text(outcome.error(), {kFileCancelled, kFileNoResponse, kFileBroken}));
  }
  // Must finish before the sink completes, because accept is a plain function and cannot wait for
  // the digest.
  const std::string sha512_hex = co_await sha512.finish();
  // Requires the exact size and both digests. The listed digests are lowercased first, so a pack
  // may write its hex in either case.
  auto accept = [&](std::string_view sha1_hex) -> Result<void> {
    if (received != file.file_size || sha1_hex != base::lower(file.sha1) ||
        sha512_hex != base::lower(file.sha512))
      return fail(std::string(kFileVerifyFailed));
    return {};
  };
  Result<std::string> completed = co_await sink.complete(accept);
  if (!completed) {
    co_await sink.discard();
    co_return fail(std::move(completed).error());
  }
  // Never over a file already there: the pack's own paths are unique, so
  // one that exists came from elsewhere and stays.
  if (std::error_code error = platform::rename_no_replace(temporary, target)) {
    // The cleanup error is kept apart so that the caller is told why the rename failed.
    std::error_code ignored;
    fs::remove(temporary, ignored);
    co_return fail(base::fs_error_text(error));
  }
  co_return Result<void>{};
}

struct ZipFileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

// Succeeds only if the data read is exactly as long as the declared size. Unlike a downloaded
// file, an existing target is overwritten, which extract relies on when a second prefix supplies
// the same path.
Result<void> extract_entry(const worlds::world_import::Archive& archive, std::uint64_t index,
                           std::uint64_t size, const fs::path& target) {
  const fs::path parent = target.parent_path();
  if (parent.empty()) return fail(std::string(kNoParent));
  std::error_code error;
  fs::create_directories(parent, error);
  if (error) return fail(base::fs_error_text(error));
  platform::FileDescriptor out(platform::retry_on_eintr([&] {
    // O_NOFOLLOW makes the open fail if the target itself is a symbolic link, rather than writing
    // to wherever it points.
    return ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  }));
  if (!out.valid()) return fail(base::last_os_error());
  std::unique_ptr<zip_file_t, ZipFileCloser> in(zip_fopen_index(archive.get(), index, 0));
  if (!in) return fail(std::string(zip_strerror(archive.get())));
  std::vector<char> buffer(kCopyBuffer);
  std::uint64_t written = 0;
  // Bounds the real data, whatever size was declared. An entry of exactly 536870912 bytes takes
  // 65536 full reads, and the inclusive comparison allows one more, which returns 0 and ends the
  // loop. One byte beyond that leaves the loop too and fails the size check below, since extract
  // passes no size above the limit.
  while (written <= kMaxEntryBytes) {
    zip_int64_t got = zip_fread(in.get(), buffer.data(), buffer.size());
    if (got < 0) return fail(std::string(zip_file_strerror(in.get())));
    if (got == 0) break;
    if (!platform::write_all(out.get(), {buffer.data(), static_cast<std::size_t>(got)}))
      return fail(base::last_os_error());
    written += static_cast<std::uint64_t>(got);
  }
  if (written != size) return fail(std::string(kEntrySizeMismatch));
  // Data is flushed and the descriptor closed explicitly, because a write error can surface as
  // late as these two calls.
  if (::fsync(out.get()) != 0) return fail(base::last_os_error());
  if (!out.close()) return fail(base::last_os_error());
  return {};
}

}  // namespace

Result<net::Client> pack_client() {
  net::ClientConfig config;
  config.user_agent = std::string(net::kUserAgent);
  config.connect_timeout = std::chrono::seconds(10);
  config.request_timeout = std::chrono::seconds(300);
  // Every hop is decided by pack_get.
  config.redirects = net::Redirects::kNever;
  return net::Builder(std::move(config)).build();
}

// Parameters are taken by value so that they live in the coroutine frame across suspensions. The
// archive is written straight to a fixed name, so two downloads at once need different folders.
asio::awaitable<Result<fs::path>> fetch_address(Source link, fs::path folder,
                                                base::CancelFlag cancel) {
  KS_CO_TRY_ASSIGN(std::string url, address(link.path));
  KS_CO_TRY_ASSIGN(net::Client client, pack_client());
  const fs::path target = folder / "downloaded.mrpack";
  net::FileSink sink(target, net::Digest::kNone, std::nullopt);
  auto valve = std::make_shared<net::Valve>();
  sink.attach(valve);
  std::uint64_t received = 0;
  Consumer consumer;
  consumer.valve = valve;
  consumer.head = [](const net::Response& response) { return check_head(response, kLinkContext); };
  consumer.body = [&](std::string_view piece) -> Result<net::Flow> {
    if (!sink.has_room()) return net::Flow::kFull;
    received += piece.size();
    if (received > kMaxLinkedPackBytes) return fail(std::string(kLinkTooLarge));
    KS_TRY(sink.take(piece));
    return net::Flow::kTaken;
  };
  net::Outcome outcome = co_await pack_get(client, url, cancel, consumer);
  if (!outcome) {
    co_await sink.discard();
    co_return fail(
        failure_text(outcome.error(), {net::segmented::kCancelled, kLinkNoResponse, kLinkBroken}));
  }
  Result<std::string> completed =
      co_await sink.complete([](std::string_view) -> Result<void> { return {}; });
  if (!completed) {
    co_await sink.discard();
    co_return fail(std::move(completed).error());
  }
  co_return target;
}

// Tries the listed addresses in order and returns on the first success. The path is resolved under
// the game directory before any folder is created.
asio::awaitable<Result<void>> fetch_file(net::Client client, fs::path game_dir,
                                         base::CancelFlag cancel, PackFile file,
                                         net::OnBytes on_bytes) {
  KS_CO_TRY_ASSIGN(fs::path target, base::safe_relative(game_dir, file.path));
  std::error_code error;
  fs::create_directories(target.parent_path(), error);
  if (error) co_return fail(base::fs_error_text(error));
  std::string last_error;
  // The most any attempt has told; each attempt tells only what goes past it.
  std::uint64_t told = 0;
  for (const std::string& address : file.downloads) {
    std::uint64_t received = 0;
    net::OnBytes attempt_bytes;
    if (on_bytes)
      attempt_bytes = [&on_bytes, &told, &received](std::uint64_t piece) {
        received += piece;
        if (received <= told) return;
        on_bytes(received - told);
        told = received;
      };
    Result<void> attempt =
        co_await fetch_once(client, address, target, cancel, file, attempt_bytes);
    if (attempt) co_return attempt;
    last_error = std::move(attempt).error();
    // Without this check a cancelled download would go on to the remaining addresses.
    if (cancel && cancel->load()) break;
  }
  // Only the last attempt's reason is reported, behind the file's path.
  co_return fail(base::fill(kFileFailed, {file.path, last_error}));
}

Result<void> extract(const fs::path& archive_path, const fs::path& destination, ExtractMode mode,
                     const base::CancelFlag& cancel) {
  KS_TRY_ASSIGN(worlds::world_import::Archive archive, worlds::world_import::archive(archive_path));
  // Order matters for a pack: the whole archive is scanned once per prefix, so files under
  // client-overrides/ are written later and replace those of the same path under overrides/.
  const std::vector<std::string_view> prefixes =
      mode == ExtractMode::kPack ? std::vector<std::string_view>{"overrides/", "client-overrides/"}
                                 : std::vector<std::string_view>{""};
  std::set<std::string> seen;
  std::uint64_t total = 0;
  const std::uint64_t count = archive.entry_count();
  for (std::string_view prefix : prefixes) {
    for (std::uint64_t index = 0; index < count; ++index) {
      // Cancellation is noticed between entries; one already being written runs to its end.
      // Entries extracted before a cancel or failure stay on disk.
      if (cancel && cancel->load()) return fail(std::string(kPackCancelled));
      std::optional<worlds::world_import::Entry> entry =
          worlds::world_import::read_entry(archive, index);
      if (!entry) return fail(std::string(zip_strerror(archive.get())));
      KS_TRY_ASSIGN(std::string name, worlds::world_import::entry_name(*entry));
      if (!name.starts_with(prefix)) continue;
      // Trailing slashes are cut so that a folder entry and a file entry of the same name count as
      // duplicates.
      std::string_view rest = std::string_view(name).substr(prefix.size());
      while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
      // The prefix folder's own entry, such as overrides/, has nothing left here and needs no
      // target.
      if (rest.empty()) continue;
      // Names are compared in lower case, since they could be one file on a case-insensitive file
      // system: overrides/Config/a.txt and overrides/config/A.txt both give the key
      // overrides/:config/a.txt. The prefix is part of the key, so the same path under the other
      // prefix is no duplicate.
      if (!seen.insert(std::string(prefix) + ":" + base::utf8::lower(rest)).second)
        return fail(std::string(kDuplicateEntry));
      KS_TRY_ASSIGN(fs::path target, base::safe_relative(destination, rest));
      if (name.ends_with('/')) {
        std::error_code error;
        fs::create_directories(target, error);
        if (error) return fail(base::fs_error_text(error));
        continue;
      }
      // Unsigned addition wraps, so a sum below the old total means overflow. With a total of 10
      // and a declared size of 2^64 - 5, the sum is 5. Testing after the addition would lose the
      // old total.
      if (total + entry->size < total) return fail(std::string(kExtractOverflow));
      total += entry->size;
      // Checked before the entry is written, using declared sizes summed over both prefixes. It
      // also bounds the real output, because extract_entry rejects data that differs from its
      // declared size.
      if (total > kMaxExtractTotal || entry->size > kMaxEntryBytes)
        return fail(std::string(kExtractTooLarge));
      KS_TRY(extract_entry(archive, index, entry->size, target));
    }
  }
  return {};
}

}  // namespace content::packs

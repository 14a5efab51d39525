/*
 * Supplies mod icons as data URLs, kept in a disk cache with one JSON file per address. Both entry
 * points first pass their sources through urls, which keeps permitted addresses. mod_icons_cached
 * then only reads the cache, while mod_icons_refresh runs four workers that share one Gathered and
 * call fetch for each address. fetch returns a fresh cached icon, downloads a new one or falls
 * back to the stale one, and prune trims the cache once all workers are done. Bytes count as an
 * image only when mime recognises them, both after a download and when read back from disk.
 */
#include "core/content/icons/mod_icons.h"

#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>

#include "core/base/ascii.h"
#include "core/base/async_mutex.h"
#include "core/base/base64.h"
#include "core/base/data_url.h"
#include "core/base/digests.h"
#include "core/base/file_read.h"
#include "core/base/paths.h"
#include "core/base/runtime.h"
#include "core/base/strict_json.h"
#include "core/base/utf8.h"
#include "core/base/wall_clock.h"
#include "core/net/http_hops.h"
#include "core/net/http_request.h"
#include "core/net/service_addresses.h"
#include "core/state/app_state.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace content::icons {
namespace {

constexpr std::string_view kPngSignature("\x89PNG\r\n\x1a\n", 8);

// Reads four bytes with the highest first, as PNG stores its integers. The caller must have
// checked that at + 4 lies within bytes.
std::uint32_t big_endian(std::string_view bytes, std::size_t at) {
  const auto byte = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i]));
  };
  return (byte(0) << 24) | (byte(1) << 16) | (byte(2) << 8) | byte(3);
}

// Accepts UTF-8 text that starts as SVG or XML and contains none of a list of constructs. The
// match is plain text search over the whole lower-cased file, so a harmless title that contains
// "data:" is refused too.
bool safe_svg(std::string_view bytes) {
  if (!base::utf8::valid(bytes)) return false;
  std::size_t at = 0;
  // Skips byte order marks and leading whitespace, so that the start of the text can be compared
  // directly.
  while (at < bytes.size()) {
    std::size_t next = at;
    const char32_t c = base::utf8::next(bytes, next);
    if (c != U'\uFEFF' && !base::utf8::is_space(c)) break;
    at = next;
  }
  const std::string text = base::lower(bytes.substr(at));
  if (!text.starts_with("<svg") && !text.starts_with("<?xml")) return false;
  if (text.find("<svg") == std::string::npos) return false;
  // "<!" covers doctypes, comments and CDATA sections at once, and "href" also catches xlink:href.
  for (std::string_view banned : {"<!", "<script", "<foreignobject", "<iframe", "<image", "<use",
                                  "<style", "href", "url(", "javascript:", "data:"})
    if (text.find(banned) != std::string::npos) return false;
  // Matches attributes such as onload= in the lower-cased text. It can also hit ordinary words:
  // "one =" fits the pattern and is refused. Being static, the pattern is compiled once.
  static const RE2 event_handler(R"(\bon[a-z]+\s*=)");
  return !RE2::PartialMatch(text, event_handler);
}

// What a refresh call gathers from its fetches, in the order they finish.
struct Gathered {
  // Guards next and icons while the workers run. pending is filled before they start and is not
  // changed afterwards.
  std::mutex mutex;
  std::vector<std::string> pending;
  // Index of the first address not yet taken; moving it under the lock gives each address to
  // exactly one worker.
  std::size_t next = 0;
  std::vector<Icon> icons;
};

boost::asio::awaitable<void> fetch_worker(net::Client client, fs::path data_dir,
                                          std::shared_ptr<Gathered> gathered) {
  for (;;) {
    std::string url;
    {
      // The lock ends with this block, before the co_await: a std::mutex held across a suspension
      // could block the other workers or be released on another thread.
      std::lock_guard lock(gathered->mutex);
      if (gathered->next >= gathered->pending.size()) co_return;
      url = gathered->pending[gathered->next++];
    }
    auto icon = co_await fetch(client, data_dir, std::move(url));
    // An address that yields no icon is skipped without an error, so one failure does not end the
    // worker.
    if (!icon) continue;
    std::lock_guard lock(gathered->mutex);
    gathered->icons.push_back(std::move(*icon));
  }
}

base::AsyncMutex& refresh_lock() {
  static base::AsyncMutex lock;
  return lock;
}

Result<net::Client> icon_client() {
  net::ClientConfig config;
  config.user_agent = std::string(net::kUserAgent);
  config.connect_timeout = 5s;
  // Redirects are not followed, so the address checked by allowed is the one that is requested.
  config.redirects = net::Redirects::kNever;
  return net::Builder(std::move(config)).build();
}

}  // namespace

void to_json(json::value& out, const Icon& icon) {
  json::object object;
  object["url"] = icon.url;
  object["image"] = icon.image;
  out = std::move(object);
}

// Accepts https addresses on port 443 of the one CDN host, without user, password or fragment. The
// length is checked before parsing. The last test refuses a '#' anywhere in the text, whatever the
// parser makes of it.
bool allowed(std::string_view text) {
  if (text.size() > kMaxAddressBytes) return false;
  auto url = net::url_parts(text);
  if (!url) return false;
  if (url->scheme != "https") return false;
  if (url->host != net::kModrinthCdnHost) return false;
  if (url->port != "443") return false;
  return !url->user && !url->password && !url->fragment && text.find('#') == std::string_view::npos;
}

// Tells the type from the content alone; declared types play no part. The views returned point at
// string literals, so they stay valid after bytes is gone.
std::optional<std::string_view> mime(std::string_view bytes) {
  // Width and height follow the 8-byte signature and the 8 bytes of chunk length and type, at
  // offsets 16 and 20, hence the minimum of 24 bytes. A PNG with a side of 0 or above 2,048 is
  // refused outright.
  if (bytes.size() >= 24 && bytes.starts_with(kPngSignature)) {
    const std::uint32_t width = big_endian(bytes, 16), height = big_endian(bytes, 20);
    if (width >= 1 && width <= 2048 && height >= 1 && height <= 2048) return "image/png";
    return std::nullopt;
  }
  if (bytes.size() >= 3 && bytes.starts_with("\xff\xd8\xff")) return "image/jpeg";
  if (bytes.size() >= 6 && (bytes.starts_with("GIF87a") || bytes.starts_with("GIF89a")))
    return "image/gif";
  if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP")
    return "image/webp";
  if (safe_svg(bytes)) return "image/svg+xml";
  return std::nullopt;
}

fs::path path(const fs::path& data_dir, std::string_view url) {
  // The hash gives a file name of fixed length with no characters from the address in it, and the
  // same address leads to the same file each time.
  return data_dir / "cache" / "mod-icons" / (base::sha256_hex(url) + ".json");
}

// Trusts nothing in the cache file: a missing field, another address, bad base64, an oversized
// image or a type that no longer matches the bytes all count as not cached. Age is not judged
// here; that is left to fetch.
std::optional<Cached> read(const fs::path& data_dir, std::string_view url) {
  if (!allowed(url)) return std::nullopt;
  auto bytes = base::read_file_up_to(path(data_dir, url), kMaxCacheFileBytes);
  if (!bytes || !*bytes) return std::nullopt;
  auto value = base::parse(**bytes);
  if (!value || !value->is_object()) return std::nullopt;
  auto stored_url = json::text_member(*value, "url");
  auto stored_mime = json::text_member(*value, "mime");
  auto data = json::text_member(*value, "data");
  const json::value* checked = json::member(*value, "checked_at");
  auto checked_at = checked ? json::as_uint(*checked) : std::nullopt;
  if (!stored_url || !stored_mime || !data || !checked_at || *stored_url != url)
    return std::nullopt;
  auto decoded = base::decode(*data);
  // For unrecognised bytes mime gives nullopt, which compares unequal to any stored type, so such
  // a file is refused as well.
  if (!decoded || decoded->size() > kMaxImageBytes || mime(*decoded) != *stored_mime)
    return std::nullopt;
  return Cached{std::string(url), std::string(*stored_mime), *checked_at, std::string(*data)};
}

Icon image(const Cached& cached) {
  return {cached.url, "data:" + cached.mime + ";base64," + cached.data};
}

// Keeps permitted addresses in their given order and silently drops non-strings, refused addresses
// and repeats. The limit applies to the raw list, so dropped items count towards it too.
Result<std::vector<std::string>> urls(const std::vector<json::value>& sources) {
  if (sources.size() > kMaxSources) return fail(std::string(kTooManySources));
  std::vector<std::string> kept;
  for (const json::value& source : sources) {
    if (!source.is_string()) continue;
    std::string url(source.get_string());
    if (!allowed(url) || std::find(kept.begin(), kept.end(), url) != kept.end()) continue;
    kept.push_back(std::move(url));
  }
  return kept;
}

// Deletes the cache files with the oldest modification time until the rest fit the budget. With a
// budget of 10 and sizes 6, 5 and 4 from oldest to newest, removing the 6 leaves 9 and the loop
// stops.
void prune(const fs::path& cache_dir) {
  struct CacheFile {
    fs::path path;
    std::optional<std::pair<std::int64_t, long>> modified;
    std::uintmax_t size = 0;
  };
  std::vector<CacheFile> files;
  std::error_code error;
  fs::directory_iterator listing(cache_dir, error);
  if (error) return;
  for (auto it = listing; it != fs::directory_iterator(); it.increment(error)) {
    if (error) break;
    if (it->path().extension() != ".json") continue;
    struct stat info {};
    // lstat does not follow links, so symbolic links are neither counted nor removed.
    if (::lstat(it->path().c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    CacheFile file{it->path(), std::nullopt, static_cast<std::uintmax_t>(info.st_size)};
    if (info.st_mtim.tv_nsec >= 0 && info.st_mtim.tv_nsec < 1'000'000'000)
      file.modified = std::pair<std::int64_t, long>(info.st_mtim.tv_sec, info.st_mtim.tv_nsec);
    files.push_back(std::move(file));
  }
  std::stable_sort(files.begin(), files.end(), [](const CacheFile& a, const CacheFile& b) {
    // Files without a usable time sort first and so go first. Two of them compare as equal, which
    // keeps the ordering consistent for the sort.
    if (!a.modified || !b.modified) return !a.modified && b.modified;
    return *a.modified < *b.modified;
  });
  std::uintmax_t total = 0;
  for (const auto& file : files) total += file.size;
  for (const auto& file : files) {
    if (total <= kCacheBudgetBytes) break;
    // A file that cannot be removed still takes up space, so the total stays as it is and the next
    // file is tried.
    if (::unlink(file.path.c_str()) != 0) continue;
    total -= std::min(total, file.size);
  }
}

boost::asio::awaitable<std::optional<Icon>> fetch(net::Client client, fs::path data_dir,
                                                  std::string url) {
  auto look = [data_dir, url] { return read(data_dir, url); };
  std::optional<Cached> cached = co_await base::blocking(std::move(look));
  // Taken before the download and stored later as checked_at, so the age of an icon counts from
  // the start of its check.
  const std::uint64_t checked = base::seconds();
  // A stamp later than the current clock counts as stale; the first comparison also keeps the
  // unsigned subtraction from wrapping, as 900 - 1,000 would.
  if (cached && cached->checked_at <= checked && checked - cached->checked_at < kFreshSeconds)
    co_return image(*cached);

  // The body grows into one buffer of at most the cap, allocated once.
  auto body = std::make_shared<std::string>();
  net::Request request;
  request.url = url;
  request.total_limit = 15s;
  // Both callbacks share ownership of body with this coroutine, so the buffer lives as long as any
  // of them. The address of the response is checked again here, before any of its body is kept.
  request.on_head = [body](const net::Response& head) -> Result<void> {
    if (head.status >= 400) return fail(std::string("HTTP error"));
    if (!allowed(head.url)) return fail(std::string("address not allowed"));
    if (head.content_length && *head.content_length > kMaxImageBytes)
      return fail(std::string("too large"));
    body->reserve(head.content_length ? static_cast<std::size_t>(*head.content_length)
                                      : kMaxImageBytes);
    return {};
  };
  request.on_body = [body](std::string_view piece) -> Result<net::Flow> {
    // Needed even after the length check on the head, since a response may give no length or send
    // more than it stated.
    if (body->size() + piece.size() > kMaxImageBytes) return fail(std::string("too large"));
    body->append(piece);
    return net::Flow::kTaken;
  };
  auto outcome = co_await net::perform(client, std::move(request));
  std::optional<std::string_view> kind;
  if (outcome && outcome->status < 400) kind = mime(*body);
  if (!kind) {
    // A failed download or an unrecognised body falls back to the stale icon. The cache file keeps
    // its old stamp, so the next refresh tries again.
    if (cached) co_return image(*cached);
    co_return std::nullopt;
  }
  // Once encoded, the raw bytes are let go; the encoded ones are held once
  // for the page and once in the cache file's text until it is written.
  Icon fresh{url, base::data_url(*kind, *body)};
  *body = std::string();
  cached.reset();
  // The base64 part starts after the first comma: in "data:image/png;base64,AAAA" the comma is at
  // 21 and the data at 22.
  const std::size_t data_at = fresh.image.find(',') + 1;
  std::string text = "{\"url\":";
  text.reserve(fresh.image.size() + url.size() + 64);
  json::append_quoted(text, url);
  text += ",\"mime\":";
  json::append_quoted(text, *kind);
  text += ",\"checked_at\":" + std::to_string(checked) + ",\"data\":\"";
  // Copied without escaping, as base64 has no character that JSON would need escaped. The key
  // names here must match those that read looks up.
  text.append(fresh.image, data_at);
  text += "\"}";
  // The outcome of the write is ignored: without a cache file the icon is still returned, and a
  // later refresh downloads it again.
  auto store = [file = path(data_dir, url), text = std::move(text)] {
    (void)base::atomic_write(file, text);
  };
  // Waiting for the write means that the file is in place before the worker ends, so the later
  // prune counts it.
  co_await base::blocking(std::move(store));
  co_return fresh;
}

// Returns what the cache holds in the order of the sources, stale icons included, and leaves out
// addresses without a usable file.
boost::asio::awaitable<Result<std::vector<Icon>>> mod_icons_cached(
    state::AppState& state, std::vector<json::value> sources) {
  KS_CO_TRY_ASSIGN(std::vector<std::string> kept, urls(sources));
  auto job = [data_dir = state.data_dir(), kept = std::move(kept)] {
    std::vector<Icon> icons;
    for (const std::string& url : kept)
      if (auto cached = read(data_dir, url)) icons.push_back(image(*cached));
    return icons;
  };
  try {
    co_return co_await base::blocking(std::move(job));
  } catch (const std::exception&) {
    co_return fail(std::string(kCacheReadFailed));
  }
}

boost::asio::awaitable<Result<std::vector<Icon>>> mod_icons_refresh(
    state::AppState& state, std::vector<json::value> sources) {
  using namespace boost::asio::experimental::awaitable_operators;
  KS_CO_TRY_ASSIGN(std::vector<std::string> kept, urls(sources));
  // Held until this coroutine ends, so refreshes run one after another. A later call can then find
  // the icons that an earlier one has just stored and need not download them again.
  base::AsyncMutex::Guard serial = co_await refresh_lock().lock();
  auto client = icon_client();
  if (!client) co_return fail(std::string(kRefreshFailed));

  auto gathered = std::make_shared<Gathered>();
  gathered->pending = std::move(kept);
  const fs::path data_dir = state.data_dir();
  // The operator waits for all four workers, so no more than four fetches run at once and gathered
  // is complete afterwards.
  co_await (fetch_worker(*client, data_dir, gathered) &&
            fetch_worker(*client, data_dir, gathered) &&
            fetch_worker(*client, data_dir, gathered) && fetch_worker(*client, data_dir, gathered));

  auto trim = [cache_dir = data_dir / "cache" / "mod-icons"] { prune(cache_dir); };
  try {
    // A failure to trim is swallowed, because the icons are already in hand and a later refresh
    // will trim again.
    co_await base::blocking(std::move(trim));
  } catch (const std::exception&) {
  }
  std::lock_guard lock(gathered->mutex);
  co_return std::move(gathered->icons);
}

}  // namespace content::icons

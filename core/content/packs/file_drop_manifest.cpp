/*
 * Turns a pack archive's modrinth.index.json into a checked Manifest, and finds the pack address
 * held in a dropped link file. For an archive, pack_json fetches and parses the index, and
 * parse_manifest then checks its fields and gathers the files to install. For a link, address
 * tries the known formats in turn until one gives a URL. Both routes pass their URLs through
 * pack_url, so a link and a manifest download obey the same host list, while target paths go
 * through pack_path. The first rule broken ends the work with a message, and no state is kept
 * between calls.
 */
#include "core/content/packs/file_drop_manifest.h"

#include <curl/curl.h>

#include <array>
#include <memory>
#include <set>

#include "core/base/ascii.h"
#include "core/base/file_read.h"
#include "core/base/sentences.h"
#include "core/base/strict_json.h"
#include "core/base/utf8.h"
#include "core/content/packs/archive_entries.h"
#include "core/content/packs/binary_property_list.h"
#include "core/net/service_addresses.h"

namespace content::packs {
namespace {

constexpr std::string_view kManifestUnreadable = "无法读取整合包清单";
constexpr std::string_view kManifestTooLarge = "MRPACK 清单过大";
constexpr std::string_view kManifestNotJson = "MRPACK 清单不是有效 JSON";
// 8 MiB (8 × 1024 × 1024). It bounds both the size recorded in the archive and the bytes really
// read, since the two can differ.
constexpr std::uint64_t kMaxManifestBytes = 8'388'608;
constexpr std::string_view kWrongFormat = "仅支持 Minecraft MRPACK 格式版本 1。";
constexpr std::string_view kNoDependencies = "整合包缺少依赖清单";
constexpr std::string_view kNoGameVersion = "整合包缺少 Minecraft 版本";
constexpr std::string_view kBadGameVersion = "整合包的 Minecraft 版本无效";
constexpr std::string_view kTwoLoaders = "整合包同时声明多个加载器，未自动猜测。";
constexpr std::string_view kBadLoaderVersion = "加载器版本无效";
constexpr std::string_view kUnsupportedComponent = "整合包要求暂未支持的组件：{}。";
constexpr std::string_view kBadFileList = "整合包文件清单无效";
constexpr std::string_view kTooManyFiles = "整合包文件数量超过 1 万个";
constexpr std::string_view kDuplicatePath = "整合包清单有重复的目标路径";
constexpr std::string_view kBadClientMarker = "整合包客户端环境标记无效";
constexpr std::string_view kBadSizeOrAddresses = "整合包文件大小或下载地址数量无效";
constexpr std::string_view kSizeOverflow = "整合包大小溢出";
constexpr std::string_view kTotalTooLarge = "整合包文件总大小超过 16 GB";
constexpr std::string_view kBadHash = "整合包文件缺少有效的 {} 校验值";
constexpr std::string_view kUnsafePath = "整合包清单包含不安全的目标路径";
constexpr std::string_view kReservedName = "整合包包含系统保留文件名";
constexpr std::string_view kLinkTooLarge = "整合包链接文件过大";
constexpr std::string_view kLinkNotText = "链接文件不是 UTF-8 文本";
constexpr std::string_view kBadAddress = "整合包文件地址无效";
constexpr std::string_view kHostNotAllowed =
    "整合包下载地址不在 Modrinth、GitHub、GitLab 或 CurseForge 受信任来源中。";

constexpr std::array<std::string_view, 9> kPackHosts = {
    net::kModrinthCdnHost,
    "github.com",
    "raw.githubusercontent.com",
    "objects.githubusercontent.com",
    "release-assets.githubusercontent.com",
    "gitlab.com",
    "edge.forgecdn.net",
    "mediafilez.forgecdn.net",
    "media.forgecdn.net",
};

struct LoaderKey {
  std::string_view key;
  std::string_view loader;
};
// Pairs a dependency key of the manifest with the loader name stored in Manifest. parse_manifest
// also uses the keys as its list of known components, so a loader missing here is refused as
// unsupported.
constexpr std::array<LoaderKey, 4> kLoaderKeys = {{
    {"forge", "forge"},
    {"neoforge", "neoforge"},
    {"fabric-loader", "fabric"},
    {"quilt-loader", "quilt"},
}};

bool ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool ascii_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// ASCII letters, digits, "_", ".", "+" and "-", 1 to 120 of them.
bool version_text(std::string_view text) {
  if (text.empty() || text.size() > 120) return false;
  for (char c : text)
    if (!ascii_alnum(c) && c != '_' && c != '.' && c != '+' && c != '-') return false;
  return true;
}

// Takes either letter case and leaves the text as it is, so code that compares a hash from the
// manifest has to allow for upper-case digits.
bool hex_digits(std::string_view text, std::size_t count) {
  if (text.size() != count) return false;
  for (char c : text)
    if (!ascii_hex_digit(c)) return false;
  return true;
}

// Covers the ASCII controls, DEL and the C1 range up to U+009F. It needs a decoded character: in
// raw UTF-8, bytes 0x80 to 0x9F also occur inside ordinary letters.
bool control(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

// Checks only the shape of one "files" entry; parse_manifest judges the values. A missing sha1 or
// sha512 is not refused here but leaves its string empty, which later fails the digit count unless
// the client skips the file.
std::optional<PackFile> read_pack_file(const json::value& value) {
  auto path = json::text_member(value, "path");
  const json::value* hashes = json::member(value, "hashes");
  const json::array* downloads = json::array_member(value, "downloads");
  auto size = json::uint_member(value, "fileSize");
  if (!path || !hashes || !hashes->is_object() || !downloads || !size) return std::nullopt;
  PackFile file;
  file.path = std::string(*path);
  for (const auto& [key, hash] : hashes->get_object()) {
    // Hashes under other keys are ignored, yet they must still be strings or the whole entry is
    // refused.
    if (!hash.is_string()) return std::nullopt;
    if (key == "sha1") file.sha1 = std::string(hash.get_string());
    if (key == "sha512") file.sha512 = std::string(hash.get_string());
  }
  for (const json::value& address : *downloads) {
    if (!address.is_string()) return std::nullopt;
    file.downloads.emplace_back(address.get_string());
  }
  file.file_size = *size;
  const json::value* env = json::member(value, "env");
  // A missing or null "env", or one without "client", leaves file.client as PackFile initialises
  // it. That initial value must be one of the three markers parse_manifest accepts.
  if (env && !env->is_null()) {
    if (!env->is_object()) return std::nullopt;
    for (const auto& [key, marker] : env->get_object())
      if (!marker.is_string()) return std::nullopt;
    if (auto client = json::text_member(*env, "client")) file.client = std::string(*client);
  }
  return file;
}

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// Gives nothing when the URL lacks the part, because curl then returns an error code. The text
// belongs to curl, so it is copied before curl_free.
std::optional<std::string> url_part(CURLU* url, CURLUPart which) {
  char* text = nullptr;
  if (curl_url_get(url, which, &text, 0) != CURLUE_OK || !text) return std::nullopt;
  std::string out(text);
  curl_free(text);
  return out;
}

// The first "<key>URL</key>", white space, "<string>…</string>" in the text.
std::optional<std::string> property_list_address(std::string_view text) {
  constexpr std::string_view kKey = "<key>URL</key>";
  constexpr std::string_view kOpen = "<string>";
  constexpr std::string_view kClose = "</string>";
  for (std::size_t at = text.find(kKey); at != std::string_view::npos;
       at = text.find(kKey, at + 1)) {
    std::size_t position = at + kKey.size();
    // Stops at the end of the text at the latest, which keeps the substr below in range; a start
    // past the end would throw.
    while (position < text.size() &&
           (text[position] == ' ' || text[position] == '\t' || text[position] == '\n' ||
            text[position] == '\r' || text[position] == '\f' || text[position] == '\v'))
      ++position;
    if (text.substr(position, kOpen.size()) != kOpen) continue;
    position += kOpen.size();
    // The value ends at the first "<", which must open "</string>". An empty value or another tag
    // there sends the search on to the next URL key.
    std::size_t end = text.find('<', position);
    if (end == std::string_view::npos || end == position) continue;
    if (text.substr(end, kClose.size()) != kClose) continue;
    std::string value(text.substr(position, end - position));
    // Searching on from amp + 1 decodes each entity once: "a=1&amp;b=2" gives "a=1&b=2", and
    // "&amp;amp;" gives "&amp;" rather than "&". Other entities stay as written.
    for (std::size_t amp = value.find("&amp;"); amp != std::string::npos;
         amp = value.find("&amp;", amp + 1))
      value.replace(amp, 5, "&");
    return value;
  }
  return std::nullopt;
}

// Returns the first line that starts with "URL=" in capitals once trimmed. "BASEURL=" does not
// match, and section headers are not looked at.
std::optional<std::string> shortcut_address(std::string_view text) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::string_view trimmed = base::utf8::trim(line);
    if (trimmed.starts_with("URL=")) return std::string(base::utf8::trim(trimmed.substr(4)));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

// The last resort: takes the whole text as the address. It always returns something, perhaps an
// empty string, and leaves the verdict to pack_url.
std::string plain_address(std::string_view text) {
  std::string_view trimmed = base::utf8::trim(text);
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  while (trimmed.starts_with(kByteOrderMark)) trimmed.remove_prefix(kByteOrderMark.size());
  return std::string(trimmed);
}

}  // namespace

std::span<const std::string_view> pack_hosts() {
  return kPackHosts;
}

// Accepts a relative path with "/" between its parts. The rules of Windows apply on every system,
// so a pack gets the same answer everywhere.
Result<void> pack_path(std::string_view path) {
  if (path.empty() || path.size() > 1024) return fail(std::string(kUnsafePath));
  // The length 3 is needed because the set contains a NUL, at which a plain literal would end.
  // Backslash and colon are refused since Windows reads them as a separator and as a drive or
  // stream mark.
  if (path.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos ||
      path.front() == '/')
    return fail(std::string(kUnsafePath));
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    std::size_t slash = path.find('/', start);
    // A doubled or trailing slash yields an empty part, which the next loop refuses: "mods//a.jar"
    // splits into "mods", "" and "a.jar".
    parts.push_back(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  for (std::string_view part : parts) {
    // Windows drops trailing dots and spaces from names, so "mods." would land in "mods" and slip
    // past the duplicate check on paths.
    if (part.empty() || part == "." || part == ".." || part.ends_with('.') || part.ends_with(' '))
      return fail(std::string(kUnsafePath));
  }
  for (std::size_t at = 0; at < path.size();) {
    char32_t c = base::utf8::next(path, at);
    if (control(c) || c == '<' || c == '>' || c == '"' || c == '|' || c == '?' || c == '*')
      return fail(std::string(kUnsafePath));
  }
  for (std::string_view part : parts) {
    // Windows reserves device names whatever extension follows, so only the text before the first
    // dot counts: "NUL.txt" becomes "nul" and "com1.tar.gz" becomes "com1", while "com10" passes.
    std::string stem = base::lower(part.substr(0, part.find('.')));
    bool numbered = stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) &&
                    stem[3] >= '0' && stem[3] <= '9';
    if (stem == "con" || stem == "prn" || stem == "aux" || stem == "nul" || numbered)
      return fail(std::string(kReservedName));
  }
  return {};
}

// Drops control characters and those Windows forbids in file names, and keeps at most 48
// characters. Dropped ones do not count towards the 48. "My: Pack?" becomes "My Pack"; if nothing
// is left, the default name is returned.
std::string nice_name(std::string_view text) {
  constexpr std::u32string_view kDropped = U"/\\:*?\"<>|";
  std::string kept;
  std::size_t count = 0;
  for (std::size_t at = 0; at < text.size() && count < 48;) {
    std::size_t start = at;
    char32_t c = base::utf8::next(text, at);
    if (control(c) || kDropped.find(c) != std::u32string_view::npos) continue;
    kept.append(base::utf8::lossy(text.substr(start, at - start)));
    ++count;
  }
  std::string name(base::utf8::trim(kept));
  return name.empty() ? std::string(kDefaultPackName) : name;
}

Result<void> pack_url(std::string_view url) {
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  // curl reads a C string and would stop at a NUL, leaving the rest of the URL unchecked.
  // CURLU_NON_SUPPORT_SCHEME lets unfamiliar schemes parse, so they meet the https rule below
  // instead of failing as malformed.
  if (!parsed || url.find('\0') != std::string_view::npos ||
      curl_url_set(parsed.get(), CURLUPART_URL, std::string(url).c_str(),
                   CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return fail(std::string(kBadAddress));
  auto scheme = url_part(parsed.get(), CURLUPART_SCHEME);
  auto host = url_part(parsed.get(), CURLUPART_HOST);
  auto user = url_part(parsed.get(), CURLUPART_USER);
  bool has_password = url_part(parsed.get(), CURLUPART_PASSWORD).has_value();
  // Any "#" starts a fragment, an empty one included, which the parser may
  // not report.
  bool has_fragment = url.find('#') != std::string_view::npos;
  if (!scheme || *scheme != "https" || (user && !user->empty()) || has_password || has_fragment ||
      !host)
    return fail(std::string(kHostNotAllowed));
  std::string normalised = base::lower(*host);
  for (std::string_view allowed : kPackHosts)
    if (normalised == allowed) return {};
  return fail(std::string(kHostNotAllowed));
}

// Returns only an address that pack_url has accepted.
Result<std::string> address(const std::filesystem::path& link_file) {
  std::error_code error;
  auto size = std::filesystem::file_size(link_file, error);
  if (error) return fail(base::os_error_text(error.value()));
  if (size > kMaxLinkFileSize) return fail(std::string(kLinkTooLarge));
  auto bytes = base::read_file_up_to(link_file, kMaxLinkFileSize);
  if (!bytes) return fail(std::string(kLinkNotText));
  // The file may have grown since its size was read.
  if (!*bytes) return fail(std::string(kLinkTooLarge));
  std::string_view text = **bytes;
  std::optional<std::string> found;
  if (text.starts_with(kBinaryPropertyListMagic)) {
    // The binary form the system writes today; it is no text, so it is read
    // before the UTF-8 check.
    found = binary_property_list_text(text, "URL");
    if (!found) return fail(std::string(kLinkNotText));
  } else {
    if (!base::utf8::valid(text)) return fail(std::string(kLinkNotText));
    // The order matters: plain_address accepts any text, so it must come last, after the two
    // formats that can report no match.
    found = shortcut_address(text);
    if (!found) found = property_list_address(text);
    if (!found) found = plain_address(text);
  }
  KS_TRY(pack_url(*found));
  return *found;
}

// An archive without the index is no error: the result is then a success holding an empty
// optional, which callers must tell apart from a failure.
Result<std::optional<json::value>> pack_json(const worlds::world_import::Archive& archive) {
  std::optional<std::uint64_t> index = find_entry(archive, "modrinth.index.json");
  if (!index) return std::optional<json::value>();
  std::optional<worlds::world_import::Entry> entry =
      worlds::world_import::read_entry(archive, *index);
  if (!entry) return fail(std::string(kManifestUnreadable));
  if (entry->size > kMaxManifestBytes) return fail(std::string(kManifestTooLarge));
  // One byte above the limit is allowed through, so that an entry that is too long shows up in the
  // size check below.
  KS_TRY_ASSIGN(std::string bytes, read_entry_bytes(archive, *index, kMaxManifestBytes + 1));
  // The recorded size may understate what the entry inflates to.
  if (bytes.size() > kMaxManifestBytes) return fail(std::string(kManifestTooLarge));
  Result<json::value> parsed = base::parse_tolerant(bytes);
  if (!parsed) return fail(std::string(kManifestNotJson));
  return std::optional<json::value>(std::move(*parsed));
}

Result<Manifest> parse_manifest(const json::value& manifest) {
  if (!manifest.is_object() || json::int_member(manifest, "formatVersion") != 1 ||
      json::text_member(manifest, "game") != "minecraft")
    return fail(std::string(kWrongFormat));
  Manifest out;
  auto name = json::text_member(manifest, "name");
  out.name = nice_name(name ? *name : kDefaultPackName);
  // Shown beside the name only: a pack without a readable one still installs.
  if (auto version = json::text_member(manifest, "versionId")) {
    out.version = nice_name(*version);
    // nice_name falls back to the default pack name when nothing readable is left, which would
    // make no sense as a version.
    if (out.version == kDefaultPackName) out.version.clear();
  }

  const json::value* dependencies = json::member(manifest, "dependencies");
  if (!dependencies || !dependencies->is_object()) return fail(std::string(kNoDependencies));
  const json::value& deps = *dependencies;
  auto minecraft = json::text_member(deps, "minecraft");
  if (!minecraft) return fail(std::string(kNoGameVersion));
  if (!version_text(*minecraft)) return fail(std::string(kBadGameVersion));
  out.minecraft = std::string(*minecraft);

  out.loader = "vanilla";
  bool loader_taken = false;
  for (const LoaderKey& entry : kLoaderKeys) {
    const json::value* version = json::member(deps, entry.key);
    if (!version) continue;
    // The key's presence alone counts, so a second loader is refused before its version is looked
    // at.
    if (loader_taken) return fail(std::string(kTwoLoaders));
    if (!version->is_string() || !version_text(version->get_string()))
      return fail(std::string(kBadLoaderVersion));
    loader_taken = true;
    out.loader = std::string(entry.loader);
    out.loader_version = std::string(version->get_string());
  }
  // Sorting the keys makes the reported component independent of their order in the JSON. The
  // views point into `manifest`, which outlives the set.
  std::set<std::string_view> keys;
  for (const auto& [key, value] : deps.get_object()) keys.insert(key);
  for (std::string_view key : keys) {
    bool known = key == "minecraft";
    for (const LoaderKey& entry : kLoaderKeys) known = known || key == entry.key;
    if (!known) return fail(base::fill(kUnsupportedComponent, {key}));
  }

  const json::array* files = json::array_member(manifest, "files");
  if (!files) return fail(std::string(kBadFileList));
  std::vector<PackFile> listed;
  listed.reserve(std::min<std::size_t>(files->size(), kMaxPackFiles));
  for (const json::value& element : *files) {
    auto file = read_pack_file(element);
    if (!file) return fail(std::string(kBadFileList));
    listed.push_back(std::move(*file));
  }
  if (listed.size() > kMaxPackFiles) return fail(std::string(kTooManyFiles));

  std::set<std::string> lowered_paths;
  std::uint64_t total = 0;
  for (PackFile& file : listed) {
    KS_TRY(pack_path(file.path));
    // Paths are compared in lower case because "mods/A.jar" and "mods/a.jar" are one file on a
    // case-insensitive disk. Files the client skips take part too.
    if (!lowered_paths.insert(base::utf8::lower(file.path)).second)
      return fail(std::string(kDuplicatePath));
    if (file.client != "required" && file.client != "optional" && file.client != "unsupported")
      return fail(std::string(kBadClientMarker));
    // Files not meant for the client leave here, so their size, hashes and addresses are neither
    // checked nor counted in the total, and they do not reach the result.
    if (file.client == "unsupported") continue;
    if (file.file_size > kMaxPackFileSize || file.downloads.empty() || file.downloads.size() > 10)
      return fail(std::string(kBadSizeOrAddresses));
    // Tested before adding, as an unsigned sum would wrap round to a small number and pass the
    // limit below.
    if (total > UINT64_MAX - file.file_size) return fail(std::string(kSizeOverflow));
    total += file.file_size;
    if (total > kMaxPackTotalSize) return fail(std::string(kTotalTooLarge));
    // Both hashes are required: 20 bytes of SHA-1 make 40 digits and 64 bytes of SHA-512 make 128.
    if (!hex_digits(file.sha1, 40)) return fail(base::fill(kBadHash, {"sha1"}));
    if (!hex_digits(file.sha512, 128)) return fail(base::fill(kBadHash, {"sha512"}));
    for (const std::string& download : file.downloads) KS_TRY(pack_url(download));
    out.files.push_back(std::move(file));
  }
  return out;
}

}  // namespace content::packs

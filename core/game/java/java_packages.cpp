/*
 * Holds the built-in list of Java runtime packages and the rules that decide whether a package may
 * be downloaded and from where. The table is embedded JSON text that read_package_table turns into
 * JavaPackage rows, checking only that the fields are present and of the right type. package_valid
 * judges the content: it takes the address apart with libcurl's URL parser and ties vendor, host
 * and path together. download_sources does no checks of its own and just lists the addresses to
 * try, in order. Nothing here touches the network or keeps mutable state.
 */
#include "core/game/java/java_packages.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

#include "core/base/json.h"
#include "core/base/strict_json.h"
#include "core/net/service_addresses.h"

namespace game::java {

namespace {

// The vendors' published SHA-256 of each file belongs in "sha256". Until a
// row carries it, the row fails the package rule before any download and the
// official metadata service is asked instead.
constexpr std::string_view kBuiltinTable = R"json(
[
{"major":8,"os":"mac","arch":"aarch64","vendor":"zulu","url":"https://cdn.azul.com/zulu/bin/zulu8.98.0.107-ca-jre8.0.512-macosx_aarch64.tar.gz","sha256":"","size":40166300,"filename":"zulu8.98.0.107-ca-jre8.0.512-macosx_aarch64.tar.gz"},
{"major":8,"os":"mac","arch":"x64","vendor":"temurin","url":"https://github.com/adoptium/temurin8-binaries/releases/download/jdk8u504-b01/OpenJDK8U-jre_x64_mac_hotspot_8u504b01.tar.gz","sha256":"","size":44361038,"filename":"OpenJDK8U-jre_x64_mac_hotspot_8u504b01.tar.gz"},
{"major":8,"os":"windows","arch":"x64","vendor":"temurin","url":"https://github.com/adoptium/temurin8-binaries/releases/download/jdk8u504-b01/OpenJDK8U-jre_x64_windows_hotspot_8u504b01.zip","sha256":"","size":40104826,"filename":"OpenJDK8U-jre_x64_windows_hotspot_8u504b01.zip"},
{"major":16,"os":"mac","arch":"aarch64","vendor":"zulu","url":"https://cdn.azul.com/zulu/bin/zulu16.32.15-ca-jre16.0.2-macosx_aarch64.tar.gz","sha256":"","size":38401600,"filename":"zulu16.32.15-ca-jre16.0.2-macosx_aarch64.tar.gz"},
{"major":16,"os":"mac","arch":"x64","vendor":"zulu","url":"https://cdn.azul.com/zulu/bin/zulu16.32.15-ca-jre16.0.2-macosx_x64.tar.gz","sha256":"","size":46600100,"filename":"zulu16.32.15-ca-jre16.0.2-macosx_x64.tar.gz"},
{"major":16,"os":"windows","arch":"x64","vendor":"zulu","url":"https://cdn.azul.com/zulu/bin/zulu16.32.15-ca-jre16.0.2-win_x64.zip","sha256":"","size":45841500,"filename":"zulu16.32.15-ca-jre16.0.2-win_x64.zip"},
{"major":17,"os":"mac","arch":"aarch64","vendor":"temurin","url":"https://github.com/adoptium/temurin17-binaries/releases/download/jdk-17.0.21%2B9/OpenJDK17U-jre_aarch64_mac_hotspot_17.0.21_9.tar.gz","sha256":"","size":42822064,"filename":"OpenJDK17U-jre_aarch64_mac_hotspot_17.0.21_9.tar.gz"},
{"major":17,"os":"mac","arch":"x64","vendor":"temurin","url":"https://github.com/adoptium/temurin17-binaries/releases/download/jdk-17.0.21%2B9/OpenJDK17U-jre_x64_mac_hotspot_17.0.21_9.tar.gz","sha256":"","size":37713920,"filename":"OpenJDK17U-jre_x64_mac_hotspot_17.0.21_9.tar.gz"},
{"major":17,"os":"windows","arch":"x64","vendor":"temurin","url":"https://github.com/adoptium/temurin17-binaries/releases/download/jdk-17.0.20.1%2B1/OpenJDK17U-jre_x64_windows_hotspot_17.0.20.1_1.zip","sha256":"","size":43780109,"filename":"OpenJDK17U-jre_x64_windows_hotspot_17.0.20.1_1.zip"},
{"major":21,"os":"mac","arch":"aarch64","vendor":"temurin","url":"https://github.com/adoptium/temurin21-binaries/releases/download/jdk-21.0.13%2B9/OpenJDK21U-jre_aarch64_mac_hotspot_21.0.13_9.tar.gz","sha256":"","size":47935740,"filename":"OpenJDK21U-jre_aarch64_mac_hotspot_21.0.13_9.tar.gz"},
{"major":21,"os":"mac","arch":"x64","vendor":"temurin","url":"https://github.com/adoptium/temurin21-binaries/releases/download/jdk-21.0.13%2B9/OpenJDK21U-jre_x64_mac_hotspot_21.0.13_9.tar.gz","sha256":"","size":41902098,"filename":"OpenJDK21U-jre_x64_mac_hotspot_21.0.13_9.tar.gz"},
{"major":21,"os":"windows","arch":"x64","vendor":"temurin","url":"https://github.com/adoptium/temurin21-binaries/releases/download/jdk-21.0.13%2B9/OpenJDK21U-jre_x64_windows_hotspot_21.0.13_9.zip","sha256":"","size":49106397,"filename":"OpenJDK21U-jre_x64_windows_hotspot_21.0.13_9.zip"},
{"major":25,"os":"mac","arch":"aarch64","vendor":"temurin","url":"https://github.com/adoptium/temurin25-binaries/releases/download/jdk-25.0.5%2B8/OpenJDK25U-jre_aarch64_mac_hotspot_25.0.5_8.tar.gz","sha256":"","size":56298727,"filename":"OpenJDK25U-jre_aarch64_mac_hotspot_25.0.5_8.tar.gz"},
{"major":25,"os":"mac","arch":"x64","vendor":"temurin","url":"https://github.com/adoptium/temurin25-binaries/releases/download/jdk-25.0.5%2B8/OpenJDK25U-jre_x64_mac_hotspot_25.0.5_8.tar.gz","sha256":"","size":42207761,"filename":"OpenJDK25U-jre_x64_mac_hotspot_25.0.5_8.tar.gz"},
{"major":25,"os":"windows","arch":"x64","vendor":"temurin","url":"https://github.com/adoptium/temurin25-binaries/releases/download/jdk-25.0.5%2B8/OpenJDK25U-jre_x64_windows_hotspot_25.0.5_8.zip","sha256":"","size":58589419,"filename":"OpenJDK25U-jre_x64_windows_hotspot_25.0.5_8.zip"}
])json";

}  // namespace

std::string_view builtin_package_table() {
  return kBuiltinTable;
}

namespace {}  // namespace

// All or nothing: the first unreadable row discards the rows read before it and returns
// kBuiltinTableBroken, without saying which row it was. An empty array is no error and gives an
// empty vector.
Result<std::vector<JavaPackage>> read_package_table(std::string_view text) {
  auto parsed = base::parse(text);
  if (!parsed) return fail(std::string(kBuiltinTableBroken));
  const json::array* table = parsed->if_array();
  if (!table) return fail(std::string(kBuiltinTableBroken));
  std::vector<JavaPackage> packages;
  for (const json::value& row : *table) {
    if (!row.is_object()) return fail(std::string(kBuiltinTableBroken));
    // Returns false when the member cannot be read as text; `out` is then left as it was. The text
    // is copied, so the package does not depend on the parsed document.
    auto text_of = [&](const char* key, std::string& out) {
      auto text = json::text_member(row, key);
      if (!text) return false;
      out = std::string(*text);
      return true;
    };
    // Numbers must be non-negative integers: "8" in quotes and -1 are both refused.
    auto number_of = [&](const char* key, std::uint64_t& out) {
      auto number = json::uint_member(row, key);
      if (!number) return false;
      out = *number;
      return true;
    };
    JavaPackage package;
    if (!number_of("major", package.major) || !text_of("os", package.os) ||
        !text_of("arch", package.arch) || !text_of("vendor", package.vendor) ||
        !text_of("url", package.url) || !text_of("sha256", package.sha256) ||
        !number_of("size", package.size) || !text_of("filename", package.filename))
      return fail(std::string(kBuiltinTableBroken));
    packages.push_back(std::move(package));
  }
  return packages;
}

namespace {

// The parts of an address that package_valid judges. A port is not kept, so it takes no part in
// the decision.
struct UrlParts {
  std::string scheme, host, path;
  bool has_user = false, has_password = false;
};

struct CurlUrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// With flags 0 libcurl neither guesses a missing scheme nor accepts one it does not support, so
// "x" gives nullopt. It also resolves "." and ".." segments, so a prefix check sees the normalised
// path.
std::optional<UrlParts> parse_url(const std::string& text) {
  std::unique_ptr<CURLU, CurlUrlDeleter> url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK)
    return std::nullopt;
  // curl_url_get hands over an allocated string, which is copied and then released with curl_free.
  // A false result means the part is absent or could not be read.
  auto part = [&](CURLUPart which, std::string& out) {
    char* value = nullptr;
    if (curl_url_get(url.get(), which, &value, 0) != CURLUE_OK) return false;
    out = value;
    curl_free(value);
    return true;
  };
  UrlParts parts;
  if (!part(CURLUPART_SCHEME, parts.scheme) || !part(CURLUPART_HOST, parts.host))
    return std::nullopt;
  part(CURLUPART_PATH, parts.path);
  std::string ignored;
  parts.has_user = part(CURLUPART_USER, ignored);
  parts.has_password = part(CURLUPART_PASSWORD, ignored);
  return parts;
}

// Exactly 64 hex digits in either case, the length of a SHA-256 digest written as text.
bool hex64(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

}  // namespace

// An address that cannot be parsed gives kUrlInvalid; each later failure gives the same
// kPackageRejected, so the order of those checks does not show in the result. All rules must hold
// at once: changing the vendor without its address is refused.
Result<void> package_valid(const JavaPackage& package, const platform::PlatformIdentity& system) {
  auto url = parse_url(package.url);
  if (!url) return fail(std::string(kUrlInvalid));
  auto refuse = [] { return fail(std::string(kPackageRejected)); };
  if (package.vendor == "temurin") {
    // For major 21 this is /adoptium/temurin21-binaries/releases/download/. The text after the
    // number keeps major 2 from matching a temurin21 path.
    std::string prefix =
        "/adoptium/temurin" + std::to_string(package.major) + "-binaries/releases/download/";
    if (url->host != net::kTemurinReleaseHost || !url->path.starts_with(prefix)) return refuse();
  } else if (package.vendor == "zulu") {
    if (url->host != net::kZuluDownloadHost || !url->path.starts_with("/zulu/bin/"))
      return refuse();
  } else {
    return refuse();
  }
  if (url->scheme != "https" || url->has_user || url->has_password) return refuse();
  // The identity lists the systems whose packages it takes, which may be more than its own.
  if (std::ranges::find(system.java_package_oses, package.os) == system.java_package_oses.end())
    return refuse();
  if (package.arch != "x64" && package.arch != "aarch64") return refuse();
  const std::string& name = package.filename;
  // The name must stay a single path component: slashes would lead into other directories, and a
  // colon has a meaning of its own in Windows paths.
  if (name.empty() || name.find_first_of("/\\:") != std::string::npos) return refuse();
  if (!name.ends_with(package.os == "windows" ? ".zip" : ".tar.gz")) return refuse();
  if (!hex64(package.sha256)) return refuse();
  // Both limits are inclusive: 1 and kMaxPackageBytes pass.
  if (package.size < 1 || package.size > kMaxPackageBytes) return refuse();
  return {};
}

// The official address comes last, whatever the vendor; only temurin packages have mirrors to put
// before it, so the list holds three entries or one.
std::vector<DownloadSource> download_sources(const JavaPackage& package) {
  std::vector<DownloadSource> sources;
  if (package.vendor == "temurin") {
    // Gives, for example, /21/jre/x64/linux/jre.tar.gz. The release tag in the official address
    // plays no part, so on a mirror the file name alone tells builds of one major version apart.
    std::string tail = "/" + std::to_string(package.major) + "/jre/" + package.arch + "/" +
                       package.os + "/" + package.filename;
    sources.push_back({"清华大学", std::string(net::kJavaMirrorTsinghua) + tail});
    sources.push_back({"南京大学", std::string(net::kJavaMirrorNanjing) + tail});
  }
  sources.push_back({"官方源", package.url});
  return sources;
}

}  // namespace game::java

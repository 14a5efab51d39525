/*
 * Answers requests of the private scheme from two sources: pictures on disk, read by serve_asset,
 * and embedded files, looked up by serve_page. serve_page_request splits the address, picks the
 * source by its decoded path and adds the policy header to whatever comes back, refusals included.
 * A picture passes the same location and type checks twice, first on its resolved path and then on
 * the file actually opened. Failures are returned as plain-text answers with a status, not thrown.
 */
#include "platform/web_view/page_scheme.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>

#include "platform/file_descriptor.h"
#include "platform/web_view/launcher_url.h"

namespace platform::web {
namespace {

SchemeResponse plain(int status, std::string_view text) {
  return {.status = status,
          .content_type = "text/plain; charset=utf-8",
          .body = std::string(text),
          .headers = {}};
}

// Gives the extension with its dot in lower case: "/x/A.PNG" yields ".png". A dot before the last
// slash belongs to a folder, so "/a.b/c" yields an empty string. The cast to unsigned char is
// needed because tolower is undefined for negative values.
std::string lower_extension(std::string_view path) {
  std::size_t slash = path.rfind('/');
  std::size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  std::string extension(path.substr(dot));
  std::ranges::transform(extension, extension.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return extension;
}

// Follows symbolic links and removes "." and ".." parts; nothing is returned when the path does
// not exist.
std::optional<std::string> resolved(const std::string& path) {
  std::unique_ptr<char, decltype(&free)> real(::realpath(path.c_str(), nullptr), free);
  if (!real) return std::nullopt;
  return std::string(real.get());
}

// Inside the data directory and of a picture type; the refusal otherwise.
std::optional<SchemeResponse> refusal(const std::string& file, const std::string& root) {
  // The directory itself is inside (its relative path is "."); its type is refused next.
  bool inside = file == root || (file.size() > root.size() && file.starts_with(root) &&
                                 (root == "/" || file[root.size()] == '/'));
  // The character after the root must be a slash: with root "/data", "/data/a.png" is inside and
  // "/data2/a.png" is not. Both paths must already be resolved for this comparison to mean
  // anything.
  if (!inside) return plain(403, kAssetOutside);
  static constexpr std::array<std::string_view, 5> kPictures = {".png", ".jpg", ".jpeg", ".webp",
                                                                ".gif"};
  if (std::ranges::find(kPictures, lower_extension(file)) == kPictures.end())
    return plain(403, kAssetType);
  return std::nullopt;
}

SchemeResponse serve_asset(const std::string& requested, const std::string& data_dir) {
  auto file = resolved(requested);
  // The data directory is resolved as well, since it may itself be reached through a link and
  // would then never be a prefix of the resolved file.
  auto root = resolved(data_dir);
  if (!file || !root) return plain(404, kNotFound);
  if (auto refused = refusal(*file, *root)) return *refused;

  // O_NONBLOCK keeps the open from waiting for a writer if the path is a named pipe, and
  // O_NOFOLLOW makes it fail if the last part has become a symbolic link.
  platform::FileDescriptor opened(platform::retry_on_eintr(
      [&] { return ::open(file->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK); }));
  if (!opened.valid()) return plain(404, kNotFound);
  // The path may have changed since it was resolved: the checks hold for the
  // file that was opened, which is the one served.
  std::array<char, PATH_MAX> real{};
  std::string self = "/proc/self/fd/" + std::to_string(opened.get());
  // The link names the file behind the descriptor. readlink adds no terminating zero, so the
  // string is built from the returned length.
  ssize_t length = ::readlink(self.c_str(), real.data(), real.size() - 1);
  if (length <= 0) return plain(404, kNotFound);
  std::string opened_path(real.data(), static_cast<std::size_t>(length));
  if (auto refused = refusal(opened_path, *root)) return *refused;
  struct stat info {};
  // Checked before the buffer is allocated, so the size is bounded and known to be that of a
  // regular file. A file of exactly kAssetMaxBytes is still served.
  if (::fstat(opened.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
      static_cast<std::uint64_t>(info.st_size) > kAssetMaxBytes)
    return plain(404, kNotFound);

  std::string bytes(static_cast<std::size_t>(info.st_size), '\0');
  std::size_t filled = 0;
  // One read may deliver less than asked for, so reading goes on until the buffer is full. A zero
  // means the file has shrunk since fstat, and the resize below then drops the unfilled tail;
  // bytes added since are not read.
  while (filled < bytes.size()) {
    ssize_t got = platform::retry_on_eintr(
        [&] { return ::read(opened.get(), bytes.data() + filled, bytes.size() - filled); });
    if (got < 0) return plain(404, kNotFound);
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  bytes.resize(filled);
  return {.status = 200,
          .content_type = std::string(content_type_of(opened_path)),
          .body = std::move(bytes),
          .headers = {{"X-Content-Type-Options", "nosniff"}}};
}

// Looks for an exact embedded name first, with the leading slashes removed. A missing name with an
// extension, such as "/old.js", is a 404, so a script request never receives HTML. A name without
// one, such as "/settings", gets index.html.
SchemeResponse serve_page(std::string_view path, std::span<const platform::EmbeddedFile> pages) {
  std::string_view name = path;
  while (name.starts_with('/')) name.remove_prefix(1);
  if (const auto* file = platform::find_embedded(pages, name))
    return {.status = 200,
            .content_type = std::string(content_type_of(name)),
            .body = std::string(file->bytes),
            .headers = {}};
  if (!lower_extension(name).empty()) return plain(404, kNotFound);
  // Any other path is one of the pages' own routes.
  const auto* index = platform::find_embedded(pages, "index.html");
  if (!index) return plain(404, kNotFound);
  return {.status = 200,
          .content_type = "text/html; charset=utf-8",
          .body = std::string(index->bytes),
          .headers = {}};
}

}  // namespace

// The match is on the lower-case extension, and unknown ones are served as plain bytes. This list
// is wider than the picture types refusal() accepts: ".svg" has a type here for embedded files but
// is refused from the data directory.
std::string_view content_type_of(std::string_view path) {
  std::string extension = lower_extension(path);
  struct Type {
    std::string_view extension;
    std::string_view type;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".webp", "image/webp"},
      {".gif", "image/gif"},
      {".svg", "image/svg+xml"},
  };
  for (const Type& type : kTypes)
    if (type.extension == extension) return type.type;
  return "application/octet-stream";
}

SchemeResponse serve_page_request(std::string_view uri, const std::string& data_dir,
                                  std::span<const EmbeddedFile> pages, std::string_view policy) {
  PageRequest request = page_request(uri);
  // The path is compared whole, so "/__asset/" or "/__asset2" goes to the embedded pages.
  SchemeResponse answer = request.path == "/__asset" ? serve_asset(request.asset_path, data_dir)
                                                     : serve_page(request.path, pages);
  answer.headers.emplace_back("Content-Security-Policy", std::string(policy));
  return answer;
}

}  // namespace platform::web

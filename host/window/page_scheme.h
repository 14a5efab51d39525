#pragma once
// The "quon" scheme: the embedded page set, and local pictures of the data
// directory under "/__asset". Every answer carries the page policy.

#include <span>
#include <string>
#include <string_view>

#include "platform/embedded_files.h"
#include "platform/web_view/web_window.h"

namespace window {

inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' "
    "data: blob:; font-src 'self'; connect-src 'self'; object-src 'none'; frame-src 'none'; "
    "base-uri 'self'";
inline constexpr std::string_view kNotFound = "404 page not found";
inline constexpr std::string_view kAssetOutside = "资源不在启动器目录中";
inline constexpr std::string_view kAssetType = "不支持的图片格式";
inline constexpr std::size_t kAssetMaxBytes = 16 * 1024 * 1024;

// The answer to one request of the scheme.
platform::web::SchemeResponse serve_page_request(std::string_view uri, const std::string& data_dir,
                                                 std::span<const platform::EmbeddedFile> pages);

// The type a file is served with, from its extension.
std::string_view content_type_of(std::string_view path);

}  // namespace window

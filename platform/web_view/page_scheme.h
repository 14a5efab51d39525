#pragma once
// The pages' private scheme: the embedded page set, and local pictures of
// the data directory under "/__asset". Every answer carries the caller's
// page policy.

#include <span>
#include <string>
#include <string_view>

#include "platform/embedded_files.h"
#include "platform/web_view/web_window.h"

namespace platform::web {

inline constexpr std::string_view kNotFound = "404 page not found";
inline constexpr std::string_view kAssetOutside = "资源不在启动器目录中";
inline constexpr std::string_view kAssetType = "不支持的图片格式";
inline constexpr std::size_t kAssetMaxBytes = 16 * 1024 * 1024;

// The answer to one request of the scheme, with `policy` as its content
// security policy.
SchemeResponse serve_page_request(std::string_view uri, const std::string& data_dir,
                                  std::span<const EmbeddedFile> pages, std::string_view policy);

// The type a file is served with, from its extension.
std::string_view content_type_of(std::string_view path);

}  // namespace platform::web

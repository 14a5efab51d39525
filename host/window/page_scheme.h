#pragma once
// The "quon" scheme as the desktop host serves it: the window layer's page
// scheme (platform/web_view/page_scheme.h) under the host's page policy.

#include <span>
#include <string>
#include <string_view>

#include "platform/embedded_files.h"
#include "platform/web_view/page_scheme.h"
#include "platform/web_view/web_window.h"

namespace window {

inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' "
    "data: blob:; font-src 'self'; connect-src 'self'; object-src 'none'; frame-src 'none'; "
    "base-uri 'self'";
using platform::web::content_type_of;
using platform::web::kAssetMaxBytes;
using platform::web::kAssetOutside;
using platform::web::kAssetType;
using platform::web::kNotFound;

// The answer to one request of the scheme.
inline platform::web::SchemeResponse serve_page_request(
    std::string_view uri, const std::string& data_dir,
    std::span<const platform::EmbeddedFile> pages) {
  return platform::web::serve_page_request(uri, data_dir, pages, kContentSecurityPolicy);
}

}  // namespace window

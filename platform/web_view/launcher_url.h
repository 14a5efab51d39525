#pragma once
// Which addresses count as our own pages, and which may go to the browser.

#include <string>
#include <string_view>

namespace platform::web {

inline constexpr std::string_view kPageOrigin = "quon://localhost/";

// The scheme "quon" (any letter case) and the host exactly "localhost":
// no port, no user information.
bool is_launcher_page(std::string_view uri);

// "https" exactly, a host and no user information.
bool opens_in_browser(std::string_view uri);

struct PageRequest {
  std::string path;        // decoded, "/" at least
  std::string asset_path;  // the first "path" query value, decoded
};
PageRequest page_request(std::string_view uri);

// The "/__asset" address of a local file.
std::string asset_uri(std::string_view path);

}  // namespace platform::web

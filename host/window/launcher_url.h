#pragma once
// Which addresses count as our own pages, and which may go to the browser:
// the window layer's rules (platform/web_view/launcher_url.h).

#include "platform/web_view/launcher_url.h"

namespace window {

using platform::web::asset_uri;
using platform::web::is_launcher_page;
using platform::web::kPageOrigin;
using platform::web::opens_in_browser;
using platform::web::page_request;
using platform::web::PageRequest;

}  // namespace window

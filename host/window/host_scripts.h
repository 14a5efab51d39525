#pragma once
// Scripts built into the host: the window layer's page scripts
// (platform/web_view/page_scripts.h).

#include <span>

#include "platform/embedded_files.h"
#include "platform/web_view/page_scripts.h"

namespace window {

// "bridge.js": the pages' shell interface, given to the main frame first.
inline std::span<const platform::EmbeddedFile> host_scripts() {
  return platform::web::page_scripts();
}

}  // namespace window

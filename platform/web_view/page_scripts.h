#pragma once
// Scripts the window layer gives our pages.

#include <span>

#include "platform/embedded_files.h"

namespace platform::web {

// "bridge.js": the pages' shell interface, given to the main frame first.
std::span<const EmbeddedFile> page_scripts();

}  // namespace platform::web

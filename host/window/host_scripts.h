#pragma once
// Scripts built into the host.

#include <span>

#include "platform/embedded_files.h"

namespace window {

// "bridge.js": the pages' shell interface, given to the main frame first.
std::span<const platform::EmbeddedFile> host_scripts();

}  // namespace window

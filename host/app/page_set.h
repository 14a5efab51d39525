#pragma once
// The launcher's pages as the host serves them: "index.html", "assets/",
// the icon "128x128.png" and the built-in themes "themes.json".

#include <span>

#include "platform/embedded_files.h"

namespace app {

std::span<const platform::EmbeddedFile> page_set();

// One embedded file's bytes; empty when the set has no such file.
std::string_view page_file(std::string_view path);

}  // namespace app

#pragma once
// The launcher's pages as both windows serve them: "index.html", "assets/"
// (with the built-in themes as the module "assets/themes.js"), the icon
// "128x128.png" and the built-in themes "themes.json".

#include <span>
#include <string_view>

#include "platform/embedded_files.h"

namespace pages {

std::span<const platform::EmbeddedFile> page_set();

// One embedded file's bytes; empty when the set has no such file.
std::string_view page_file(std::string_view path);

}  // namespace pages

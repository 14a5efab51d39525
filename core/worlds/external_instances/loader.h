#pragma once
// Which mod loader a version file of another launcher's folder runs on.

#include <string>

#include "core/base/json_fwd.h"

namespace worlds::external_instances {

// "Quilt", "NeoForge", "Fabric", "Forge", or "原版" when none of their marks
// appears anywhere in the (resolved) version document. Never fails.
std::string loader(const json::value& version);

}  // namespace worlds::external_instances

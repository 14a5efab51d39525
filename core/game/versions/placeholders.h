#pragma once
// Argument lists of a version file and the "${name}" placeholders in them.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json_fwd.h"
#include "platform/platform_identity.h"

namespace game::versions {

// Placeholder name (without "${" and "}") → the text it stands for.
using Variables = std::map<std::string, std::string, std::less<>>;

// Replaces every known placeholder in one left-to-right pass. A substituted
// value is never scanned again, so a folder whose name looks like a
// placeholder stays as it is. Unknown placeholders are kept.
std::string expand(std::string_view text, const Variables& variables);

// The texts of an argument list (strings, and the values of items whose rules
// allow on `system`), each expanded. Anything but an array gives an empty list.
std::vector<std::string> arguments(
    const json::value& list, const Variables& variables,
    const platform::PlatformIdentity& system = platform::this_platform());

}  // namespace game::versions

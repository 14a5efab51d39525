#pragma once
// Whether a library entry or an argument item of a version file applies here.
// Rules are judged for macOS on an x86_64 processor, with no optional feature
// switched on.

#include <string>
#include <string_view>

#include "core/state/json_fwd.h"

namespace minecraft {

// The processor name rules are matched against.
inline constexpr std::string_view kRuleArch = "x86_64";

// Answers true for an item without a rule list, false for an empty one, else
// the action of the last rule that applies ("allow" allows).
bool rules_allow_for_os(const json::value& item);

// The system release text that `os.version` patterns are matched against:
// the output of `uname -r`, read once per process.
const std::string& system_release();

}  // namespace minecraft

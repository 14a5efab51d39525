#pragma once
// The user's locale as the system names it (for example "zh_CN", "en_US@rg=gbzzzz"
// or "de_DE.UTF-8"); empty when it cannot be read.

#include <string>

namespace platform {
// The Linux layer takes LC_ALL, then LC_MESSAGES, then LANG, the first that is set and not empty.
std::string system_locale();
}  // namespace platform

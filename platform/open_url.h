#pragma once
// Opening a web address in the player's default browser.

#include <string_view>

namespace platform {

// Starts the opener for `url` (an "https" address the caller has checked)
// and returns at once; 0 when it started, else the error number.
int open_url(std::string_view url);

}  // namespace platform

#pragma once
// The command-line arguments this process was started with, as the system
// keeps them, for code that runs far from main().

#include <optional>
#include <string>

namespace platform {

// The first argument after the program name, or nothing when there is none.
std::optional<std::string> first_process_argument();

}  // namespace platform

#pragma once
// The core's own web-view application for systems too old for the desktop
// host: the program keeps the state and the commands, the window module
// (opened beside the core only here) the main loop and the windows.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "core/legacy/shell/shell_interface.h"

namespace legacy {

inline constexpr const char* kCouldNotStart = "Kestrove could not start";
inline constexpr const char* kWindowConfiguration = "Legacy window configuration";
// What a start prints when no window can be shown (no display, no module).
inline constexpr const char* kNotAvailable = kCouldNotStart;
// The first argument that starts an instance with no window.
inline constexpr std::string_view kLaunchOffline = "--launch-offline";

// The program's window list (a JSON array of window objects) as the
// module's window records; nothing when it does not read. A window without
// "label" is "main".
std::optional<std::vector<shell::WindowSpec>> window_specs(std::string_view text);

// The records for a start with `arguments` (argv after the program name):
// none is created at start when the first is exactly "--launch-offline".
void apply_launch_mode(std::vector<shell::WindowSpec>& windows,
                       const std::vector<std::string>& arguments);

// The window module beside this executable, opened over `program`; its
// error when the module cannot be loaded or no window can be shown.
Result<shell::Shell*> open_window_module(shell::Program& program, const shell::Options& options);

// Builds and runs the legacy application from the untouched process arguments.
// Never returns.
[[noreturn]] void run(int argc, char** argv);

}  // namespace legacy

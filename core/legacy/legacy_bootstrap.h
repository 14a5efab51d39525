#pragma once
// The core's own web-view application for systems too old for the desktop host.

namespace legacy {

inline constexpr const char* kNotAvailable =
    "The legacy window of kestrove-quon-core is not available in this build; "
    "start the core through the desktop host, or set KESTROVE_CORE_DATA_DIR to run it windowless.";

// Builds and runs the legacy application from the untouched process arguments.
// Never returns.
[[noreturn]] void run(int argc, char** argv);

}  // namespace legacy

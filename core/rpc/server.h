#pragma once
// The core's windowless mode: the line protocol on the standard streams,
// serving the command vocabulary until the host closes the input.

#include <string_view>

namespace rpc {

inline constexpr std::string_view kDataDirRequired = "KESTROVE_CORE_DATA_DIR is required";
inline constexpr std::string_view kDataDirNotAbsolute = "Core data directory must be absolute";
inline constexpr std::string_view kInitializationFailed =
    "Compatibility core initialization failed";

// Never returns: the process ends through end of input (status 0) or an
// aborted start (status 1, the reason on standard error, no ready frame).
[[noreturn]] void run();

}  // namespace rpc

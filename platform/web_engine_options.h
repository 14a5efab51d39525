#pragma once
// Options for the web engine's script engine in our own web process. The
// engine reads them from the environment when its web process starts, and
// that process inherits the environment of the program that shows the
// window; so the window program sets them once, before any thread of its
// own, and the spawn layer keeps them from every other child (the core, the
// desktop's opener and, through the core, the game), which must start as
// they would without us.

#include <string_view>
#include <utility>

namespace platform {

// The pages' scripts are small and run once per change; what is heavy
// (documents, JSON, images, base64) is the engine's own code. Without the
// compiling tiers the web process is about 9 MB smaller and a bridge call
// costs the same.
inline constexpr std::pair<std::string_view, std::string_view> kWebEngineOptions[] = {
    {"JSC_useJIT", "false"},
};

// Sets kWebEngineOptions in this process's environment. Call it before any
// thread starts: the environment is not safe to change while others read it.
void set_web_engine_options();

// True for a variable of kWebEngineOptions: "JSC_useJIT=false" or "JSC_useJIT".
bool is_web_engine_option(std::string_view entry);

}  // namespace platform

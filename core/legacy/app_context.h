#pragma once
// What the application is, as the headless server and the legacy GUI both
// announce it: identity, package information, the pages' security policy,
// icons, the permission texts, the window list, the updater's settings and
// the one table of window plugin commands the pages may call.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.h"
#include "platform/embedded_files.h"

namespace legacy {

inline constexpr std::string_view kIdentifier = "app.vantlock.launcher";
inline constexpr std::string_view kVersion = "0.6.22";
inline constexpr std::string_view kProductName = "Kestrove";

// The origins of the page bridge: its scheme and the HTTP origin it is served under.
inline constexpr std::string_view kBridgeOrigins = "ipc: http://bridge.localhost";

inline constexpr std::string_view kContextThreadFailed = "unable to create thread with 8MiB stack";
inline constexpr std::string_view kContextPanicked = "building the generated context panicked";
inline constexpr int kContextPanicStatus = 101;

// The label of the application's one window.
inline constexpr std::string_view kMainWindow = "main";

struct PackageInfo {
  std::string name, version, authors, description, package_name;
};

// One text the system shows when it asks the user for a permission.
struct UsageText {
  std::string key, text;
};

struct AppContext {
  std::string identifier;
  std::string version;
  std::string product_name;
  PackageInfo package;
  std::string content_security_policy;
  std::vector<std::string> bundle_icons;  // paths, in bundle order
  std::string window_icon_png;            // the window's icon, PNG bytes
  std::vector<UsageText> usage_texts;
  // The window list, the embedded JSON text as it is.
  std::string windows;
  // The updater's settings: endpoints, pubkey, requireSignedVersion, windows.
  json::value updater;
  // The "plugin:" commands the pages of window "main" may call; every other
  // plugin command, and every one from another window, is refused.
  std::vector<std::string> granted;
};

// The policy's nine directives in order, each "name sources", joined by "; ".
std::string content_security_policy();

// Whether window `window` may call the plugin command `command`.
bool plugin_granted(const AppContext& context, std::string_view window, std::string_view command);

// Builds every value from constants (and the update key of the build).
AppContext inner_context();

using ContextBuilder = AppContext (*)();

// Runs `inner` on a thread of its own with an 8 MiB stack and waits for it.
// Ends the process with status 101 when that thread cannot start (with
// kContextThreadFailed)
// or when `inner` throws (one line naming kContextPanicked).
AppContext app_context(ContextBuilder inner = &inner_context);

// The embedded files of this room: "windows.json", "icon.png".
std::span<const platform::EmbeddedFile> context_files();

}  // namespace legacy

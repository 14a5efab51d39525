/*
 * Assembles the fixed description of the desktop application: identity, package data, content
 * policy, embedded icon and windows, updater settings and the commands the page may call.
 * app_context() runs the builder it is given on a separate thread with a stack of known size and
 * waits for it. If the thread cannot start or the builder throws, the process ends with a message,
 * so a caller that gets a context back gets a complete one.
 */
#include "core/legacy/app_context.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>

#include "core/net/service_addresses.h"

namespace legacy {
namespace {

// 8 shifted left by 20 bits is 8,388,608 bytes, or 8 MiB.
constexpr std::size_t kBuilderStack = 8u << 20;

struct Directive {
  std::string_view name, sources;
};

// connect-src is filled in from kBridgeOrigins.
constexpr Directive kPolicy[] = {
    {"default-src", "'self'"},
    {"script-src", "'self'"},
    {"style-src", "'self' 'unsafe-inline'"},
    {"img-src", "'self' data: blob:"},
    {"font-src", "'self'"},
    {"connect-src", kBridgeOrigins},
    {"object-src", "'none'"},
    {"frame-src", "'none'"},
    {"base-uri", "'self'"},
};

// Window operations, the event channel, paths and the two file panels; no
// notification, updater or message box command, and nothing for any window
// but "main".
constexpr std::string_view kGranted[] = {
    "plugin:window|hide",
    "plugin:window|show",
    "plugin:window|close",
    "plugin:window|restore",
    "plugin:window|maximize",
    "plugin:window|minimize",
    "plugin:window|unmaximize",
    "plugin:window|unminimize",
    "plugin:window|toggle_maximize",
    "plugin:window|set_focus",
    "plugin:window|is_focused",
    "plugin:window|is_maximized",
    "plugin:window|get_all_windows",
    "plugin:window|start_dragging",
    "plugin:event|listen",
    "plugin:event|unlisten",
    "plugin:event|emit",
    "plugin:event|emit_to",
    "plugin:path|resolve_directory",
    "plugin:path|resolve",
    "plugin:path|normalize",
    "plugin:path|join",
    "plugin:path|dirname",
    "plugin:path|extname",
    "plugin:path|basename",
    "plugin:path|is_absolute",
    "plugin:dialog|open",
    "plugin:dialog|save",
};

// A path that is not embedded gives an empty string rather than an error.
std::string embedded(std::string_view path) {
  const platform::EmbeddedFile* file = platform::find_embedded(context_files(), path);
  return file ? std::string(file->bytes) : std::string();
}

// Shared between app_context() and its thread without a lock: the thread alone writes the results,
// and they are read only after the join.
struct Build {
  ContextBuilder inner;
  std::optional<AppContext> context;
  std::string failure;
  bool threw = false;
};

// Exceptions are caught here because one that left a thread's start function would terminate the
// process before the message could be printed.
void* build_on_thread(void* argument) {
  auto* build = static_cast<Build*>(argument);
  pthread_setname_np(pthread_self(), "context-build");
  try {
    build->context.emplace(build->inner());
  } catch (const std::exception& error) {
    build->threw = true;
    build->failure = error.what();
  } catch (...) {
    // Such an exception carries no text, so `failure` stays empty and only `threw` records it.
    build->threw = true;
  }
  return nullptr;
}

// _Exit runs no exit handlers or static destructors, so the line is flushed by hand first.
[[noreturn]] void stop(std::string_view line) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  std::fflush(stderr);
  std::_Exit(kContextPanicStatus);
}

}  // namespace

// Puts the separator before every directive but the first, so the text starts "default-src 'self';
// script-src 'self'; " and has no trailing semicolon.
std::string content_security_policy() {
  std::string policy;
  for (const Directive& directive : kPolicy) {
    if (!policy.empty()) policy += "; ";
    policy.append(directive.name).append(" ").append(directive.sources);
  }
  return policy;
}

// Commands match by their whole text, with no prefixes or wildcards, so a new command needs its
// own entry in the list.
bool plugin_granted(const AppContext& context, std::string_view window, std::string_view command) {
  if (window != kMainWindow) return false;
  for (const std::string& granted : context.granted)
    if (granted == command) return true;
  return false;
}

AppContext inner_context() {
  AppContext context;
  context.identifier = std::string(kIdentifier);
  context.version = std::string(kVersion);
  context.product_name = std::string(kProductName);
  context.package = {.name = std::string(kProductName),
                     .version = std::string(kVersion),
                     .authors = "Kestrove",
                     .description = "Kestrove AI Minecraft Launcher",
                     .package_name = "kestrove-quon-core"};
  context.content_security_policy = content_security_policy();
  context.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                          "icons/icon.icns", "icons/icon.ico"};
  context.window_icon_png = embedded("icon.png");
  context.usage_texts = {
      {"NSAppleEventsUsageDescription",
       "Kestrove 通过系统授权对话框执行你确认的管理员命令，不会接收或保存管理员密码。"},
      {"NSDocumentsFolderUsageDescription", "管理你选择的 Minecraft 实例与存档。"},
      {"NSDownloadsFolderUsageDescription", "导入你选择的游戏实例和主题。"},
      {"NSLocalNetworkUsageDescription",
       "Kestrove 检测本机联机地址和路由器 UPnP，并与好友的 Minecraft 世界直接连接。"},
  };
  context.windows = embedded("windows.json");
  context.updater = json::value{
      {"endpoints", json::array{json::string(net::kUpdateFeed)}},
      {"pubkey", net::update_public_key()},
      {"requireSignedVersion", true},
      {"windows", json::value{{"installMode", "quiet"}}},
  };
  for (std::string_view command : kGranted) context.granted.emplace_back(command);
  return context;
}

// `build` lives on this function's stack, which works because the function does not return before
// the thread has been joined.
AppContext app_context(ContextBuilder inner) {
  Build build{.inner = inner};
  pthread_attr_t attributes;
  pthread_t thread;
  // The steps stop at the first one that fails, so the thread is never created with a stack size
  // that was refused.
  bool started = pthread_attr_init(&attributes) == 0 &&
                 pthread_attr_setstacksize(&attributes, kBuilderStack) == 0 &&
                 pthread_create(&thread, &attributes, build_on_thread, &build) == 0;
  pthread_attr_destroy(&attributes);
  if (!started) stop(kContextThreadFailed);
  pthread_join(thread, nullptr);
  if (build.threw || !build.context) {
    // The builder's own message follows after a colon when there is one.
    std::string line(kContextPanicked);
    if (!build.failure.empty()) line += ": " + build.failure;
    stop(line);
  }
  return std::move(*build.context);
}

}  // namespace legacy

#include "core/legacy/legacy_bootstrap.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "core/base/json.h"
#include "core/base/strict_json.h"
#include "platform/own_executable.h"
#include "platform/platform_identity.h"

namespace legacy {
namespace {

std::optional<int> size_member(const json::value& window, std::string_view key) {
  const json::value* given = json::member(window, key);
  if (!given) return std::nullopt;
  auto number = json::as_int(*given);
  if (!number || *number < 0 || *number > 100000) return -1;
  return static_cast<int>(*number);
}

}  // namespace

std::optional<std::vector<shell::WindowSpec>> window_specs(std::string_view text) {
  auto parsed = base::parse(text);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  std::vector<shell::WindowSpec> windows;
  for (const json::value& window : parsed->as_array()) {
    if (!window.is_object()) return std::nullopt;
    shell::WindowSpec spec;
    spec.label = "main";
    if (const json::value* label = json::member(window, "label")) {
      auto text = json::as_text(*label);
      if (!text || text->empty()) return std::nullopt;
      spec.label = std::string(*text);
    }
    if (const json::value* title = json::member(window, "title")) {
      auto text = json::as_text(*title);
      if (!text) return std::nullopt;
      spec.title = std::string(*text);
    }
    struct Size {
      std::string_view key;
      int shell::WindowSpec::*field;
    };
    for (const Size& size :
         {Size{"width", &shell::WindowSpec::width}, Size{"height", &shell::WindowSpec::height},
          Size{"minWidth", &shell::WindowSpec::min_width},
          Size{"minHeight", &shell::WindowSpec::min_height}}) {
      auto value = size_member(window, size.key);
      if (value && *value < 0) return std::nullopt;
      if (value) spec.*size.field = *value;
    }
    for (auto [key, field] : {std::pair{"resizable", &shell::WindowSpec::resizable},
                              std::pair{"visible", &shell::WindowSpec::visible}}) {
      const json::value* given = json::member(window, key);
      if (!given) continue;
      if (!given->is_bool()) return std::nullopt;
      spec.*field = given->as_bool();
    }
    windows.push_back(std::move(spec));
  }
  return windows;
}

void apply_launch_mode(std::vector<shell::WindowSpec>& windows,
                       const std::vector<std::string>& arguments) {
  if (arguments.empty() || arguments.front() != kLaunchOffline) return;
  for (shell::WindowSpec& window : windows) window.visible = false;
}

Result<shell::Shell*> open_window_module(shell::Program& program, const shell::Options& options) {
  auto self = platform::own_executable();
  if (!self) return fail(self.error().text());
  std::filesystem::path module = std::filesystem::path(*self).parent_path() /
                                 std::string(platform::this_platform().legacy_shell_module);
  // Kept for the life of the process: the window layer it maps never goes.
  void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!handle) {
    const char* why = ::dlerror();
    return fail(why ? why : module.string());
  }
  auto open = reinterpret_cast<shell::OpenShell>(::dlsym(handle, shell::kOpenShellSymbol));
  if (!open) return fail(module.string() + ": " + shell::kOpenShellSymbol);
  std::string error;
  shell::Shell* opened = open(&program, &options, &error);
  if (!opened) return fail(error.empty() ? std::string(kCouldNotStart) : error);
  return opened;
}

void run(int, char**) {
  // The window shell does not exist yet: say so plainly instead of pretending to start.
  std::fprintf(stderr, "%s\n", kNotAvailable);
  std::exit(1);
}

}  // namespace legacy

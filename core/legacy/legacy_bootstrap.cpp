/*
 * Starts the windowed application: builds the program side through a registered maker, loads the
 * window module from the executable's directory, joins the two and runs the loop until the process
 * exits with its code. set_program_maker has to be called before run, which otherwise stops with
 * the fixed message. Failures reported before the loop go to stderr and end the process with
 * status 1.
 */
#include "core/legacy/legacy_bootstrap.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "platform/own_executable.h"
#include "platform/platform_identity.h"

namespace legacy {
namespace {

// A function-local static is built on first use, so the maker can be set even before main begins.
ProgramMaker& program_maker() {
  static ProgramMaker make;
  return make;
}

[[noreturn]] void stop(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

}  // namespace

void set_program_maker(ProgramMaker make) {
  program_maker() = std::move(make);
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

void run(int argc, char** argv) {
  AppContext context = app_context();
  if (!program_maker()) stop(kCouldNotStart);
  // With argc at 0 the range is empty; otherwise argv[0] is left out.
  std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  ProgramSide side = program_maker()(std::move(context), std::move(arguments));
  if (!side.options) stop(side.options.error());
  auto shell = open_window_module(*side.program, *side.options);
  // The module's own error is dropped here, whereas an options error is printed as it stands.
  if (!shell) stop(kCouldNotStart);
  side.attach(**shell);
  int code = (*shell)->run();
  std::fflush(stdout);
  std::fflush(stderr);
  // The program's threads and the module's windows go with the process.
  std::_Exit(code);
}

}  // namespace legacy

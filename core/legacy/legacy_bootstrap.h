#pragma once
// The core's own web-view application for systems too old for the desktop
// host: the program side keeps the state and the commands, the window
// module (opened beside the core, here only) the main loop and the windows.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/base/result.h"
#include "core/legacy/app_context.h"
#include "core/legacy/shell/shell_interface.h"

namespace legacy {

inline constexpr const char* kCouldNotStart = "Kestrove could not start";
// What a start prints when no window can be shown (no display, no module).
inline constexpr const char* kNotAvailable = kCouldNotStart;

// The program side as the start-up needs it: the program the module
// answers to, what the module is opened with, and the hand-over of the
// opened module before its loop runs.
struct ProgramSide {
  std::unique_ptr<shell::Program> program;
  Result<shell::Options> options;
  std::function<void(shell::Shell&)> attach;
};
// Makes the program side from the context and the arguments after the
// program name. It lives above this room; main sets it.
using ProgramMaker =
    std::function<ProgramSide(AppContext context, std::vector<std::string> arguments)>;
void set_program_maker(ProgramMaker make);

// The window module beside this executable, opened over `program`; its
// error when the module cannot be loaded or no window can be shown.
Result<shell::Shell*> open_window_module(shell::Program& program, const shell::Options& options);

// The start-up in its order: the context, the program side with its window
// list ("Legacy window configuration" when it does not read), the module
// ("Kestrove could not start" when it cannot open, also for want of a
// display), then the loop, whose code ends the process. The program's setup
// runs when the loop starts; the pages load once it has succeeded.
[[noreturn]] void run(int argc, char** argv);

}  // namespace legacy

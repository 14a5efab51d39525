/*
 * Runs a command to its end with its input, output and errors all on pipes, and hands back what it
 * wrote with its exit status.
 */
#include "tests/support/tool_run.h"

#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "platform/spawn.h"

namespace test_support {

ToolRun run_tool(const std::vector<std::string>& command, const std::string& input) {
  ToolRun run;
  platform::SpawnRequest request;
  request.program = command.at(0);
  request.arguments.assign(command.begin() + 1, command.end());
  request.standard_input = platform::StandardStream::pipe();
  request.standard_output = platform::StandardStream::pipe();
  request.standard_error = platform::StandardStream::pipe();
  auto child = platform::spawn(request);
  // A failed start looks like an abnormal exit: status stays -1 and both texts stay empty.
  if (!child) return run;
  // Input and errors get threads of their own because a pipe holds little: a tool blocked on one
  // full pipe would stop serving the others, and both sides would wait forever.
  std::thread writer([&] {
    (void)platform::write_all(child->standard_input.get(), input);
    // Closing the pipe is what tells a tool that reads to the end of its input to finish.
    child->standard_input.reset();
  });
  std::thread error_reader([&] {
    char buffer[4096];
    ssize_t got;
    while ((got = ::read(child->standard_error.get(), buffer, sizeof buffer)) > 0)
      run.errors.append(buffer, static_cast<std::size_t>(got));
  });
  char buffer[4096];
  ssize_t got;
  while ((got = ::read(child->standard_output.get(), buffer, sizeof buffer)) > 0)
    run.output.append(buffer, static_cast<std::size_t>(got));
  writer.join();
  error_reader.join();
  auto status = platform::reap(child->pid);
  if (status && WIFEXITED(*status)) run.status = WEXITSTATUS(*status);
  return run;
}

}  // namespace test_support

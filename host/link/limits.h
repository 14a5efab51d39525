#pragma once
// Every time limit of the link to the core, in one place. The values are the
// ones the client runs with; tests shorten them to reach a limit quickly.

#include <chrono>
#include <string>
#include <string_view>
#include <unordered_map>

namespace host::link {

using std::chrono::milliseconds;

struct Limits {
  // Start plus the ready line, counted from the call that needed the core.
  milliseconds start{12'000};
  // One frame written to the core's input.
  milliseconds write{5'000};
  // Quiet spell after which an idle core is released.
  milliseconds idle{25'000};
  // The idle check and every host-side change made past the core.
  milliseconds offline{8'000};
  // Focus reports and the release question.
  milliseconds control{5'000};
  // How long the waiter lets the reader drain once the core has exited.
  milliseconds drain{1'000};

  // Commands not named in `commands`.
  milliseconds command{60'000};
  // Commands with limits of their own.
  std::unordered_map<std::string, milliseconds> commands = default_command_limits();

  milliseconds for_command(std::string_view name) const;

  static std::unordered_map<std::string, milliseconds> default_command_limits();
};

}  // namespace host::link

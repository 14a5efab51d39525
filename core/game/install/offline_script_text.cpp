/*
 * Puts the launch script together line by line from fixed pieces and a rules table. Paths and ids
 * go through shell_quote, while the note and the variable's name are inserted as they stand and so
 * must already be fit for a shell script.
 */
#include "core/game/install/offline_script_text.h"

#include "core/process/shell_quote.h"

namespace game::install {
namespace {

constexpr std::string_view kShebang = "#!/bin/sh";
constexpr std::string_view kFallbackKestrove =
    "if [ ! -x \"$BIN\" ] && [ -x /Applications/Kestrove.app/Contents/MacOS/vantlock ]; then "
    "BIN=/Applications/Kestrove.app/Contents/MacOS/vantlock; fi";
// Tests BIN anew, so it takes effect only if neither the given executable nor the first installed
// copy can run.
constexpr std::string_view kFallbackVantlock =
    "if [ ! -x \"$BIN\" ] && [ -x /Applications/Vantlock.app/Contents/MacOS/vantlock ]; then "
    "BIN=/Applications/Vantlock.app/Contents/MacOS/vantlock; fi";
// The blanks at both ends separate the flag from the program before it and the id after it.
constexpr std::string_view kOfflineFlag = " --launch-offline ";

}  // namespace

std::string offline_script_text(std::string_view executable, std::string_view id,
                                std::string_view data_dir, const OfflineScriptRules& rules) {
  std::string text;
  for (std::string_view line : {kShebang, rules.note}) (text += line) += '\n';
  if (!rules.data_dir_variable.empty())
    ((((text += "export ") += rules.data_dir_variable) += '=') += process::shell_quote(data_dir)) +=
        '\n';
  // With the fallback the program sits in BIN, so that the two tests can replace it before exec;
  // without it the quoted path follows exec directly.
  if (rules.installed_fallback) {
    ((text += "BIN=") += process::shell_quote(executable)) += '\n';
    for (std::string_view line : {kFallbackKestrove, kFallbackVantlock}) (text += line) += '\n';
    text += "exec \"$BIN\"";
  } else {
    (text += "exec ") += process::shell_quote(executable);
  }
  ((text += kOfflineFlag) += process::shell_quote(id)) += '\n';
  return text;
}

}  // namespace game::install

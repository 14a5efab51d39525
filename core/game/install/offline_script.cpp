/*
 * Writes the offline launch script of one instance and shows it to the player. The id is checked
 * while the path is formed, before anything is written; the text comes from the shared builder
 * with this program's own rules and executable path. offline_launcher looks up the instance,
 * writes the script and only then opens the folder, so the folder exists by that time.
 */
#include "core/game/install/offline_script.h"

#include <sys/stat.h>

#include "core/base/paths.h"
#include "core/base/utf8.h"
#include "core/game/install/open_folder.h"
#include "platform/own_executable.h"
#include "platform/platform_identity.h"

namespace fs = std::filesystem;

namespace game::install {
namespace {

// An error without a system code (code 0) has no system text to look up, so its own description is
// used instead.
Result<std::string> own_executable() {
  auto exe = platform::own_executable();
  if (!exe)
    return fail(exe.error().code ? base::os_error_text(exe.error().code) : exe.error().what);
  return base::utf8::lossy(*exe);
}

}  // namespace

// The table is static, so the reference stays valid after the return. It sets no data directory
// variable, which is why the short form of offline_script_text can pass an empty directory.
const OfflineScriptRules& offline_script_rules() {
  static constexpr OfflineScriptRules rules{
      .note = "# Kestrove 离线启动；不含密钥或登录令牌。",
      .installed_fallback = true,
  };
  return rules;
}

std::string offline_script_text(std::string_view executable, std::string_view id) {
  return offline_script_text(executable, id, {}, offline_script_rules());
}

// "../x" is refused for its slash, while ".." alone passes: with the suffix ".sh" it becomes the
// ordinary file name "...sh".
Result<fs::path> offline_script_path(const fs::path& data_dir, std::string_view id) {
  // The id comes from state.json, which a person may edit: it must stay one
  // file name inside the scripts folder.
  if (id.empty() || id.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos)
    return fail(std::string(base::kPathEscapes));
  return data_dir / kLaunchScriptsFolder /
         (std::string(id) + std::string(platform::this_platform().launch_script_suffix));
}

Result<void> offline_script(state::AppState& state, const state::Instance& instance) {
  KS_TRY_ASSIGN(std::string executable, own_executable());
  KS_TRY_ASSIGN(fs::path script, offline_script_path(state.data_dir(), instance.id));
  KS_TRY(base::atomic_write(script, offline_script_text(executable, instance.id)));
  // The mode is set after every write, so a rewrite also takes back permissions widened in the
  // meantime.
  if (::chmod(script.c_str(), 0700) != 0) return fail(base::last_os_error());
  return {};
}

Result<std::string> offline_launcher(state::AppState& state, std::string id) {
  KS_TRY_ASSIGN(state::Instance instance, state.instance(id));
  KS_TRY(offline_script(state, instance));
  KS_TRY(open_path(state.data_dir() / kLaunchScriptsFolder));
  KS_TRY_ASSIGN(fs::path script, offline_script_path(state.data_dir(), instance.id));
  return base::utf8::lossy(script.string());
}

}  // namespace game::install

#pragma once
// Game versions other launchers left on the disk: a bounded walk of their
// folders (or one chosen folder) that describes each installed version as a
// candidate, a short-lived memory of the candidates under their keys, and
// the choice of the one complete instance inside an unpacked pack folder.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/base/json.h"
#include "core/base/result.h"

namespace state {
class AppState;
}

namespace worlds::external_import {

inline constexpr std::uint64_t kCandidateSeconds = 900;
inline constexpr std::string_view kScanNotice =
    "支持 HMCL、PCL、官方启动器和含 versions 的已安装整合包，兼容中文版本名、合并元数据及共享核心 "
    "JAR。Prism/MultiMC 等仅含组件描述的目录，请先在原启动器中导出完整游戏目录。";

struct Candidate {
  std::string key;
  std::string name;
  std::string version;
  std::string loader;
  std::string root;
  std::string game_dir;
  bool reference_allowed = false;
  bool ready = false;
  bool already_added = false;
  std::optional<std::string> reason;
};

json::value to_json(const Candidate& candidate);
// Nothing unless `value` is an array of candidate objects.
std::optional<std::vector<Candidate>> candidates_from(const json::value& value);

// The scan result {"items": [...], "notice": "..."}; the candidates are
// remembered for 900 s.
Result<json::value> scan_external_core(state::AppState& state, std::optional<std::string> source);
boost::asio::awaitable<Result<json::value>> scan_external_instances(
    state::AppState& state, std::optional<std::string> source);

// The one complete instance of an unpacked pack.
Result<Candidate> select_pack_candidate(std::vector<Candidate> candidates);

// The remembered candidate of each key, in order; refusals as the import
// command words them.
Result<std::vector<Candidate>> remembered(const std::vector<std::string>& keys);

#ifdef KESTROVE_TESTING
// Replaces the home folder.
void set_scan_home(std::optional<std::filesystem::path> home);
#endif

}  // namespace worlds::external_import

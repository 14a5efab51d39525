#pragma once
// The host's own reader and writer of state.json. The document is kept as a
// generic JSON tree read afresh for every request and written back whole, so
// keys this side does not know survive; the host changes only the settings
// and the offline accounts. Whether a change may run at all (no core, or an
// idle one released first) is the command service's decision.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/accounts/offline_account_rules.h"
#include "core/base/json.h"
#include "core/base/result.h"
#include "core/state/records.h"
#include "core/state/settings_rules.h"
#include "host/link/failure.h"

namespace engine {

inline constexpr std::string_view kStateTooLarge = "配置文件超过大小限制";
inline constexpr std::string_view kStateUnreadable = "配置读取失败，请保留原文件：";
inline constexpr std::string_view kStateNull = "配置文件必须包含一个 JSON 对象，请保留原文件";
inline constexpr std::string_view kListsInvalid = "配置文件中的实例或账号列表格式无效";
inline constexpr std::string_view kMemoryInvalid = "内存应为 0（自动）或 512–32768 MB";
inline constexpr std::string_view kThreadsInvalid = "并行下载数应为 1–32";
inline constexpr std::string_view kLanguageInvalid = "请选择支持的界面语言";
inline constexpr std::string_view kBehaviorInvalid = "请选择游戏启动后的启动器行为";
inline constexpr std::string_view kPlayerNameInvalid = "玩家名须为 3–16 位字母、数字或下划线";
inline constexpr std::string_view kProviderFixed = "预览版沿用正式版的固定 AI 服务地址";
inline constexpr std::string_view kModelInvalid = "模型标识无效";
inline constexpr std::string_view kWorkFolderUnreadable = "无法读取工作目录，请重新选择";
inline constexpr std::string_view kWorkFolderTooBroad =
    "请选择具体项目文件夹，不要选择磁盘根目录或整个用户目录";
// Followed by the key whose value has the wrong JSON type.
inline constexpr std::string_view kSettingMistyped = "设置格式无效：";
inline constexpr std::string_view kNoSuchInstance = "找不到这个实例";
inline constexpr std::string_view kNoSuchAccount = "账号已不存在";
inline constexpr std::string_view kTooManyAccounts = "最多可保存 50 个账号";
inline constexpr std::string_view kOfflineExists = "这个离线账号已存在";
// The account is not an offline one: the command service sends it to the core.
inline constexpr std::string_view kErrNeedsCore = "此账号需要系统凭据处理";
// A provider address other than the built-in or the stored one: only the
// core may take it, so the command service sends the save there.
inline constexpr std::string_view kErrCustomProvider = "自定义 AI 服务地址需要兼容核心保存";

inline constexpr std::uintmax_t kMaxStateBytes = 8'388'608;

// The 17 settings at their defaults, the player name from USER when it fits.
json::object DefaultSettings();

// The page's settings alone, in the order of the checks; the first failure,
// a provider only the core may take as Why::kNeedsCore.
// `stored_provider` is the address state.json holds now: it passes too.
host::link::Outcome<> check_settings(const json::object& settings,
                                     std::string_view stored_provider = {});
// The host's sentences of the shared offline-account rules.
const accounts::OfflineAccountRules& offline_rules();
// The host's sentences and order of the shared settings checks.
const state::SettingsRules& settings_rules();
// check_settings' sentence alone.
Result<void> validate_settings(const json::object& settings, std::string_view stored_provider = {});

// The answer "snapshot" gives for the machine's memory (null when unknown).
using MemoryProbe = std::function<json::value()>;

class Store {
 public:
  // Makes the folder (mode 0700) and, when state.json is missing, writes
  // the fresh document.
  static Result<std::unique_ptr<Store>> create(const std::filesystem::path& data_dir);

  const std::filesystem::path& root() const { return root_; }

  // The document with what a usable one needs filled in.
  Result<json::object> read();
  // Reads, runs `action`, writes the whole document back; an error of
  // either step writes nothing. Updates never interleave. The document's
  // memory lasts only for the call: `action` copies what it keeps, never
  // moves a value out of it.
  Result<void> update(const std::function<Result<void>(json::object&)>& action);

  // Refusals that only the core may get past come as Why::kNeedsCore.
  host::link::Outcome<> save_settings(const json::object& settings);

  // The instances the reader accepts; an entry it refuses is left out and
  // logged on standard error.
  Result<std::vector<state::Instance>> instances();
  Result<state::Instance> instance(std::string_view id);
  // Archived instances that could be restored, by name.
  std::vector<state::Instance> archives(const json::object& document) const;

  // {notice, accounts, active_account_id, player_name, account}.
  Result<json::value> account_view();
  // The new account object.
  host::link::Outcome<json::value> add_offline(std::string_view name);
  host::link::Outcome<> select_account(std::string_view id);
  host::link::Outcome<> delete_offline(std::string_view id);

  // The store's part of "snapshot".
  Result<json::value> snapshot(bool online, const std::vector<std::string>& running,
                               const MemoryProbe& memory);
  // The same answer in its compact form.
  Result<std::string> snapshot_text(bool online, const std::vector<std::string>& running,
                                    const MemoryProbe& memory);

 private:
  explicit Store(std::filesystem::path root) : root_(std::move(root)) {}
  // Values from `storage`; `size` receives the length of the text read.
  Result<json::object> load(boost::json::storage_ptr storage, std::size_t* size) const;
  Result<void> write(const json::object& document, std::size_t size_hint) const;
  Result<json::value> snapshot_in(boost::json::storage_ptr arena, bool online,
                                  const std::vector<std::string>& running,
                                  const MemoryProbe& memory, std::size_t* size);

  std::filesystem::path root_;
  std::mutex mu_;
};

// The fresh document of a data directory without state.json.
json::object fresh_document();

}  // namespace engine

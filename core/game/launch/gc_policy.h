#pragma once
// Which garbage collector the game's Java runs with: the player's choice,
// never against collector flags set in the Java environment, automatic ZGC
// only on capable machines, and only flags the chosen Java was seen to accept
// in a short trial run (remembered in runtime/gc-capabilities.json).

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace game::launch {

inline constexpr std::string_view kLabelZgc = "ZGC";
inline constexpr std::string_view kLabelG1 = "G1";
inline constexpr std::string_view kLabelJavaDefault = "Java 默认";

inline constexpr std::string_view kEnvironmentDecides =
    "Java 环境变量已指定回收器，保留现有设置，避免多个回收器参数冲突。";
inline constexpr std::string_view kAutoNotEligible =
    "自动模式：硬件未满足 16GB 内存、8 个物理核心及较新处理器的条件，保留 Java 原策略。";
inline constexpr std::string_view kDefaultChosen = "实例选择了 Java 默认回收器。";
inline constexpr std::string_view kJavaTooOld = "当前 Java {} 不支持所选回收器，保留 Java 原策略。";
inline constexpr std::string_view kTrialFailed =
    "当前 Java 未通过回收器能力检查，保留 Java 原策略。";
inline constexpr std::string_view kAutoAccepted =
    "自动模式：硬件符合条件，当前 Java 已通过 ZGC 能力检查。";
inline constexpr std::string_view kChoiceAccepted =
    "使用实例中选择的回收器，当前 Java 已通过能力检查。";

struct Decision {
  std::string message;
  std::vector<std::string> flags;  // JVM arguments to append
  std::string_view label;
  bool strip = false;  // remove the launch's own collector arguments first
};

struct Hardware {
  std::string brand;
  std::uint64_t memory_mb = 0;
  std::uint32_t cores = 0;
};

// Whether an argument selects or deselects a collector (quotes around it ignored).
bool gc_argument(std::string_view text);

// The flags of a collector ("zgc" or "g1") for a Java major version.
std::vector<std::string> flags(std::string_view collector, std::uint32_t major);

// The machine's processor and memory, read once per process.
const Hardware& detect_hardware();

// Whether a machine qualifies for automatic ZGC.
bool eligible();
bool eligible(const Hardware& hardware);

// The decision for the instance's `garbage_collector` setting; never fails.
boost::asio::awaitable<Decision> resolve(std::string setting, std::filesystem::path java,
                                         std::uint32_t major, std::filesystem::path data_dir);
// The same for a given machine.
boost::asio::awaitable<Decision> resolve(std::string setting, std::filesystem::path java,
                                         std::uint32_t major, std::filesystem::path data_dir,
                                         const Hardware& hardware);

// Whether the Java accepts the flags: from the capability cache, else by a trial run.
boost::asio::awaitable<bool> supported(std::filesystem::path java, std::uint32_t major,
                                       std::vector<std::string> flags,
                                       std::filesystem::path data_dir);

// The capability cache's key of a Java executable, major version and flag list.
std::string cache_key(const std::filesystem::path& java, std::uint32_t major,
                      const std::vector<std::string>& flags);

}  // namespace game::launch

#pragma once
// How many players and how much server memory this machine can afford for
// a hosted session: a conservative estimate from its memory and cores,
// refined by the AI provider within those limits, or the estimate alone
// whenever the provider gives no usable answer.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/json.h"
#include "core/base/result.h"
#include "core/process/hardware_probes.h"

namespace state {
class AppState;
}

namespace multiplayer {

inline constexpr std::string_view kLocalAdviceReason =
    "AI 建议暂不可用，已按当前可用内存和逻辑核心数保守计算。";
inline constexpr std::string_view kDefaultAdviceReason = "根据当前硬件建议";
inline constexpr std::string_view kAdviceModel = "gpt-5.6-sol";
inline constexpr std::string_view kAdvicePrompt =
    "你是Minecraft联机配置助手。根据真实硬件与内存压力给出保守建议，不要承诺稳定帧率或TPS。返回JSON"
    " "
    "{max_players:1到20整数,memory_mb:至少512且不超过safe_memory_mb,reason:60个中文字以内}。"
    "maximum_"
    "players是硬性上限，不得超过。内存压力大时降低人数。世界联机同时运行客户端，需保留客户端"
    "内存。网络RTT不是带宽，不得据此虚构带宽。";
inline constexpr std::chrono::seconds kAdviceLimit{35};
inline constexpr std::size_t kMaxAdviceReasonCharacters = 80;
// A chat answer larger than this is no answer the advice can use.
inline constexpr std::size_t kMaxAdviceReplyBytes = 1'048'576;

// The machine's limits for hosting.
struct HostingLimits {
  std::uint32_t safe_memory_mb = 512;  // 512 to 8192, a multiple of 256
  std::uint32_t maximum_players = 1;   // 1 to 20
  bool operator==(const HostingLimits&) const = default;
};
HostingLimits hosting_limits(const process::Memory& memory, std::uint32_t logical_cores);

// The processors this process may run on; 2 when that cannot be read.
std::uint32_t logical_cores();

// The provider's answer (the JSON text of its message content) limited to
// the machine's limits; nothing when the text is not JSON.
struct Advice {
  std::uint32_t max_players = 1;
  std::uint32_t memory_mb = 512;
  std::string reason;
};
std::optional<Advice> provider_advice(std::string_view content, const HostingLimits& limits);

// The chat request body for the provider, `model` chosen by the caller.
json::value advice_request(std::string_view model, const json::value& facts);

boost::asio::awaitable<Result<json::value>> multiplayer_recommend(
    state::AppState& state, std::string id, std::string mode,
    std::optional<std::uint64_t> latency_ms);

}  // namespace multiplayer

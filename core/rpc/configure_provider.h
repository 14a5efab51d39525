#pragma once
// The one-shot tool "--configure-provider FILE": stores an AI provider's
// address, key and network interface, prints one line and exits.

#include <string_view>

#include "core/assistant/provider/provider_client.h"
#include "core/base/json_fwd.h"
#include "core/base/result.h"

namespace state {
class AppState;
}

namespace rpc {

inline constexpr std::string_view kConfigureProviderFlag = "--configure-provider";
inline constexpr std::string_view kProviderConfigured =
    "Provider configured in system credential store. No secret was printed.";
inline constexpr std::string_view kProviderFileMissing = "请提供本地连接 JSON 文件路径";
inline constexpr std::string_view kProviderFileMalformed = "连接文件格式错误";
inline constexpr std::string_view kAppDataDirNotFound = "无法找到应用数据目录";
inline constexpr std::string_view kProviderAddressMissing = "缺少地址";
inline constexpr std::string_view kProviderKeyMissing = "缺少密钥";

using assistant::provider::kProviderKeySecret;
inline constexpr std::string_view kProviderModel = "gpt-5.6-sol";

// Stores what the provider document gives into the open state and the
// keychain: the address is checked before the key is looked at, and the key
// is stored before the settings change. When a later step fails the previous
// key is put back, so a key never stays behind for a provider it was not
// meant for.
Result<void> apply_provider_document(state::AppState& state, const json::value& document);

// The whole tool from the process arguments; returns the exit status.
int configure_provider(int argc, char** argv);

}  // namespace rpc

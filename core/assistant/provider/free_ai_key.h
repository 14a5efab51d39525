#pragma once
// The bearer credential of an AI provider call: the built-in service's own
// credential, a value of the build, or the key the player stored in the
// keychain for any other provider.

#include <string>
#include <string_view>

#include "core/base/result.h"

namespace assistant::provider {

inline constexpr std::string_view kBuiltinUnavailable = "内置 AI 连接不可用";

// `provider_url` as stored in the settings.
Result<std::string> key(std::string_view provider_url);

}  // namespace assistant::provider

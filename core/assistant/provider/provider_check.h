#pragma once
// The settings page's connection test of the AI provider, and the product's
// web page.

#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "core/base/json_fwd.h"
#include "core/base/result.h"

namespace state {
class AppState;
}

namespace assistant::provider {

inline constexpr std::string_view kProviderUnreachable =
    "AI 服务连接超时或 TLS 失败，请检查服务地址和直连网卡。";
// "AI 服务返回 HTTP {status}。请检查密钥与接口权限。"
inline constexpr std::string_view kProviderStatusPrefix = "AI 服务返回 HTTP ";
inline constexpr std::string_view kProviderStatusSuffix = "。请检查密钥与接口权限。";
inline constexpr std::string_view kModelListInvalid = "模型列表格式错误";
inline constexpr std::string_view kBrowserUnavailable = "无法打开浏览器，请访问 ";
// A models list is small; a longer answer is no list at all.
inline constexpr std::size_t kMaxModelListBytes = 4 << 20;

// Lists the saved provider's models with the saved key:
// {"matches": ids holding "5.6" or "sol", in reply order,
//  "model_available": whether the saved model is among them}.
boost::asio::awaitable<Result<json::value>> provider_test(state::AppState& state);

// Opens the product's web page in the browser.
Result<void> open_product_website();

}  // namespace assistant::provider

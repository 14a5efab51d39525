#pragma once
// The HTTP client of every AI provider call, and the recognition of the
// built-in AI service among provider addresses.

#include <string_view>

#include "core/base/result.h"
#include "core/net/http_transport.h"

namespace assistant::provider {

inline constexpr std::string_view kInterfaceNameInvalid = "网卡名格式不正确。";
inline constexpr std::string_view kProviderClientFailed =
    "无法创建 AI 直连客户端，请检查网卡设置。";
inline constexpr std::size_t kMaxInterfaceNameBytes = 32;

// A new client: 12 s to connect, 120 s per request, no redirect followed.
// An empty `api_interface` (after trimming) keeps the system's routing and
// proxies; an IP address binds to that local address, an interface name to
// that interface, both with every proxy off.
Result<net::Client> provider_client(std::string_view api_interface);

}  // namespace assistant::provider

namespace assistant::provider {

// The keychain item that holds the user's own provider key.
inline constexpr std::string_view kProviderKeySecret = "provider-key";

// Whether `address`, without trailing "/" and "/v1", is exactly the built-in
// AI service's origin.
bool available(std::string_view address);

}  // namespace assistant::provider

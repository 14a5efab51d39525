#pragma once
// The one rule that turns a provider address as the user typed it into the
// base that every AI call appends its "/v1/" path to.

#include <string>
#include <string_view>

#include "core/base/result.h"

namespace assistant::provider {

inline constexpr std::string_view kProviderNeedsHttps = "API 地址必须使用 HTTPS。";
inline constexpr std::string_view kProviderAddressMalformed = "API 地址格式不正确";
inline constexpr std::string_view kProviderAddressNotPlain =
    "请输入不含密码、查询参数的 HTTPS API 地址。";

// Prefixes "https://" when no scheme is given, refuses any other scheme,
// requires a host and no user name, password, query or fragment, and drops
// trailing slashes and trailing "/v1". Keeps the text as typed otherwise.
Result<std::string> provider_base(std::string_view address);

// The URL a call to `path` (such as "/v1/models") under `base` goes to, put
// together from the parts the URL parser found in `base`: the host that was
// checked is the host that is called, whatever spaces or backslashes the
// typed text holds.
Result<std::string> provider_url(std::string_view base, std::string_view path);

}  // namespace assistant::provider

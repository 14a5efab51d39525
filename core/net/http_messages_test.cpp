/*
 * Checks the complete sentence for listed statuses, for unlisted ones on both sides of 500, and
 * for an empty context.
 */
#include "core/net/http_messages.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace net {

TEST(HttpMessages, StatusTableAndFallbacks) {
  struct Case {
    std::uint16_t status;
    const char* expected;
  } cases[] = {
      {404, "下载失败：无法找到资源，文件可能已迁移或该版本暂不可用（HTTP 404）"},
      {408, "下载失败：服务器响应超时（HTTP 408）"},
      {504, "下载失败：服务器响应超时（HTTP 504）"},
      {501, "下载失败：服务器处理请求失败（HTTP 501）"},
      {418, "下载失败：资源请求失败（HTTP 418）"},
      {302, "下载失败：资源请求失败（HTTP 302）"},
      {503, "下载失败：服务器暂时不可用（HTTP 503）"},
  };
  for (const auto& c : cases) EXPECT_EQ(net::http(c.status, "下载失败"), c.expected) << c.status;
  // With an empty context the text begins with the colon; no part of the frame is dropped.
  EXPECT_EQ(net::http(401, ""), "：身份验证失败，请检查登录状态或密钥（HTTP 401）");
}

}  // namespace net

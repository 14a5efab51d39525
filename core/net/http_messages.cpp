/*
 * Builds the error sentence for an HTTP status by joining the caller's context, a reason looked up
 * in a fixed table and the number itself.
 */
#include "core/net/http_messages.h"

namespace net {
namespace {

struct StatusMessage {
  std::uint16_t status;
  std::string_view message;
};

constexpr std::string_view kTimedOut = "服务器响应超时";

constexpr StatusMessage kMessages[] = {
    {400, "请求格式不正确"},
    {401, "身份验证失败，请检查登录状态或密钥"},
    {403, "服务器拒绝访问"},
    {404, "无法找到资源，文件可能已迁移或该版本暂不可用"},
    {408, kTimedOut},
    {409, "资源状态冲突，请刷新后重试"},
    {413, "请求超过服务器大小限制"},
    {422, "资源内容或校验信息不正确"},
    {429, "请求过于频繁，请稍后重试"},
    {500, "服务器内部出错"},
    {502, "服务器网关异常"},
    {503, "服务器暂时不可用"},
    {504, kTimedOut},
};

std::string_view message_for(std::uint16_t status) {
  for (const auto& entry : kMessages)
    if (entry.status == status) return entry.message;
  // Statuses outside the table split at 500: 501 gets the server-side sentence, 418 and 302 the
  // general one.
  return status >= 500 ? "服务器处理请求失败" : "资源请求失败";
}

}  // namespace

std::string http(std::uint16_t status, std::string_view context) {
  std::string text(context);
  text += "：";
  text += message_for(status);
  text += "（HTTP ";
  text += std::to_string(status);
  text += "）";
  return text;
}

}  // namespace net

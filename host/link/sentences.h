#pragma once
// What the client says when the link to the core fails. A sentence ending
// in "：" is followed by the text of the failure it wraps.

#include <string_view>

namespace host::link {

inline constexpr std::string_view kNoCore = "没有找到兼容核心。请重新安装完整的 Kestrove 应用包。";
inline constexpr std::string_view kSpawnFailed = "无法启动兼容核心：";
inline constexpr std::string_view kStartFailed = "后台服务启动失败或等待超时，请重试：";
inline constexpr std::string_view kReadyTimedOut = "后台服务启动等待超时，请重试：";
inline constexpr std::string_view kRequestTooLarge = "操作参数超过 1 MiB 上限";
inline constexpr std::string_view kSendFailed = "后台请求发送失败，请重试：";
inline constexpr std::string_view kConnectionClosed = "后台连接已关闭，请重试。";
inline constexpr std::string_view kReadFailed = "后台通信中断，请重试：";
inline constexpr std::string_view kMalformed = "后台通信格式错误，请重试。";
inline constexpr std::string_view kEventsTooSlow =
    "后台事件处理过慢，通信已中断；请关闭当前弹窗后重试。";
inline constexpr std::string_view kCoreExited = "后台服务已退出，请重试：";
inline constexpr std::string_view kCoreGone = "后台服务已退出，请重试。";
inline constexpr std::string_view kCoreClosing = "后台服务正在关闭，请重试。";
inline constexpr std::string_view kOperationTimedOut =
    "操作等待超时，请重试；已开始的后台任务可能仍在继续：";
// A host-side change cannot run now; the caller sends it to the core instead.
inline constexpr std::string_view kErrBusy = "兼容任务正在运行，请通过兼容核心提交修改";

// The texts that the sentences above wrap.
inline constexpr std::string_view kDeadlineExceeded = "已超过等待时限";
inline constexpr std::string_view kLineTooLong = "一行超过 64 MiB";

}  // namespace host::link

#pragma once
// The backup commands outside the jobs: enrolment, the snapshot index with
// its previews opened here, and deletion of a snapshot.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "core/base/json.h"
#include "core/base/result.h"

namespace state {
class AppState;
}

namespace services::backup {

inline constexpr std::string_view kUrlFixed = "云存档服务地址由发行方固定，不能修改。";
inline constexpr std::string_view kCodeTooLong = "登记参数过长";
inline constexpr std::string_view kSettingsLockBroken = "设置锁定失败";
inline constexpr std::string_view kTaskRunning = "请等待正在运行的任务完成";
inline constexpr std::size_t kMaxCodeBytes = 128;

struct Identity;
struct Remote;

// "vantlock-register-v1\n{device}\n{fingerprint}\n"
std::string registration_text(std::string_view device, std::string_view fingerprint);

// Registers the device's public key with the service, signed by the device;
// "code" is sent only when given.
boost::asio::awaitable<Result<void>> register_device(Remote& remote, const Identity& identity,
                                                     std::optional<std::string> code);

// Creates the device secret when missing, registers the device's public key
// and keeps the URL in the settings; waits for the file-task lock.
boost::asio::awaitable<Result<void>> backup_enroll(state::AppState& state, std::string url,
                                                   std::optional<std::string> code);

// The service's index with each snapshot's preview opened on this device.
boost::asio::awaitable<Result<json::value>> backup_index(state::AppState& state);

// The index reply with the previews opened: `preview` removed, its members
// set, or `error` where it does not open. Other shapes pass unchanged.
json::value opened_index(json::value reply, const struct Identity& identity);

// Removes one snapshot; refuses at once while another file task runs.
boost::asio::awaitable<Result<void>> backup_delete(state::AppState& state, std::string id);

}  // namespace services::backup

#pragma once
// The upload of the objects the service lacks: each in pieces of at most
// 1 MiB from the offset the service reports holding, up to four objects at
// once, a piece without reply tried again after a pause.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "core/base/cancel_flag.h"
#include "core/base/json.h"
#include "core/base/result.h"
#include "core/services/backup/manifest.h"

namespace services::backup {

struct Remote;

inline constexpr std::string_view kResumeOffsetInvalid = "服务器返回了无效续传偏移";
inline constexpr std::string_view kUploadCancelled = "已取消上传";
inline constexpr std::string_view kUploadInterrupted = "云存档上传中断";
inline constexpr std::string_view kUploadOffsetInvalid = "上传偏移无效";
inline constexpr std::string_view kUploadProgressInvalid = "服务器上传进度无效，请重新备份以续传";
inline constexpr std::size_t kPieceBytes = 1'048'576;
inline constexpr std::size_t kParallelObjects = 4;
inline constexpr int kAttempts = 3;

struct UploadPlan {
  std::vector<FileRecord> records;  // one per distinct object, in manifest order
  json::value offsets;              // the "prepare" reply's "offsets", or null
  std::filesystem::path cache;      // where "{sha256}.zip" lies
  const Remote* remote = nullptr;
  base::CancelFlag cancel;
  // Called with the bytes the service holds of all objects and their total.
  std::function<void(std::uint64_t current, std::uint64_t total)> report;
  std::chrono::milliseconds pause{1000};  // between attempts of a piece without reply
  // How long an attempt waits for the reply's head; the client's own limit
  // when none.
  std::optional<std::chrono::milliseconds> reply_limit;
};

// The resume offset the service reported for `object`: 0 unless a
// non-negative integer is there.
std::uint64_t resume_offset(const json::value& offsets, const std::string& object);

// Every object complete, or the first failure.
boost::asio::awaitable<Result<void>> upload_objects(UploadPlan plan);

}  // namespace services::backup

#pragma once
// The world import and export commands: the inspection of a source, and the
// two commands that check a request and start its job.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "core/base/json_fwd.h"
#include "core/base/result.h"
#include "core/worlds/save_files.h"
#include "core/worlds/world_import.h"

namespace state {
class App;
}
namespace state {
class AppState;
}

namespace worlds::world_import {

inline constexpr std::string_view kInspectInterrupted = "读取导入存档中断";
inline constexpr std::string_view kSourceGone = "导入来源已不存在，请重新选择。";
inline constexpr std::string_view kGameFolderUnreadable = "实例目录无法读取";
inline constexpr std::string_view kImportIntoItself =
    "不能将包含当前实例的文件夹导入自身，请选择具体的世界存档文件夹。";
inline constexpr std::string_view kImportCancelled = "存档导入已取消";
inline constexpr std::string_view kImportUnfinished = "存档导入未完成";
inline constexpr std::string_view kImportInterrupted = "存档导入意外中断，已有存档保留。";

struct Request {
  std::string id;
  std::string source;
  std::string prefix;
};

// From an object (other members ignored), or an array of exactly the three
// members in order; all three required. A refusal says why.
Result<Request> request_from_value(const json::value& value);

boost::asio::awaitable<Result<Source>> world_import_inspect(std::string source);

// Checks the request, starts the job and answers its id.
boost::asio::awaitable<Result<std::string>> world_import_start(state::AppState& state,
                                                               std::shared_ptr<state::App> app,
                                                               Request request);

}  // namespace worlds::world_import

namespace worlds {

inline constexpr std::string_view kBadFormat = "请选择 ZIP、schem 或 OBJ/MTL 格式。";
inline constexpr std::string_view kBoxRequired = "原理图和三维模型必须先选择范围。";
inline constexpr std::string_view kNoDestination = "请选择存在的导出文件夹。";
inline constexpr std::string_view kBadDestination = "导出位置须为存档外的文件夹。";
inline constexpr std::string_view kExportCancelled = "存档导出已取消";
inline constexpr std::string_view kExportUnfinished = "存档导出未完成";
inline constexpr std::string_view kExportInterrupted = "导出任务意外中断，原存档保留。";

struct Request {
  std::string id;
  std::string name;
  std::string format;
  std::string dimension;
  std::optional<Bounds> bounds;
  std::string destination;
};

// Members by name (unknown ones ignored) or as an array of exactly six in
// the order id, name, format, dimension, bounds, destination; a box needs
// all six of its members (an object, or an array of six integers). A
// refusal says why.
Result<Request> request_from_value(const json::value& value);

boost::asio::awaitable<Result<std::string>> world_export_start(state::AppState& state,
                                                               std::shared_ptr<state::App> app,
                                                               Request request);

}  // namespace worlds

/*
 * Turns a tool call of the model into plain fields and wraps the tool's result into the message
 * that answers it. decode_call lifts out the id, name and arguments, the argument helpers read
 * single texts from them, success_output or failure_output makes the output text, and tool_message
 * ties that to the call's id. A malformed call gives empty fields instead of an error, so it can
 * still be answered. The one piece of shared state is the parsed tool list.
 */
#include "core/assistant/plans/tool_calls.h"

#include "core/base/strict_json.h"

namespace assistant::plans {

// Written once, members in the order the provider's documentation shows
// them; the request writes them in ascending key order anyway.
const std::string_view kToolListText =
    R"([{"type":"function","function":{"name":"list_files","description":"列出应用数据根目录第一层文件名，不递归。","parameters":{"type":"object","properties":{},"additionalProperties":false}}},)"
    R"({"type":"function","function":{"name":"read_file","description":"读取工作目录内不超过32KB的UTF-8文本，禁止密钥或敏感文件。","parameters":{"type":"object","properties":{"path":{"type":"string"}},"required":["path"],"additionalProperties":false}}},)"
    R"({"type":"function","function":{"name":"search_modrinth","description":"在 Modrinth 搜索模组、光影或资源包。","parameters":{"type":"object","properties":{"query":{"type":"string"},"kind":{"type":"string","description":"mods、shaders 或 resources"}},"required":["query","kind"],"additionalProperties":false}}},)"
    R"({"type":"function","function":{"name":"minecraft_server_status","description":"只读查询 Minecraft Java 服务器状态：描述首行标题、完整描述、版本、在线人数、最大人数和服务端公开的玩家样本。无需代码或管理员权限。非默认端口须明确填写。","parameters":{"type":"object","properties":{"address":{"type":"string","description":"域名或IP，可带端口；IPv6端口使用[IPv6]:端口"}},"required":["address"],"additionalProperties":false}}},)"
    R"({"type":"function","function":{"name":"instance_mod_diagnostics","description":"只读诊断明确指定实例：版本、加载器、模组元数据、最新日志和崩溃报告（有截断且脱敏）。不能在实例不明确时调用。","parameters":{"type":"object","properties":{"instance_id":{"type":"string"}},"required":["instance_id"],"additionalProperties":false}}}])";

const json::value& tool_list() {
  // Parsed on the first call and kept for the rest of the program. The result is dereferenced
  // unchecked, so kToolListText must stay text that base::parse accepts.
  static const json::value parsed = *base::parse(kToolListText);
  return parsed;
}

ToolCall decode_call(const json::value& call) {
  ToolCall decoded;
  // Read before the early returns below, so that a call without a usable function still keeps its
  // id for the answer.
  if (const json::value* id = json::member(call, "id")) decoded.id = *id;
  const json::value* function = json::member(call, "function");
  if (!function) return decoded;
  if (auto name = json::text_member(*function, "name")) decoded.name = std::string(*name);
  auto arguments = json::text_member(*function, "arguments");
  if (!arguments) return decoded;
  // The arguments are JSON written inside a JSON string, hence this second parse. The text
  // {"path":"a.txt"} gives one member; [1] parses too but is no object, so the arguments stay
  // empty.
  if (auto parsed = base::parse(*arguments); parsed && parsed->is_object())
    decoded.arguments = std::move(parsed->as_object());
  return decoded;
}

std::string text_argument(const ToolCall& call, std::string_view key) {
  auto found = call.arguments.find(key);
  if (found == call.arguments.end() || !found->value().is_string()) return {};
  return std::string(found->value().as_string());
}

// Tells an argument given as "" from one that is missing or not a text; text_argument answers all
// three with the empty text.
bool has_text_argument(const ToolCall& call, std::string_view key) {
  auto found = call.arguments.find(key);
  return found != call.arguments.end() && found->value().is_string();
}

std::string success_output(std::string_view payload) {
  // The payload goes in as a string even when it is JSON itself: its quotes are escaped, so it
  // cannot add members beside this one.
  return json::compact(json::object{{"untrusted_file_data", payload}});
}

std::string failure_output(std::string_view message) {
  return json::compact(json::object{{"error", message}});
}

json::value tool_message(const ToolCall& call, std::string output) {
  return json::object{{"content", std::move(output)}, {"role", "tool"}, {"tool_call_id", call.id}};
}

}  // namespace assistant::plans

#pragma once
// The assistant's plan, action and chat-turn records and their JSON forms.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/json_fwd.h"
#include "core/base/result.h"

namespace state {

struct Action {
  std::string kind;
  std::vector<std::string> read_paths;
  std::optional<std::string> instance_id;
  std::optional<std::string> name;
  std::optional<std::string> version;
  std::optional<std::string> loader;
  std::optional<std::uint32_t> memory_mb;
  std::optional<std::string> path;
  std::optional<std::string> content;
  std::optional<std::string> runtime;
  std::optional<std::string> code;
  std::optional<bool> elevated;
  std::optional<std::string> content_kind;
  std::optional<std::string> project;
  bool operator==(const Action&) const = default;
};

struct Plan {
  std::string id;
  std::string message;
  std::vector<Action> actions;
  std::uint64_t created_at = 0;
  std::string workspace;
  bool needs_instance = false;
  bool auto_execute = false;
  std::string request;
  std::uint8_t continuation = 0;
  bool operator==(const Plan&) const = default;
};

struct ChatTurn {
  std::string role;
  std::string content;
  bool operator==(const ChatTurn&) const = default;
};

// Compact JSON text with members in table order.
std::string plan_text(const Plan& plan);
// The same members as a JSON value.
json::value plan_value(const Plan& plan);
json::value action_value(const Action& action);
// plan_value, for the command answers.
void to_json(json::value& out, const Plan& plan);

// Accepts exactly the 14 action members; unknown members and a missing kind fail.
Result<Action> read_action(const json::value& value);
// `role` and `content` required strings; unknown members ignored.
Result<ChatTurn> read_chat_turn(const json::value& value);

}  // namespace state

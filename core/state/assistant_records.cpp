/*
 * Turns plans and actions into JSON, and reads actions and chat turns back from JSON values.
 * Writing and reading an action both go through action_members, which hands each key and field to
 * a visitor, so the two directions share one set of keys and one order. A plan is built by
 * plan_form, which nests one action_form per action; plan_text then serialises that tree. Readers
 * return a Result that holds either the record or an error text, and read_action refuses unknown
 * keys before it reads any member.
 */
#include "core/state/assistant_records.h"

#include <algorithm>
#include <array>
#include <utility>

#include "core/base/json.h"
#include "core/base/json_fields.h"

namespace state {
namespace {

constexpr std::string_view kActionRecord = "struct Action";
constexpr std::string_view kChatTurnRecord = "struct ChatTurn";

// The action's members in the order they are written.
template <class A, class F>
void action_members(A& a, F&& f) {
  f("kind", a.kind);
  f("read_paths", a.read_paths);
  f("instance_id", a.instance_id);
  f("name", a.name);
  f("version", a.version);
  f("loader", a.loader);
  f("memory_mb", a.memory_mb);
  f("path", a.path);
  f("content", a.content);
  f("runtime", a.runtime);
  f("code", a.code);
  f("elevated", a.elevated);
  f("content_kind", a.content_kind);
  f("project", a.project);
}

// Must hold the same keys as action_members. A key added only there would be written but refused
// by read_action as unknown; a key added only here would be accepted and silently dropped. The
// order shows in the error text.
constexpr std::array<std::string_view, 14> kActionMemberNames = {
    "kind", "read_paths", "instance_id", "name", "version",  "loader",       "memory_mb",
    "path", "content",    "runtime",     "code", "elevated", "content_kind", "project"};

// `kind` always, `read_paths` when it lists something, the rest when present.
struct ActionWriter {
  json::object& object;
  // A plain string is written even when empty, so `kind` is present in every action.
  void operator()(std::string_view key, const std::string& value) const { object[key] = value; }
  void operator()(std::string_view key, const std::vector<std::string>& value) const {
    // Leaving the key out loses nothing: the reader keeps read_paths empty when the key is
    // missing.
    if (value.empty()) return;
    json::array items;
    items.reserve(value.size());
    for (const std::string& item : value) items.emplace_back(item);
    object[key] = std::move(items);
  }
  template <class T>
  void operator()(std::string_view key, const std::optional<T>& value) const {
    // Tests presence, not the value: `elevated` set to false is written as false, while an unset
    // one gets no key.
    if (value) object[key] = *value;
  }
};

json::value action_form(const Action& action) {
  json::object object;
  action_members(action, ActionWriter{object});
  return object;
}

// Members in insertion order, as the plan's text lists them.
json::value plan_form(const Plan& plan) {
  json::array actions;
  actions.reserve(plan.actions.size());
  for (const Action& action : plan.actions) actions.push_back(action_form(action));
  json::object object;
  // Plan members are written unconditionally, so empty strings, zeros and an empty `actions` array
  // still appear.
  object["id"] = plan.id;
  object["message"] = plan.message;
  object["actions"] = std::move(actions);
  object["created_at"] = plan.created_at;
  object["workspace"] = plan.workspace;
  object["needs_instance"] = plan.needs_instance;
  object["auto_execute"] = plan.auto_execute;
  object["request"] = plan.request;
  object["continuation"] = plan.continuation;
  return object;
}

// `kind` is required; every other member may be missing (or null, for the optional ones).
struct ActionReader {
  const base::Context& context;
  const json::value& object;
  // Shared by all calls of one pass. Each overload returns at once after a failure, so the first
  // error survives and later members stay unread.
  Result<void>& result;

  void operator()(std::string_view key, std::string& out) const {
    if (!result) return;
    const json::value* member = json::member(object, key);
    if (!member)
      result = fail(context.missing(object, key, kActionRecord));
    else
      result = base::read(context, *member, out);
  }
  void operator()(std::string_view key, std::vector<std::string>& out) const {
    if (!result) return;
    if (const json::value* member = json::member(object, key))
      result = base::read(context, *member, out);
  }
  template <class T>
  void operator()(std::string_view key, std::optional<T>& out) const {
    if (!result) return;
    const json::value* member = json::member(object, key);
    if (!member || member->is_null()) return;
    // Read into a local first, so `out` stays unset when the value has the wrong type.
    T value{};
    result = base::read(context, *member, value);
    if (result) out = std::move(value);
  }
};

std::string unknown_action_member(std::string_view key) {
  std::string message = "unknown member \"" + std::string(key) + "\" in " +
                        std::string(kActionRecord) + ", expected one of ";
  for (std::size_t i = 0; i < kActionMemberNames.size(); ++i) {
    if (i > 0) message += ", ";
    message += "\"" + std::string(kActionMemberNames[i]) + "\"";
  }
  return message;
}

}  // namespace

std::string plan_text(const Plan& plan) {
  // Needs the ordered form: json::compact would sort the keys and lose the order that plan_form
  // sets up.
  return json::compact_ordered(plan_form(plan));
}

json::value plan_value(const Plan& plan) {
  return plan_form(plan);
}

json::value action_value(const Action& action) {
  return action_form(action);
}

Result<Action> read_action(const json::value& value) {
  const base::Context context;
  const json::object* object = value.if_object();
  // An action must be an object; unlike a chat turn, it has no array form.
  if (!object) return fail(context.mismatch(value, kActionRecord));
  // The first unknown member in byte order of the names is the one reported.
  std::optional<std::string_view> unknown;
  for (const auto& member : *object) {
    const std::string_view key = member.key();
    const bool known = std::find(kActionMemberNames.begin(), kActionMemberNames.end(), key) !=
                       kActionMemberNames.end();
    // Keeps the smallest unknown key, whatever the order in the input: for "zz", "note", "p" it
    // holds "zz", then "note", and "p" does not replace it.
    if (!known && (!unknown || key < *unknown)) unknown = key;
  }
  // Comes before the member pass, so an unknown key is reported even when `kind` is missing too.
  if (unknown) return fail(unknown_action_member(*unknown));
  Action action;
  // Starts out as success, which ActionReader relies on: it skips every member once this holds an
  // error.
  Result<void> result;
  action_members(action, ActionReader{context, value, result});
  KS_TRY(result);
  return action;
}

Result<ChatTurn> read_chat_turn(const json::value& value) {
  const base::Context context;
  ChatTurn turn;
  if (value.is_object()) {
    // Pairs each key with the field it fills. `role` comes first, so it is the one named when both
    // are missing.
    const std::array<std::pair<std::string_view, std::string*>, 2> members = {
        {{"role", &turn.role}, {"content", &turn.content}}};
    for (const auto& [key, out] : members) {
      const json::value* member = json::member(value, key);
      if (!member) return fail(context.missing(value, key, kChatTurnRecord));
      KS_TRY(base::read(context, *member, *out));
    }
    return turn;
  }
  // A record may also come as the array of its member values.
  if (const json::array* items = value.if_array()) {
    // Checked before indexing. An array holding only "user" gives "expected 2 values for struct
    // ChatTurn, found 1".
    if (items->size() != 2)
      return fail("expected 2 values for " + std::string(kChatTurnRecord) + ", found " +
                  std::to_string(items->size()));
    // Position decides the field here: role first, then content.
    KS_TRY(base::read(context, (*items)[0], turn.role));
    KS_TRY(base::read(context, (*items)[1], turn.content));
    return turn;
  }
  return fail(context.mismatch(value, kChatTurnRecord));
}

void to_json(json::value& out, const Plan& plan) {
  out = plan_value(plan);
}

}  // namespace state

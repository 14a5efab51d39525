/*
 * Turns JSON sent by the page into Button values, checks those values and writes them as the
 * controller's list text, then filters the press messages that come back. The reader settles
 * shape, member kinds and action names; checked_list adds the window, count, label and token
 * limits and relies on the reader for the action. Both directions share kActions and the token
 * limits, so a press is held to the same names and token rules as the list.
 */
#include "core/accounts/touch_bar_buttons.h"

#include <algorithm>

#include "core/base/strict_json.h"
#include "core/base/utf8.h"

namespace accounts::touch_bar {

namespace {

// The order carries meaning: a name's index is its position in the array form and the number
// read_member branches on. The first four are required and the last is optional, so a reordering
// must be matched in both readers.
constexpr std::array<std::string_view, 5> kMembers{"action", "label", "enabled", "primary",
                                                   "token"};

std::string quoted(std::string_view name) {
  return "\"" + std::string(name) + "\"";
}

std::unexpected<std::string> refuse(std::string detail) {
  return std::unexpected(std::move(detail));
}

// Shared by the object and array forms; `index` must be below kMembers.size(). Indexes 2 and 3 are
// the booleans, and null or a number is refused rather than converted.
Result<void> read_member(std::size_t index, const json::value& value, Button& out) {
  std::string_view name = kMembers[index];
  if (index == 2 || index == 3) {
    if (!value.is_bool()) return refuse("member " + quoted(name) + ": expected a boolean");
    (index == 2 ? out.enabled : out.primary) = value.get_bool();
    return {};
  }
  if (!value.is_string()) return refuse("member " + quoted(name) + ": expected a string");
  std::string text(value.get_string());
  if (index == 0) {
    if (std::find(kActions.begin(), kActions.end(), text) == kActions.end())
      return refuse("unknown action " + json::quoted(text) + ", expected one of the 26 names");
    out.action = std::move(text);
  } else if (index == 1) {
    out.label = std::move(text);
  } else {
    out.token = std::move(text);
  }
  return {};
}

// Unicode scalar values U+0000 to U+001F and U+007F to U+009F.
bool has_control(std::string_view text) {
  // The step is made by next, which moves `at` past the character it decodes. Scanning bytes
  // instead would refuse good text: 启 is E5 90 AF in UTF-8, and its 90 lies between 7F and 9F.
  for (std::size_t at = 0; at < text.size();) {
    char32_t c = base::utf8::next(text, at);
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  }
  return false;
}

// Label length counts characters, token size counts bytes. Trimming serves the blank test alone: "
// 启动 " passes, keeps its blanks, and they count towards the 24.
bool button_ok(const Button& button) {
  return !base::utf8::trim(button.label).empty() &&
         base::utf8::length(button.label) <= kMaxLabelChars && !has_control(button.label) &&
         button.token.size() <= kMaxTokenBytes && !has_control(button.token);
}

// The token's own limits, as a press message must meet them.
bool token_ok(const json::value* token) {
  // A null pointer stands for an absent member, so a press without a token fails while an empty
  // token passes.
  return token && token->is_string() && token->get_string().size() <= kMaxTokenBytes &&
         !has_control(token->get_string());
}

}  // namespace

Result<Button> read_button(const json::value& value) {
  Button out;
  if (const json::array* values = value.if_array()) {
    if (values->size() < 4 || values->size() > kMembers.size())
      return refuse("invalid length " + std::to_string(values->size()) +
                    ", expected 4 or 5 values");
    // Position i is the index into kMembers; with four values the token keeps its empty default.
    for (std::size_t i = 0; i < values->size(); ++i)
      if (Result<void> read = read_member(i, (*values)[i], out); !read)
        return std::unexpected(read.error());
    return out;
  }
  const json::object* members = value.if_object();
  if (!members) return refuse("expected a button object or array");
  std::array<bool, kMembers.size()> seen{};
  for (const auto& member : *members) {
    auto known = std::find(kMembers.begin(), kMembers.end(), std::string_view(member.key()));
    if (known == kMembers.end())
      return refuse("unknown member " + json::quoted(member.key()) +
                    ", expected one of \"action\", \"label\", \"enabled\", \"primary\", \"token\"");
    std::size_t index = static_cast<std::size_t>(known - kMembers.begin());
    if (seen[index]) return refuse("duplicate member " + quoted(*known));
    seen[index] = true;
    if (Result<void> read = read_member(index, member.value(), out); !read)
      return std::unexpected(read.error());
  }
  // Runs after the whole object is read, so an unknown or repeated member is reported before a
  // missing one.
  for (std::size_t i = 0; i < 4; ++i)
    if (!seen[i]) return refuse("missing member " + quoted(kMembers[i]));
  return out;
}

Result<std::vector<Button>> read_buttons(const json::value& value) {
  const json::array* list = value.if_array();
  if (!list) return refuse("expected a list of buttons");
  std::vector<Button> out;
  out.reserve(list->size());
  for (const json::value& item : *list) {
    Result<Button> button = read_button(item);
    // The first bad button ends the read, and no partial list is returned.
    if (!button) return std::unexpected(button.error());
    out.push_back(std::move(*button));
  }
  return out;
}

Result<std::vector<Button>> read_buttons(std::string_view text) {
  Result<json::value> value = base::parse(text);
  if (!value) return std::unexpected(value.error());
  return read_buttons(*value);
}

Result<std::string> checked_list(std::string_view window_label,
                                 const std::vector<Button>& buttons) {
  if (window_label != kMainWindow) return refuse(std::string(kNotThisWindow));
  if (buttons.empty() || buttons.size() > kMaxButtons) return refuse(std::string(kCountInvalid));
  if (!std::all_of(buttons.begin(), buttons.end(), button_ok))
    return refuse(std::string(kButtonInvalid));
  json::array list;
  for (const Button& button : buttons) {
    json::object entry;
    // The output keeps the order of insertion, so these assignments fix the member order the
    // header promises.
    entry["action"] = button.action;
    entry["label"] = button.label;
    entry["enabled"] = button.enabled;
    entry["primary"] = button.primary;
    entry["token"] = button.token;
    list.push_back(std::move(entry));
  }
  std::string text = json::compact_ordered(list);
  // The controller reads the text up to its first NUL; the writer escapes
  // control characters, so this holds for every list that got here.
  if (text.find('\0') != std::string::npos) return refuse(std::string(kStateInvalid));
  return text;
}

std::optional<json::value> press_payload(const char* message, const PressState& state) {
  if (!message) return std::nullopt;
  // Needs the null check above it, since building a view from a null pointer is undefined.
  std::string_view text(message);
  if (!base::utf8::valid(text)) return std::nullopt;
  Result<json::value> value = base::parse(text);
  if (!value || !value->is_object()) return std::nullopt;
  const json::value* action = value->as_object().if_contains("action");
  if (!action || !action->is_string() ||
      std::find(kActions.begin(), kActions.end(), std::string_view(action->get_string())) ==
          kActions.end())
    return std::nullopt;
  if (!token_ok(value->as_object().if_contains("token"))) return std::nullopt;
  if (!state.app_set || state.exiting || !state.main_window) return std::nullopt;
  // The parsed message goes out whole, with members beyond action and token, which read_button
  // would refuse.
  return std::move(*value);
}

}  // namespace accounts::touch_bar

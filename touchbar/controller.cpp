/*
 * Turns a JSON button list into a window's bar model and turns presses back into JSON messages.
 * BarControllers checks the call, has read_bar_list parse the text and passes the result to the
 * window's BarController, which updates its cached items and asks the backend for images. A press
 * goes the other way: it finds the cached item, passes the guards and reports the matching
 * configuration entry to the callback. The model and the configuration must describe the same
 * list, so update restores the old one when the backend throws.
 */
#include "touchbar/controller.h"

#include <array>
#include <boost/json.hpp>
#include <utility>

#include "core/base/json.h"
#include "core/base/strict_json.h"

namespace touchbar {

namespace {

struct SymbolRow {
  std::string_view action;
  std::string_view symbol;
};

// The size must match the number of rows. A larger one would add blank rows, and an empty action
// would then match one of them instead of falling through to "circle".
constexpr std::array<SymbolRow, 26> kSymbols{{
    {"accounts", "person.crop.circle"},
    {"ai", "sparkles"},
    {"choice-launch", "play.fill"},
    {"choice-next", "chevron.right"},
    {"choice-prev", "chevron.left"},
    {"cloud", "icloud.and.arrow.up"},
    {"dialog-close", "xmark"},
    {"downloads", "arrow.down.circle"},
    {"import", "square.and.arrow.down"},
    {"install", "plus"},
    {"installed-launch", "play.fill"},
    {"instances", "square.stack.3d.up"},
    {"launch", "play.fill"},
    {"loader-next", "puzzlepiece.extension"},
    {"multiplayer", "person.2"},
    {"save-settings", "checkmark"},
    {"settings", "gearshape"},
    {"skins", "person.crop.square"},
    {"task-cancel", "stop"},
    {"task-hide", "chevron.down"},
    {"task-show", "list.bullet"},
    {"themes", "paintpalette"},
    {"version-group", "line.3.horizontal.decrease.circle"},
    {"version-install", "arrow.down.circle.fill"},
    {"version-next", "chevron.right"},
    {"version-prev", "chevron.left"},
}};

// Absent, or of the wanted kind.
bool boolean_or_absent(const json::object& entry, std::string_view key, bool& out) {
  const json::value* found = entry.if_contains(key);
  // An absent key leaves out as it was, so the button keeps its default of false.
  if (!found) return true;
  if (!found->is_bool()) return false;
  out = found->get_bool();
  return true;
}

}  // namespace

std::string item_identifier(std::size_t index) {
  return "app.vantlock.launcher.touchbar." + std::to_string(index);
}

std::string_view symbol_for_action(std::string_view action) {
  for (const SymbolRow& row : kSymbols)
    if (row.action == action) return row.symbol;
  return "circle";
}

std::optional<std::vector<BarButton>> read_bar_list(std::string_view text) {
  auto list = base::parse(text);
  if (!list || !list->is_array()) return std::nullopt;
  const json::array& items = list->get_array();
  // An empty list is refused as well, so a bar cannot be cleared through an update.
  if (items.empty() || items.size() > kMaxBarButtons) return std::nullopt;
  std::vector<BarButton> out;
  out.reserve(items.size());
  for (const json::value& item : items) {
    const json::object* entry = item.if_object();
    if (!entry) return std::nullopt;
    const auto label = json::text_member(item, "label");
    const auto action = json::text_member(item, "action");
    if (!label || !action) return std::nullopt;
    BarButton button{.action = std::string(*action), .label = std::string(*label)};
    if (!boolean_or_absent(*entry, "enabled", button.enabled) ||
        !boolean_or_absent(*entry, "primary", button.primary))
      return std::nullopt;
    // An absent token is accepted and stays empty, while one that is present but not text refuses
    // the whole list.
    if (entry->contains("token")) {
      const auto token = json::text_member(item, "token");
      if (!token) return std::nullopt;
      button.token = std::string(*token);
    }
    out.push_back(std::move(button));
  }
  return out;
}

std::string press_message(const BarButton& button) {
  return boost::json::serialize(json::object{{"action", button.action}, {"token", button.token}});
}

BarItem& BarController::item_for(const std::string& identifier) {
  auto found = model_.items.find(identifier);
  if (found != model_.items.end()) return found->second;
  ++model_.items_made;
  // References into a std::map survive later insertions, and nothing is erased from the cache, so
  // the returned item stays valid while the model lives.
  return model_.items.emplace(identifier, BarItem{.identifier = identifier}).first->second;
}

void BarController::apply(const std::vector<BarButton>& buttons) {
  std::vector<std::string> identifiers;
  identifiers.reserve(kMaxBarButtons);
  std::optional<std::string> principal;
  for (std::size_t i = 0; i < buttons.size(); ++i) {
    const BarButton& button = buttons[i];
    identifiers.push_back(item_identifier(i));
    BarItem& item = item_for(identifiers.back());
    item.tag = static_cast<std::int32_t>(i);
    item.label = button.label;
    item.enabled = button.enabled;
    item.symbol = std::string(symbol_for_action(button.action));
    // This call may throw with the item already half changed. The identifiers and the principal
    // are not touched until the loop is done, and update repairs the items by applying the old
    // list again.
    backend_.symbol_image(i, item.symbol, button.label);
    item.accent = button.primary;
    // With several primary buttons the last one wins: if 0 and 1 are both primary, item 1 becomes
    // the principal, though both are accented.
    if (button.primary) principal = identifiers.back();
  }
  // Replaced only on a difference. As identifiers depend on the index alone, new labels for the
  // same number of buttons leave the list as it is.
  if (model_.identifiers != identifiers) {
    model_.identifiers = std::move(identifiers);
    ++model_.identifier_changes;
  }
  model_.principal = std::move(principal);
  // The model's address serves as the bar's identity, so the controller must not move once the
  // window has it. The check also gives the bar back when the window shows another one.
  if (backend_.window_bar(window_) != &model_) {
    backend_.set_window_bar(window_, &model_);
    ++model_.bar_assignments;
  }
}

bool BarController::update(std::vector<BarButton> buttons, PressCallback callback) {
  try {
    // Applied first because it can throw; the two assignments after it cannot, so configuration
    // and callback change together or not at all.
    apply(buttons);
    configuration_ = std::move(buttons);
    callback_ = callback;
    return true;
  } catch (...) {
  }
  // The bar goes back to the list it showed, so that a press is never
  // resolved against buttons it does not show; the configuration and the
  // callback stay those of that list.
  try {
    apply(configuration_);
  } catch (...) {
    // Not even the previous list can be built: nothing can be pressed.
    configuration_.clear();
    model_.identifiers.clear();
    model_.principal.reset();
    callback_ = nullptr;
  }
  return false;
}

bool BarController::press(std::int32_t index) {
  // The sender: the cached item at that index.
  if (index < 0) return false;
  // The cache keeps items of earlier, longer lists, so finding one does not prove that the bar
  // still shows it.
  auto sender = model_.items.find(item_identifier(static_cast<std::size_t>(index)));
  if (sender == model_.items.end() || !sender->second.enabled) return false;
  if (!backend_.is_key(window_)) return false;
  if (backend_.has_sheet(window_)) return false;
  if (backend_.foreign_modal(window_)) return false;
  std::int32_t tag = sender->second.tag;
  // After a list of three is replaced by one of two, item 2 is still cached with tag 2 and is
  // refused here, as 2 is not below the size of 2.
  if (tag < 0 || static_cast<std::size_t>(tag) >= configuration_.size()) return false;
  const BarButton& entry = configuration_[static_cast<std::size_t>(tag)];
  if (!entry.enabled || !callback_) return false;
  // The text is a local copy, so it stays intact during the callback even if that replaces the
  // configuration. The pointer is valid only until the callback returns.
  std::string message = press_message(entry);
  callback_(message.c_str());
  return true;
}

BarControllers::~BarControllers() {
  *alive_ = false;
}

std::int32_t BarControllers::update(void* window, const char* text, PressCallback callback) {
  if (!backend_.on_main_thread() || !window || !text || !callback) return 0;
  std::optional<std::vector<BarButton>> buttons = read_bar_list(text);
  // A refused list returns before the map is touched, so it neither creates a controller nor
  // alters one.
  if (!buttons) return 0;
  auto [entry, made] = controllers_.try_emplace(window);
  if (made) {
    entry->second = std::make_unique<BarController>(backend_, window);
    // Registered once per controller. Erasing the entry when the window goes lets a later window
    // at the same address start with a fresh one.
    backend_.watch(window, [this, window, alive = alive_] {
      if (*alive) controllers_.erase(window);
    });
  }
  BarController& controller = *entry->second;
  // A failed first list still leaves its controller in the map, without a callback and with no
  // recorded text.
  if (!controller.update(std::move(*buttons), callback)) return 0;
  controller.set_recorded_text(text);
  return 1;
}

std::int32_t BarControllers::press(void* window, std::int32_t index) {
  if (!backend_.on_main_thread()) return 0;
  auto found = controllers_.find(window);
  if (found == controllers_.end()) return 0;
  return found->second->press(index) ? 1 : 0;
}

const BarController* BarControllers::find(void* window) const {
  auto found = controllers_.find(window);
  return found == controllers_.end() ? nullptr : found->second.get();
}

std::string bar_json(const BarModel& model) {
  json::array identifiers;
  json::array items;
  // Walks the shown identifiers rather than the cache, so items left from longer lists do not
  // appear, while "made" still counts them.
  for (const std::string& identifier : model.identifiers) {
    identifiers.emplace_back(identifier);
    auto found = model.items.find(identifier);
    if (found == model.items.end()) continue;
    const BarItem& item = found->second;
    items.push_back(json::object{{"identifier", item.identifier},
                                 {"label", item.label},
                                 {"enabled", item.enabled},
                                 {"accent", item.accent},
                                 {"symbol", item.symbol}});
  }
  json::object out;
  out["identifiers"] = std::move(identifiers);
  out["principal"] = model.principal ? json::value(*model.principal) : json::value(nullptr);
  out["items"] = std::move(items);
  out["made"] = model.items_made;
  return boost::json::serialize(out);
}

}  // namespace touchbar

/*
 * Fills ${name} placeholders in text and turns a JSON argument list into plain strings.
 * `arguments` walks the list, drops entries whose rules do not allow the given system, and passes
 * the remaining strings through `expand`.
 */
#include "core/game/placeholders.h"

#include <nlohmann/json.hpp>

#include "core/game/version_rules.h"

namespace minecraft {

// Works in one pass, so a placeholder inside an inserted value is left as it is.
std::string expand(std::string_view text, const Variables& variables) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t open = text.find("${", i);
    if (open == std::string_view::npos) break;
    out.append(text.substr(i, open - i));
    std::size_t close = text.find('}', open + 2);
    if (close == std::string_view::npos) {
      i = open;
      break;
    }
    auto found = variables.find(text.substr(open + 2, close - open - 2));
    if (found != variables.end()) {
      out.append(found->second);
      i = close + 1;
    } else {
      // Not ours: keep the "$" and look for a placeholder inside the rest.
      out.push_back('$');
      // Stepping over the $ alone lets an inner placeholder still match: with b set to X, ${a${b}}
      // becomes ${aX}.
      i = open + 1;
    }
  }
  out.append(text.substr(i));
  return out;
}

std::vector<std::string> arguments(const nlohmann::json& list, const Variables& variables,
                                   const platform::PlatformIdentity& system) {
  std::vector<std::string> out;
  if (!list.is_array()) return out;
  for (const auto& item : list) {
    if (item.is_string()) {
      out.push_back(expand(item.get_ref<const std::string&>(), variables));
      continue;
    }
    if (!item.is_object() || !rules_allow_for_os(item, system)) continue;
    auto value = item.find("value");
    if (value == item.end()) continue;
    if (value->is_string()) {
      out.push_back(expand(value->get_ref<const std::string&>(), variables));
    } else if (value->is_array()) {
      // One conditional entry can give several arguments, all under the same rules; elements that
      // are no strings are dropped.
      for (const auto& element : *value)
        if (element.is_string())
          out.push_back(expand(element.get_ref<const std::string&>(), variables));
    }
  }
  return out;
}

}  // namespace minecraft

/*
 * Fills ${name} placeholders from a variable table and builds an argument list from JSON. Plain
 * strings are always expanded and kept, while objects contribute their value only when their rules
 * allow the platform.
 */
#include "core/game/versions/placeholders.h"

#include "core/base/json.h"
#include "core/game/versions/version_rules.h"

namespace game::versions {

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
      // Without a closing brace nothing further can be a placeholder, so the rest is copied
      // unchanged after the loop.
      i = open;
      break;
    }
    auto found = variables.find(text.substr(open + 2, close - open - 2));
    if (found != variables.end()) {
      // The inserted value is not scanned again, so a placeholder inside it stays as text and
      // cannot cause endless expansion.
      out.append(found->second);
      i = close + 1;
    } else {
      // Not ours: keep the "$" and look for a placeholder inside the rest.
      out.push_back('$');
      // With b = "x", "${a${b}" first yields the unknown name "a${b"; resuming after the "$" still
      // finds ${b} and gives "${ax".
      i = open + 1;
    }
  }
  out.append(text.substr(i));
  return out;
}

std::vector<std::string> arguments(const json::value& list, const Variables& variables,
                                   const platform::PlatformIdentity& system) {
  std::vector<std::string> out;
  const json::array* items = list.if_array();
  // Anything but an array yields no arguments rather than an error.
  if (!items) return out;
  for (const json::value& item : *items) {
    if (const json::string* text = item.if_string()) {
      out.push_back(expand(*text, variables));
      continue;
    }
    if (!item.is_object() || !rules_allow_for_os(item, system)) continue;
    const json::value* value = json::member(item, "value");
    if (!value) continue;
    if (const json::string* text = value->if_string()) {
      out.push_back(expand(*text, variables));
    } else if (const json::array* elements = value->if_array()) {
      // Each string element becomes its own argument, in order; elements of other types are
      // dropped.
      for (const json::value& element : *elements)
        if (const json::string* text = element.if_string()) out.push_back(expand(*text, variables));
    }
  }
  return out;
}

}  // namespace game::versions

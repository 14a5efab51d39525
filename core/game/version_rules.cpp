/*
 * Decides whether an item of a version file applies to the given platform. The item's rules are
 * tested in list order against the platform's name, processor and release text, and each rule that
 * applies overwrites the verdict of those before it. An `os` condition that is absent or of the
 * wrong JSON type does not restrict a rule.
 */
#include "core/game/version_rules.h"

#include <re2/re2.h>

#include <nlohmann/json.hpp>

using nlohmann::json;

namespace minecraft {

namespace {

// Patterns come from version files, outside input: a linear-time engine
// keeps a hostile pattern from hanging the launcher.
bool pattern_found(const std::string& pattern, const std::string& text) {
  RE2::Options options;
  options.set_log_errors(false);
  RE2 compiled(pattern, options);
  // A pattern that does not compile counts as not found, so its rule does not apply.
  if (!compiled.ok()) return false;
  // The match is unanchored: "10\." is found in "10.0" and also in "110.0".
  return RE2::PartialMatch(text, compiled);
}

bool rule_applies(const json& rule, const platform::PlatformIdentity& system) {
  // A rule that is not an object applies but carries no action, so it denies: [{"action":"allow"},
  // 5] ends as false.
  if (!rule.is_object()) return true;
  if (auto os = rule.find("os"); os != rule.end() && os->is_object()) {
    if (auto name = os->find("name"); name != os->end() && name->is_string() &&
                                      name->get_ref<const std::string&>() != system.rule_os)
      return false;
    if (auto arch = os->find("arch");
        arch != os->end() && arch->is_string() &&
        !pattern_found(arch->get_ref<const std::string&>(), system.rule_arch))
      return false;
    if (auto version = os->find("version");
        version != os->end() && version->is_string() &&
        !pattern_found(version->get_ref<const std::string&>(), system.os_version))
      return false;
  }
  if (auto features = rule.find("features"); features != rule.end() && features->is_object()) {
    for (const auto& [name, flag] : features->items()) {
      // A feature required to be off is met, one required to be on is not.
      if (!flag.is_boolean() || flag.get<bool>()) return false;
    }
  }
  return true;
}

}  // namespace

bool rules_allow_for_os(const json& item, const platform::PlatformIdentity& system) {
  if (!item.is_object()) return true;
  auto rules = item.find("rules");
  if (rules == item.end() || !rules->is_array()) return true;
  bool allowed = false;
  for (const auto& rule : *rules) {
    if (!rule_applies(rule, system)) continue;
    const json* action = nullptr;
    if (rule.is_object()) {
      if (auto found = rule.find("action"); found != rule.end()) action = &*found;
    }
    // Assigned, not combined: an allow for all followed by a matching disallow gives false. A
    // missing or non-string action also denies.
    allowed = action && action->is_string() && action->get_ref<const std::string&>() == "allow";
  }
  return allowed;
}

}  // namespace minecraft

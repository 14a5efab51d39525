/*
 * Decides whether an item of a version file applies to a given system. rules_allow_for_os walks
 * the item's rules in order and asks rule_applies about each one. That check compares the OS name
 * exactly, while processor and release go through pattern_found as regular expressions. No state
 * is kept between calls.
 */
#include "core/game/versions/version_rules.h"

#include <re2/re2.h>

#include <optional>
#include <string_view>

#include "core/base/json.h"

namespace game::versions {

namespace {

// Patterns come from version files, outside input: a linear-time engine
// keeps a hostile pattern from hanging the launcher.
bool pattern_found(std::string_view pattern, std::string_view text) {
  RE2::Options options;
  options.set_log_errors(false);
  RE2 compiled(re2::StringPiece(pattern.data(), pattern.size()), options);
  // A pattern that does not compile counts as not found, so its rule does not apply.
  if (!compiled.ok()) return false;
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), compiled);
}

bool rule_applies(const json::value& rule, const platform::PlatformIdentity& system) {
  if (!rule.is_object()) return true;
  if (const json::value* os = json::member(rule, "os"); os && os->is_object()) {
    if (auto name = json::text_member(*os, "name"); name && *name != system.rule_os) return false;
    if (auto arch = json::text_member(*os, "arch"); arch && !pattern_found(*arch, system.rule_arch))
      return false;
    if (auto version = json::text_member(*os, "version");
        version && !pattern_found(*version, system.os_version))
      return false;
  }
  if (const json::object* features = json::object_member(rule, "features")) {
    // Only a literal false passes, because no optional feature is on.
    for (const auto& flag : *features)
      if (!flag.value().is_bool() || flag.value().get_bool()) return false;
  }
  return true;
}

}  // namespace

bool rules_allow_for_os(const json::value& item, const platform::PlatformIdentity& system) {
  const json::array* rules = json::array_member(item, "rules");
  if (!rules) return true;
  bool allowed = false;
  for (const json::value& rule : *rules) {
    if (!rule_applies(rule, system)) continue;
    // Later rules overwrite earlier ones: allow for everyone, then disallow for one OS, ends false
    // there and true elsewhere.
    allowed = json::text_member(rule, "action") == std::optional<std::string_view>("allow");
  }
  return allowed;
}

}  // namespace game::versions

#pragma once
// Argument lists as text: the Java argument file ("@file") the launch hands
// to Java 9 and later, and the single-string game arguments of old versions.

#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"

namespace game::launch {

inline constexpr std::string_view kLegacyQuoteOpen =
    "版本的旧式启动参数引号不完整，请在原启动器补全版本。";

// One line per argument, each quoted with \\, \", \n, \r and \t escaped, so
// the Java launcher reads back exactly the same list.
std::string argument_file(const std::vector<std::string>& arguments);

// Splits an old version file's argument string at Unicode white space;
// single or double quotes group (and may sit inside a word); no escapes.
Result<std::vector<std::string>> legacy_arguments(std::string_view text);

}  // namespace game::launch

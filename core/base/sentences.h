#pragma once
// Fixed sentences with "{}" markers, filled where they are refused.

#include <initializer_list>
#include <string>
#include <string_view>

namespace base {

// The sentence with its "{}" markers replaced by `values` in order; markers
// beyond the values stay as they are, and so do values a value brings.
std::string fill(std::string_view sentence, std::initializer_list<std::string_view> values);

}  // namespace base

#pragma once
#include <string>

namespace test_support {

// The failure text of a Result, or "" when it succeeded.
template <class R>
std::string error_text(const R& result) {
  return result ? std::string() : std::string(result.error());
}

}  // namespace test_support

#pragma once
// The page commands of the legacy window by name: a switch on the byte
// length, then byte comparisons with the names of that length only.

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

namespace legacy::door {

// The names of `length` bytes; empty for a length no name has.
std::span<const std::string_view> names_of_length(std::size_t length);

// Every name, shortest first.
std::vector<std::string_view> vocabulary();

struct Recognised {
  bool known = false;
  std::size_t comparisons = 0;  // byte comparisons made to decide
};

// Exact, case-sensitive; no trimming or prefixes.
Recognised recognise(std::string_view name);

}  // namespace legacy::door

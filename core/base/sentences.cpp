/*
 * Fills markers in a single pass from left to right.
 */
#include "core/base/sentences.h"

namespace base {

std::string fill(std::string_view sentence, std::initializer_list<std::string_view> values) {
  std::string out;
  auto value = values.begin();
  std::size_t i = 0;
  // The search moves through the sentence and not the output, so a "{}" inside a value is never
  // filled. "{} of {}" with the one value "3" gives "3 of {}"; surplus values are dropped.
  while (i < sentence.size()) {
    std::size_t marker = sentence.find("{}", i);
    if (marker == std::string_view::npos || value == values.end()) break;
    out.append(sentence.substr(i, marker - i));
    out.append(*value++);
    i = marker + 2;
  }
  out.append(sentence.substr(i));
  return out;
}

}  // namespace base

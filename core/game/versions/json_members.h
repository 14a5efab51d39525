#pragma once
// The members of a JSON object in ascending byte order of their keys, for
// walks whose order shows in what they produce.

#include <algorithm>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/base/json.h"

namespace game::versions {

template <class Object>
requires std::is_same_v<std::remove_const_t<Object>, json::object>
auto sorted_members(Object& object) {
  using Member = std::conditional_t<std::is_const_v<Object>, const boost::json::key_value_pair,
                                    boost::json::key_value_pair>;
  std::vector<Member*> members;
  members.reserve(object.size());
  for (Member& member : object) members.push_back(&member);
  std::sort(members.begin(), members.end(), [](const Member* a, const Member* b) {
    return std::string_view(a->key()) < std::string_view(b->key());
  });
  return members;
}

}  // namespace game::versions

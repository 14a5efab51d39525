#pragma once
// The JSON value types by name only, for headers that pass values by
// reference; core/base/json.h has the whole layer.

#include <boost/json/fwd.hpp>

namespace json {

using value = boost::json::value;
using object = boost::json::object;
using array = boost::json::array;
using string = boost::json::string;

}  // namespace json

#pragma once
// One instance record out of a generic JSON value, as the host reads
// state.json and the archive files: keys matched without regard to letter
// case, missing ones at their zero values, a value of the wrong type refused.

#include "core/base/json.h"
#include "core/base/result.h"
#include "core/state/records.h"

namespace engine {

Result<state::Instance> instance_from(const json::value& value);

}  // namespace engine

#pragma once
// The waits and intervals of background work as a test build may shorten
// them: KESTROVE_TEST_PACING (a factor from 0 to 1) scales every pause read
// through here, so that pings, renewals, expiries and time-outs show within
// seconds. Release builds keep the values they are given.

#include <chrono>

namespace base {

std::chrono::milliseconds paced(std::chrono::milliseconds pause);

}  // namespace base

#pragma once
#include <string_view>

namespace platform {
// Shows a system notification. Delivery is best effort: a desktop without a
// notification service simply shows nothing.
void show_notification(std::string_view title, std::string_view body);
}  // namespace platform

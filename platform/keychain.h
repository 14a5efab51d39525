#pragma once
// Generic password items of the system's secret store, addressed by service
// and account. The Linux layer speaks to the Secret Service (libsecret).

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/error.h"

namespace platform::keychain {

struct Item {
  std::string service;
  std::string account;
};

// What a read found. Missing is only the store's answer that no such item
// exists; a locked item, an unreachable store or a value that is not UTF-8
// text are Failed.
struct Found {
  std::string value;
};
struct Missing {};
// What failed, in the store library's words (`what`).
using Failed = Error;
using ReadOutcome = std::variant<Found, Missing, Failed>;

// Opens a handle to the item; fails with the store library's text.
std::variant<Item, Failed> open(std::string_view service, std::string_view account);

ReadOutcome read(const Item& item);
// Creates or replaces the item's value.
std::optional<Failed> store(const Item& item, std::string_view value);
// Removes the item; Missing when there was none.
std::variant<std::monostate, Missing, Failed> remove(const Item& item);
// Whether the item exists, asked without reading its value and without any cache.
bool exists(std::string_view service, std::string_view account);

}  // namespace platform::keychain

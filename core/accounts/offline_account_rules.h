#pragma once
// The rules a new offline account passes, shared by the core and the desktop
// host: a plain player name, room in the list of 50 accounts, and no other
// offline account of that name in any letter case. The two programs answer
// with other sentences; those are the fields of an OfflineAccountRules table
// each side passes in, so the checks themselves exist once.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "core/base/result.h"

namespace accounts {

inline constexpr std::size_t kMaxAccounts = 50;

struct OfflineAccountRules {
  std::string_view name_invalid;
  std::string_view accounts_full;
  std::string_view name_taken;
};

// What the checks read of an account already in the list.
struct ListedAccount {
  std::string_view kind;
  std::string_view name;
};

// The name of a new offline account: `given` without white space at either
// end, which must be a plain player name.
Result<std::string> offline_account_name(std::string_view given, const OfflineAccountRules& rules);

// Whether an offline account named `name` may join `accounts`: the list is
// not full, then no offline account there has that name in any ASCII letter
// case.
Result<void> room_for_offline_account(std::span<const ListedAccount> accounts,
                                      std::string_view name, const OfflineAccountRules& rules);

}  // namespace accounts

/*
 * Checks a new offline account before it is added: its name is trimmed and validated, then
 * compared with the list, and the caller's rules supply the refusal sentences.
 */
#include "core/accounts/offline_account_rules.h"

#include <algorithm>

#include "core/base/ascii.h"
#include "core/state/records.h"

namespace accounts {
namespace {

// Unequal lengths never match.
bool same_name_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::ranges::equal(a, b, [](char x, char y) { return base::lower(x) == base::lower(y); });
}

}  // namespace

Result<std::string> offline_account_name(std::string_view given, const OfflineAccountRules& rules) {
  // A view into given, hence the copy on return.
  const std::string_view trimmed = state::trim_white_space(given);
  if (!state::is_plain_player_name(trimmed)) return fail(std::string(rules.name_invalid));
  return std::string(trimmed);
}

Result<void> room_for_offline_account(std::span<const ListedAccount> accounts,
                                      std::string_view name, const OfflineAccountRules& rules) {
  // A full list is reported before a taken name.
  if (accounts.size() >= kMaxAccounts) return fail(std::string(rules.accounts_full));
  // Accounts of other kinds may share the name.
  if (std::ranges::any_of(accounts, [name](const ListedAccount& other) {
        return other.kind == "offline" && same_name_ignoring_ascii_case(other.name, name);
      }))
    return fail(std::string(rules.name_taken));
  return {};
}

}  // namespace accounts

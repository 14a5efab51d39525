#pragma once
// The one gateway to the system keychain. Every secret of the launcher is a
// generic password item under the service "app.vantlock.launcher" with the
// secret's name as its account. What was read, stored or deleted is cached
// for the life of the process, so a keychain that refused once keeps
// answering the same way until restart instead of flickering between states.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/base/guarded.h"
#include "core/base/result.h"
#include "platform/keychain.h"

namespace state {

inline constexpr std::string_view kKeychainService = "app.vantlock.launcher";

// The service the launcher's items are kept under: kKeychainService. A test
// build adds the scope in KESTROVE_TEST_KEYCHAIN_SCOPE (set to the process id
// of the first test-build process that has none, and inherited by every
// program it starts), so test processes sharing one keyring never see each
// other's items.
std::string keychain_service();

inline constexpr std::string_view kSecretCacheLockBroken = "凭据缓存锁定失败";
inline constexpr std::string_view kKeychainOpenFailedPrefix = "无法打开系统凭据库：";
inline constexpr std::string_view kKeychainUnavailable =
    "无法访问系统凭据库。请解锁钥匙串并允许 Kestrove "
    "访问，然后重新打开启动器；已有密钥不会被替换。";
inline constexpr std::string_view kSecretNotFound = "系统凭据库中没有这项凭据。";
inline constexpr std::string_view kSecretStoreFailed =
    "保存系统凭据失败，请解锁系统凭据库并允许访问。";
inline constexpr std::string_view kSecretDeleteFailed =
    "无法从系统凭据库移除凭据。请检查系统授权。";

// The keychain as the cache sees it; the platform layer by default, an
// in-process fake in tests of the cache.
class KeychainBackend {
 public:
  virtual ~KeychainBackend() = default;
  virtual std::variant<platform::keychain::Item, platform::keychain::Failed> open(
      std::string_view service, std::string_view account) = 0;
  virtual platform::keychain::ReadOutcome read(const platform::keychain::Item& item) = 0;
  virtual std::optional<platform::keychain::Failed> store(const platform::keychain::Item& item,
                                                          std::string_view value) = 0;
  virtual std::variant<std::monostate, platform::keychain::Missing, platform::keychain::Failed>
  remove(const platform::keychain::Item& item) = 0;
  virtual bool exists(std::string_view service, std::string_view account) = 0;
};

std::unique_ptr<KeychainBackend> system_keychain();

// What the cache knows of one name.
struct CachedSecret {
  enum class State { found, missing, unavailable };
  State state = State::missing;
  std::string value;  // only when found
};

// A keychain with its cache. The mutex is held across the keychain call, so
// this process never has two keychain accesses in flight.
class SecretStore {
 public:
  explicit SecretStore(std::unique_ptr<KeychainBackend> backend);

  Result<platform::keychain::Item> credential(std::string_view name) const;
  // The value, nothing when the item does not exist, or a sentence.
  Result<std::optional<std::string>> read_secret_cached(std::string_view name);
  // The same read from the keychain itself, whatever the cache holds; what it
  // finds replaces the cached answer. For a caller about to create an item
  // that another process may have created since the cache last looked.
  Result<std::optional<std::string>> read_secret_fresh(std::string_view name);
  Result<std::string> get_secret(std::string_view name);
  // Creates or replaces the item.
  Result<void> set_secret(std::string_view name, std::string_view value);
  // An item that does not exist counts as removed.
  Result<void> delete_secret(std::string_view name);
  // Asks the keychain itself, bypassing the cache and its lock, without
  // fetching the value.
  bool secret_exists(std::string_view name) const;

 private:
  std::unique_ptr<KeychainBackend> backend_;
  base::Guarded<std::map<std::string, CachedSecret, std::less<>>> cache_;
};

// The process-wide store on the system keychain, created on first use and
// kept until the process exits.
SecretStore& secrets();

Result<platform::keychain::Item> credential(std::string_view name);
Result<std::optional<std::string>> read_secret_cached(std::string_view name);
Result<std::string> get_secret(std::string_view name);
Result<void> set_secret(std::string_view name, std::string_view value);
Result<void> delete_secret(std::string_view name);
bool secret_exists(std::string_view name);

}  // namespace state

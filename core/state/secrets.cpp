/*
 * Puts a process-wide cache in front of the system keychain. The free functions forward to the
 * single store from secrets(), whose operations open an item through the backend, act on it and
 * record the outcome as found, missing or unavailable. Reads, writes and deletes run inside
 * under_lock(), so the keychain call and the matching cache change form one step for other
 * threads. Backend failures come back as fixed sentences; only a failed open adds the backend's
 * own text.
 */
#include "core/state/secrets.h"

#include <unistd.h>

#include <cstdlib>
#include <utility>

namespace state {
namespace keychain = platform::keychain;

namespace {

#ifdef KESTROVE_TESTING
// Set below with overwrite 0, so a value inherited from a parent process is kept.
constexpr const char* kTestScopeVariable = "KESTROVE_TEST_KEYCHAIN_SCOPE";
// Before main, while the process has one thread, so that every child it
// starts later inherits the scope.
[[maybe_unused]] const bool kTestScopeChosen = [] {
  ::setenv(kTestScopeVariable, std::to_string(::getpid()).c_str(), 0);
  return true;
}();
#endif

using Cache = std::map<std::string, CachedSecret, std::less<>>;

// Holds no state; it lets SecretStore reach the platform functions through an interface that a
// fake can replace.
class SystemKeychain final : public KeychainBackend {
 public:
  std::variant<keychain::Item, keychain::Failed> open(std::string_view service,
                                                      std::string_view account) override {
    return keychain::open(service, account);
  }
  keychain::ReadOutcome read(const keychain::Item& item) override { return keychain::read(item); }
  std::optional<keychain::Failed> store(const keychain::Item& item,
                                        std::string_view value) override {
    return keychain::store(item, value);
  }
  std::variant<std::monostate, keychain::Missing, keychain::Failed> remove(
      const keychain::Item& item) override {
    return keychain::remove(item);
  }
  bool exists(std::string_view service, std::string_view account) override {
    return keychain::exists(service, account);
  }
};

// Runs `body` on the locked cache. A body that throws leaves the lock broken
// for good (Guarded sees the exception); the failure stays inside this module.
template <class F>
auto under_lock(base::Guarded<Cache>& cache, F&& body) -> decltype(body(std::declval<Cache&>())) {
  // The failure returns must convert to the body's return type, so a body has to return a Result.
  try {
    auto access = cache.lock();
    if (!access) return fail(std::string(kSecretCacheLockBroken));
    // The result is built while `access` still holds the lock, so a body must return values, not
    // references into the cache.
    return body(**access);
  } catch (...) {
    // A throw from the body is reported with the same text as a lock that was already broken; the
    // exception itself is dropped.
    return fail(std::string(kSecretCacheLockBroken));
  }
}

// The outcome is taken by value so that the secret can be moved out. The reason for a failed read
// is not kept.
CachedSecret cached_from(keychain::ReadOutcome outcome) {
  if (auto* found = std::get_if<keychain::Found>(&outcome))
    return {CachedSecret::State::found, std::move(found->value)};
  if (std::holds_alternative<keychain::Missing>(outcome)) return {CachedSecret::State::missing, {}};
  return {CachedSecret::State::unavailable, {}};
}

// A missing item is a successful answer with no value; only unavailable becomes an error.
Result<std::optional<std::string>> answer(const CachedSecret& entry) {
  switch (entry.state) {
    case CachedSecret::State::found:
      return entry.value;
    case CachedSecret::State::missing:
      return std::nullopt;
    case CachedSecret::State::unavailable:
      break;
  }
  return fail(std::string(kKeychainUnavailable));
}

}  // namespace

std::unique_ptr<KeychainBackend> system_keychain() {
  return std::make_unique<SystemKeychain>();
}

SecretStore::SecretStore(std::unique_ptr<KeychainBackend> backend) : backend_(std::move(backend)) {}

// The item is opened anew for each operation that needs it, and the name serves as the account.
Result<keychain::Item> SecretStore::credential(std::string_view name) const {
  auto opened = backend_->open(keychain_service(), name);
  if (auto* failed = std::get_if<keychain::Failed>(&opened))
    return fail(std::string(kKeychainOpenFailedPrefix) + failed->what);
  return std::get<keychain::Item>(std::move(opened));
}

Result<std::optional<std::string>> SecretStore::read_secret_cached(std::string_view name) {
  return under_lock(cache_, [&](Cache& cache) -> Result<std::optional<std::string>> {
    auto entry = cache.find(name);
    if (entry == cache.end()) {
      // A failed open returns here before anything is cached, so the next call tries again. A
      // failed read, in contrast, is cached as unavailable on the next line.
      KS_TRY_ASSIGN(auto item, credential(name));
      entry = cache.emplace(std::string(name), cached_from(backend_->read(item))).first;
    }
    return answer(entry->second);
  });
}

Result<std::optional<std::string>> SecretStore::read_secret_fresh(std::string_view name) {
  return under_lock(cache_, [&](Cache& cache) -> Result<std::optional<std::string>> {
    KS_TRY_ASSIGN(auto item, credential(name));
    // Replaces the entry even when the read fails: a value found earlier gives way to unavailable,
    // and cached reads then fail too.
    auto entry = cache.insert_or_assign(std::string(name), cached_from(backend_->read(item))).first;
    return answer(entry->second);
  });
}

Result<std::string> SecretStore::get_secret(std::string_view name) {
  KS_TRY_ASSIGN(auto value, read_secret_cached(name));
  // Turns the successful "no such item" answer into an error, for callers that need a value.
  if (!value) return fail(std::string(kSecretNotFound));
  return std::move(*value);
}

Result<void> SecretStore::set_secret(std::string_view name, std::string_view value) {
  return under_lock(cache_, [&](Cache& cache) -> Result<void> {
    KS_TRY_ASSIGN(auto item, credential(name));
    // A failed store leaves the cache as it was: the old value may still be there.
    if (backend_->store(item, value)) return fail(std::string(kSecretStoreFailed));
    // The cache takes the new value without reading it back, which also ends an earlier
    // unavailable state.
    cache.insert_or_assign(std::string(name),
                           CachedSecret{CachedSecret::State::found, std::string(value)});
    return {};
  });
}

Result<void> SecretStore::delete_secret(std::string_view name) {
  return under_lock(cache_, [&](Cache& cache) -> Result<void> {
    KS_TRY_ASSIGN(auto item, credential(name));
    auto removed = backend_->remove(item);
    if (std::holds_alternative<keychain::Failed>(removed)) {
      // Unlike a failed store, a failed delete discards the cached value, so later cached reads
      // report an error instead of a secret whose state is unknown.
      cache.insert_or_assign(std::string(name), CachedSecret{CachedSecret::State::unavailable, {}});
      return fail(std::string(kSecretDeleteFailed));
    }
    // Reached for a removed item and for one that was already missing.
    cache.insert_or_assign(std::string(name), CachedSecret{CachedSecret::State::missing, {}});
    return {};
  });
}

bool SecretStore::secret_exists(std::string_view name) const {
  return backend_->exists(keychain_service(), name);
}

SecretStore& secrets() {
  // Initialisation of a local static is thread-safe, so simultaneous first calls still share one
  // store.
  static SecretStore store(system_keychain());
  return store;
}

std::string keychain_service() {
#ifdef KESTROVE_TESTING
  // An unset or empty scope falls through to the plain service name; a scope of 4321 appends
  // ".test-4321".
  if (const char* scope = std::getenv(kTestScopeVariable); scope && *scope)
    return std::string(kKeychainService) + ".test-" + scope;
#endif
  return std::string(kKeychainService);
}

// These wrappers act on the process-wide store. read_secret_fresh has none and is called through
// secrets().
Result<keychain::Item> credential(std::string_view name) {
  return secrets().credential(name);
}
Result<std::optional<std::string>> read_secret_cached(std::string_view name) {
  return secrets().read_secret_cached(name);
}
Result<std::string> get_secret(std::string_view name) {
  return secrets().get_secret(name);
}
Result<void> set_secret(std::string_view name, std::string_view value) {
  return secrets().set_secret(name, value);
}
Result<void> delete_secret(std::string_view name) {
  return secrets().delete_secret(name);
}
bool secret_exists(std::string_view name) {
  return secrets().secret_exists(name);
}

}  // namespace state

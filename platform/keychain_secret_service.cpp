// Generic password items on the freedesktop Secret Service, through libsecret.
//
// An item carries our own schema with the attributes "service" and "account".
// New items go to the default collection; reads, replacements and removals
// find the item in whichever collection holds it, as libsecret's password
// helpers do. We never ask the service to unlock anything: an unlock prompt
// from a windowless process would either hang or be dismissed unseen, and
// libsecret's password helpers report a locked item as if it did not exist,
// which would let callers replace a secret they merely could not read. A
// locked item is therefore a failure of its own, distinct from a missing one.

#include <libsecret/secret.h>

#include <memory>
#include <string>

#include "platform/keychain.h"

namespace platform::keychain {
namespace {

// New items carry the schema name. Searches match on service and account
// alone: gnome-keyring cannot match the schema name of items in a locked
// keyring it has loaded from disk, and a search that includes it would report
// such an item as missing.
constexpr const char* kSchemaName = "app.vantlock.launcher.GenericPassword";
const SecretSchema kSchema = {
    kSchemaName,
    SECRET_SCHEMA_NONE,
    {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
     {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
     {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
};
const SecretSchema kSearchSchema = {
    kSchemaName,
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
     {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
     {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
};

constexpr const char* kLockedText = "the keyring holding this item is locked";

struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using ObjectPtr = std::unique_ptr<T, ObjectUnref>;

struct ItemListFree {
  void operator()(GList* list) const { g_list_free_full(list, g_object_unref); }
};
using ItemList = std::unique_ptr<GList, ItemListFree>;

struct HashTableUnref {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using Attributes = std::unique_ptr<GHashTable, HashTableUnref>;

struct ValueUnref {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

// Collects a GError from a libsecret call and frees it.
class Error {
 public:
  Error() = default;
  Error(const Error&) = delete;
  Error& operator=(const Error&) = delete;
  ~Error() {
    if (error_) g_error_free(error_);
  }
  GError** out() { return &error_; }
  bool set() const { return error_ != nullptr; }
  Failed failed(const char* fallback) const {
    return Failed{.what = error_ && error_->message ? error_->message : fallback};
  }

 private:
  GError* error_ = nullptr;
};

// D-Bus strings must be UTF-8 without NUL characters.
bool valid_name(std::string_view text) {
  return g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr);
}

std::optional<Failed> check_names(std::string_view service, std::string_view account) {
  if (!valid_name(service)) return Failed{.what = "the service name is not valid UTF-8 text"};
  if (!valid_name(account)) return Failed{.what = "the account name is not valid UTF-8 text"};
  return std::nullopt;
}

// UTF-8 text; NUL characters are allowed, as in any text.
bool valid_text(std::string_view text) {
  for (;;) {
    auto nul = text.find('\0');
    auto part = text.substr(0, nul);
    if (!g_utf8_validate(part.data(), static_cast<gssize>(part.size()), nullptr)) return false;
    if (nul == std::string_view::npos) return true;
    text.remove_prefix(nul + 1);
  }
}

std::variant<ObjectPtr<SecretService>, Failed> connect(SecretServiceFlags flags) {
  Error error;
  ObjectPtr<SecretService> service(secret_service_get_sync(flags, nullptr, error.out()));
  if (!service) return error.failed("the Secret Service is not available");
  return service;
}

Attributes attributes_of(std::string_view service, std::string_view account) {
  std::string service_text(service), account_text(account);
  return Attributes(secret_attributes_build(&kSchema, "service", service_text.c_str(), "account",
                                            account_text.c_str(), nullptr));
}

// Every matching item in any collection, locked or not, loading secrets of
// unlocked items only when asked.
std::variant<ItemList, Failed> search(SecretService* service, std::string_view service_name,
                                      std::string_view account, SecretSearchFlags flags) {
  Attributes attributes = attributes_of(service_name, account);
  if (!attributes) return Failed{.what = "the item's attributes could not be built"};
  Error error;
  ItemList items(secret_service_search_sync(service, &kSearchSchema, attributes.get(), flags,
                                            nullptr, error.out()));
  if (error.set()) return error.failed("searching the Secret Service failed");
  return items;
}

bool any_locked(GList* items) {
  for (GList* node = items; node; node = node->next)
    if (secret_item_get_locked(static_cast<SecretItem*>(node->data))) return true;
  return false;
}

SecretItem* first_unlocked(GList* items) {
  for (GList* node = items; node; node = node->next) {
    auto* item = static_cast<SecretItem*>(node->data);
    if (!secret_item_get_locked(item)) return item;
  }
  return nullptr;
}

}  // namespace

std::variant<Item, Failed> open(std::string_view service, std::string_view account) {
  if (auto bad = check_names(service, account)) return *bad;
  return Item{std::string(service), std::string(account)};
}

ReadOutcome read(const Item& item) {
  if (auto bad = check_names(item.service, item.account)) return *bad;
  auto service = connect(SECRET_SERVICE_OPEN_SESSION);
  if (auto* failed = std::get_if<Failed>(&service)) return *failed;
  auto found =
      search(std::get<0>(service).get(), item.service, item.account,
             static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS));
  if (auto* failed = std::get_if<Failed>(&found)) return *failed;
  GList* items = std::get<ItemList>(found).get();
  if (!items) return Missing{};
  SecretItem* unlocked = first_unlocked(items);
  if (!unlocked) return Failed{.what = kLockedText};
  ValuePtr value(secret_item_get_secret(unlocked));
  if (!value) return Failed{.what = "the item's value could not be loaded"};
  gsize length = 0;
  const gchar* bytes = secret_value_get(value.get(), &length);
  std::string text(bytes ? bytes : "", bytes ? length : 0);
  if (!valid_text(text)) return Failed{.what = "the item's value is not valid UTF-8 text"};
  return Found{std::move(text)};
}

std::optional<Failed> store(const Item& item, std::string_view value) {
  if (auto bad = check_names(item.service, item.account)) return *bad;
  auto connected = connect(SECRET_SERVICE_OPEN_SESSION);
  if (auto* failed = std::get_if<Failed>(&connected)) return *failed;
  SecretService* service = std::get<0>(connected).get();
  ValuePtr secret(secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain"));

  // Replace the value of every existing copy wherever it lives, so that no
  // read can choose an older one. All or nothing: a locked copy would keep
  // the old value and come back with it after an unlock.
  auto found = search(service, item.service, item.account, SECRET_SEARCH_ALL);
  if (auto* failed = std::get_if<Failed>(&found)) return *failed;
  GList* items = std::get<ItemList>(found).get();
  if (items) {
    if (any_locked(items)) return Failed{.what = kLockedText};
    for (GList* node = items; node; node = node->next) {
      Error error;
      if (!secret_item_set_secret_sync(static_cast<SecretItem*>(node->data), secret.get(), nullptr,
                                       error.out()))
        return error.failed("replacing the item's value failed");
    }
    return std::nullopt;
  }

  Error alias_error;
  ObjectPtr<SecretCollection> collection(secret_collection_for_alias_sync(
      service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, alias_error.out()));
  if (!collection) return alias_error.failed("the Secret Service has no default keyring");
  Attributes attributes = attributes_of(item.service, item.account);
  if (!attributes) return Failed{.what = "the item's attributes could not be built"};
  std::string label = item.account + " (" + item.service + ")";
  Error error;
  ObjectPtr<SecretItem> created(
      secret_item_create_sync(collection.get(), &kSchema, attributes.get(), label.c_str(),
                              secret.get(), SECRET_ITEM_CREATE_REPLACE, nullptr, error.out()));
  if (!created) return error.failed("creating the item failed");
  return std::nullopt;
}

std::variant<std::monostate, Missing, Failed> remove(const Item& item) {
  if (auto bad = check_names(item.service, item.account)) return *bad;
  auto connected = connect(SECRET_SERVICE_NONE);
  if (auto* failed = std::get_if<Failed>(&connected)) return *failed;
  auto found = search(std::get<0>(connected).get(), item.service, item.account, SECRET_SEARCH_ALL);
  if (auto* failed = std::get_if<Failed>(&found)) return *failed;
  GList* items = std::get<ItemList>(found).get();
  if (!items) return Missing{};
  // All or nothing: a locked copy would survive and come back after an unlock.
  if (any_locked(items)) return Failed{.what = kLockedText};
  for (GList* node = items; node; node = node->next) {
    Error error;
    if (!secret_item_delete_sync(static_cast<SecretItem*>(node->data), nullptr, error.out()))
      return error.failed("deleting the item failed");
  }
  return std::monostate{};
}

bool exists(std::string_view service, std::string_view account) {
  if (check_names(service, account)) return false;
  auto connected = connect(SECRET_SERVICE_NONE);
  if (std::holds_alternative<Failed>(connected)) return false;
  // A search without SECRET_SEARCH_LOAD_SECRETS never transfers the value.
  auto found = search(std::get<0>(connected).get(), service, account, SECRET_SEARCH_NONE);
  if (std::holds_alternative<Failed>(found)) return false;
  return std::get<ItemList>(found) != nullptr;
}

}  // namespace platform::keychain

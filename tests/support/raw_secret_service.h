/*
 * Makes blocking GDBus calls on the session bus. The constructor opens a session, whose path then
 * goes into each secret sent and each request for secrets. The methods that reach the service do
 * so through call, which turns a bus error into an exception and otherwise hands over a reply the
 * caller must release. A collection is known by the object path create_collection returns, and the
 * item, lock, unlock and delete methods take that path.
 */
#pragma once
// A second, independent client of the Secret Service that speaks its D-Bus
// interface directly, for tests against the real service of
// tests/support/keyring-session. It writes items the way another program
// would and reaches gnome-keyring's master-password calls, which make, lock
// and unlock a private collection without a prompt: a test that needs a
// locked keychain locks a collection of its own, never one that other tests
// running at the same time use.

#include <gio/gio.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace test_support {

class RawSecretService {
 public:
  // The keychain service name of the launcher's items, with the test
  // process's scope when it has one (see state::keychain_service).
  static std::string service() {
    std::string name = "app.vantlock.launcher";
    // An unset or empty variable leaves the plain name; a scope of "a1" gives
    // "app.vantlock.launcher.test-a1".
    if (const char* scope = std::getenv("KESTROVE_TEST_KEYCHAIN_SCOPE"); scope && *scope)
      name += std::string(".test-") + scope;
    return name;
  }

  RawSecretService() {
    GError* error = nullptr;
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    check(error);
    // The "plain" algorithm negotiates no encryption and takes an empty string as input, so secret
    // can send values as they are, with empty parameters.
    GVariant* reply = call("/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
                           "OpenSession", g_variant_new("(sv)", "plain", g_variant_new_string("")));
    GVariant* output = nullptr;
    const char* session = nullptr;
    // The path is borrowed from the reply and must be copied before the reply is released; the
    // variant is a reference of its own and needs its own unref.
    g_variant_get(reply, "(v&o)", &output, &session);
    session_ = session;
    g_variant_unref(output);
    g_variant_unref(reply);
  }
  ~RawSecretService() {
    // GLib shares one session bus connection within the process, so this gives up a reference and
    // does not close the connection for others.
    if (bus_) g_object_unref(bus_);
  }
  RawSecretService(const RawSecretService&) = delete;
  RawSecretService& operator=(const RawSecretService&) = delete;

  std::string create_collection(const std::string& label, const std::string& password) {
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Collection.Label",
                          g_variant_new_string(label.c_str()));
    // g_variant_new consumes the properties builder, and the @ in the format inserts the finished
    // secret as one value.
    GVariant* reply = call("/org/freedesktop/secrets", kInternal, "CreateWithMasterPassword",
                           g_variant_new("(a{sv}@(oayays))", &properties, secret(password)));
    const char* path = nullptr;
    g_variant_get(reply, "(&o)", &path);
    // The path points into the reply, so it is copied before the unref.
    std::string result = path;
    g_variant_unref(reply);
    return result;
  }

  // A new item; with `replace` off, one beside any item the account already has there.
  void create_item(const std::string& collection, const std::string& account,
                   std::string_view value, bool replace = true) {
    GVariantBuilder attributes;
    g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
    // libsecret stores a schema's name under this attribute and matches on it, so the item can be
    // found by a lookup that names the schema.
    g_variant_builder_add(&attributes, "{ss}", "xdg:schema",
                          "app.vantlock.launcher.GenericPassword");
    g_variant_builder_add(&attributes, "{ss}", "service", service().c_str());
    g_variant_builder_add(&attributes, "{ss}", "account", account.c_str());
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Item.Label",
                          g_variant_new_string(account.c_str()));
    // Ending the attributes builder here gives a floating value that the properties take over.
    g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Item.Attributes",
                          g_variant_builder_end(&attributes));
    // With replace on, an item with the same attributes is overwritten, so writing an account
    // twice leaves one item. The reply is released unread.
    g_variant_unref(call(
        collection.c_str(), "org.freedesktop.Secret.Collection", "CreateItem",
        g_variant_new("(a{sv}@(oayays)b)", &properties, secret(value), replace ? TRUE : FALSE)));
  }

  // The values of the account's unlocked items, sorted.
  std::vector<std::string> values(const std::string& account) {
    // The schema name is left out of the search, so items stored without one are found as well.
    GVariantBuilder attributes;
    g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
    g_variant_builder_add(&attributes, "{ss}", "service", service().c_str());
    g_variant_builder_add(&attributes, "{ss}", "account", account.c_str());
    GVariant* found = call("/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
                           "SearchItems", g_variant_new("(a{ss})", &attributes));
    // SearchItems answers with the unlocked paths first and the locked ones second; only the first
    // array is passed on, so a locked item adds no value.
    GVariant* unlocked = g_variant_get_child_value(found, 0);
    GVariant* reply = call("/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
                           "GetSecrets", g_variant_new("(@aoo)", unlocked, session_.c_str()));
    g_variant_unref(found);
    std::vector<std::string> out;
    GVariant* secrets = g_variant_get_child_value(reply, 0);
    GVariantIter iter;
    g_variant_iter_init(&iter, secrets);
    const char* path = nullptr;
    GVariant* entry = nullptr;
    // The loop releases the previous entry on each turn, so the body must not release it, and
    // leaving early would need an unref.
    while (g_variant_iter_loop(&iter, "{&o@(oayays)}", &path, &entry)) {
      // A secret is session, parameters, value and content type, so child 2 holds the value's
      // bytes.
      GVariant* bytes = g_variant_get_child_value(entry, 2);
      gsize size = 0;
      const void* data = g_variant_get_fixed_array(bytes, &size, 1);
      // The bytes belong to the variant and are copied before it is released; the explicit size
      // keeps values that contain zero bytes whole.
      out.emplace_back(static_cast<const char*>(data), size);
      g_variant_unref(bytes);
    }
    g_variant_unref(secrets);
    g_variant_unref(reply);
    // The reply is a dictionary keyed by item path, whose order says nothing about the values.
    // Sorting makes results comparable, and equal values stay as duplicates.
    std::sort(out.begin(), out.end());
    return out;
  }

  // Unlocked and locked items for the account; with the schema name too when asked.
  std::pair<size_t, size_t> count_items(const std::string& account, bool with_schema_name = false) {
    GVariantBuilder attributes;
    g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
    // Each further attribute narrows the search, so with the schema name an item stored without it
    // is no longer counted.
    if (with_schema_name)
      g_variant_builder_add(&attributes, "{ss}", "xdg:schema",
                            "app.vantlock.launcher.GenericPassword");
    g_variant_builder_add(&attributes, "{ss}", "service", service().c_str());
    g_variant_builder_add(&attributes, "{ss}", "account", account.c_str());
    GVariant* reply = call("/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
                           "SearchItems", g_variant_new("(a{ss})", &attributes));
    GVariant* unlocked = g_variant_get_child_value(reply, 0);
    GVariant* locked = g_variant_get_child_value(reply, 1);
    // The children of both arrays are object paths, so counting works for locked items too, whose
    // values could not be read.
    std::pair<size_t, size_t> counts{g_variant_n_children(unlocked), g_variant_n_children(locked)};
    g_variant_unref(unlocked);
    g_variant_unref(locked);
    g_variant_unref(reply);
    return counts;
  }

  void lock(const std::string& collection) {
    // The ^ao format reads a C array up to its null entry, so the terminator is required.
    const char* paths[] = {collection.c_str(), nullptr};
    g_variant_unref(call("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Lock",
                         g_variant_new("(^ao)", paths)));
  }
  // The collection must have been made with this password; it travels in the same structure as an
  // item's value.
  void unlock(const std::string& collection, const std::string& password) {
    g_variant_unref(call("/org/freedesktop/secrets", kInternal, "UnlockWithMasterPassword",
                         g_variant_new("(o@(oayays))", collection.c_str(), secret(password))));
  }
  void delete_collection(const std::string& collection) {
    // Delete is called on the collection's own object and takes no arguments, hence the null.
    g_variant_unref(
        call(collection.c_str(), "org.freedesktop.Secret.Collection", "Delete", nullptr));
  }

 private:
  // An interface of gnome-keyring's own, outside the Secret Service standard, so another provider
  // of the service would not answer these calls.
  static constexpr const char* kInternal =
      "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface";

  // Fails the test through GoogleTest's handling of exceptions.
  static void check(GError* error) {
    if (!error) return;
    // The text belongs to the error, so it is copied before the error is freed.
    std::string message = error->message;
    g_error_free(error);
    throw std::runtime_error(message);
  }

  // The result is floating: pass it to one g_variant_new, which takes it over, and do not release
  // it. It carries session_, so it is usable only after the constructor has opened the session.
  GVariant* secret(std::string_view value) {
    return g_variant_new(
        "(o@ay@ays)", session_.c_str(), g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, value.data(), value.size(), 1),
        "text/plain");
  }

  // Floating arguments are consumed by the call, and -1 means the default timeout. On an error
  // there is no reply, and check throws before a null could be returned.
  GVariant* call(const char* path, const char* interface, const char* method, GVariant* args) {
    GError* error = nullptr;
    GVariant* reply =
        g_dbus_connection_call_sync(bus_, "org.freedesktop.secrets", path, interface, method, args,
                                    nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    check(error);
    return reply;
  }

  GDBusConnection* bus_ = nullptr;
  std::string session_;
};

}  // namespace test_support

/*
 * Sorts addresses into our own pages and links for the browser, and translates between local paths
 * and "/__asset" addresses. Every check parses the whole address with GLib instead of comparing
 * text prefixes, and one that does not parse is refused. Parsing keeps percent escapes, so
 * page_request decodes each part only after it has been separated.
 */
#include "platform/web_view/launcher_url.h"

#include <glib.h>

#include <memory>

namespace platform::web {
namespace {

struct UriDeleter {
  void operator()(GUri* uri) const { g_uri_unref(uri); }
};
using Uri = std::unique_ptr<GUri, UriDeleter>;

// The copy supplies the terminating zero that GLib needs and a string_view may lack.
Uri parse(std::string_view text, GUriFlags flags = G_URI_FLAGS_NONE) {
  std::string copy(text);
  return Uri(g_uri_parse(copy.c_str(), flags, nullptr));
}

// Compares b's length, then requires a to end there: "QUON" matches "quon", but "quonx" fails at
// index 4.
bool equals_ignoring_case(const char* a, std::string_view b) {
  return a && g_ascii_strncasecmp(a, b.data(), b.size()) == 0 && a[b.size()] == '\0';
}

}  // namespace

bool is_launcher_page(std::string_view uri) {
  Uri parsed = parse(uri, G_URI_FLAGS_ENCODED);
  if (!parsed) return false;
  const char* host = g_uri_get_host(parsed.get());
  // GLib reports -1 when the address names no port.
  return equals_ignoring_case(g_uri_get_scheme(parsed.get()), "quon") && host &&
         std::string_view(host) == "localhost" && g_uri_get_port(parsed.get()) == -1 &&
         g_uri_get_userinfo(parsed.get()) == nullptr;
}

bool opens_in_browser(std::string_view uri) {
  Uri parsed = parse(uri, G_URI_FLAGS_ENCODED);
  if (!parsed) return false;
  const char* scheme = g_uri_get_scheme(parsed.get());
  const char* host = g_uri_get_host(parsed.get());
  return scheme && std::string_view(scheme) == "https" && host && *host &&
         g_uri_get_userinfo(parsed.get()) == nullptr;
}

PageRequest page_request(std::string_view uri) {
  PageRequest request{.path = "/", .asset_path = {}};
  Uri parsed = parse(uri, G_URI_FLAGS_ENCODED);
  if (!parsed) return request;
  if (const char* path = g_uri_get_path(parsed.get()); path && *path) {
    // Unescaping returns null for a malformed escape; the path is then kept as written.
    std::unique_ptr<char, decltype(&g_free)> decoded(g_uri_unescape_string(path, nullptr), g_free);
    request.path = decoded ? decoded.get() : path;
  }
  const char* query = g_uri_get_query(parsed.get());
  if (!query) return request;
  // The first "path" value only; later ones are ignored.
  GUriParamsIter iter;
  // Splits before decoding, so "path=a%26b.png" gives "a&b.png" instead of ending at the
  // ampersand.
  g_uri_params_iter_init(&iter, query, -1, "&", G_URI_PARAMS_NONE);
  char* name = nullptr;
  char* value = nullptr;
  while (g_uri_params_iter_next(&iter, &name, &value, nullptr)) {
    bool found = name && std::string_view(name) == "path";
    if (found) request.asset_path = value ? value : "";
    g_free(name);
    g_free(value);
    if (found) break;
  }
  return request;
}

std::string asset_uri(std::string_view path) {
  std::string copy(path);
  std::unique_ptr<char, decltype(&g_free)> escaped(
      g_uri_escape_string(copy.c_str(), nullptr, FALSE), g_free);
  return std::string(kPageOrigin) + "__asset?path=" + escaped.get();
}

}  // namespace platform::web

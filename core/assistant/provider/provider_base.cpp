#include "core/assistant/provider/provider_base.h"

#include <curl/curl.h>

#include <memory>

namespace assistant::provider {
namespace {

constexpr std::string_view kHttps = "https://";

struct UrlHandleFree {
  void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlHandleFree>;

// Whether the URL part is present and non-empty.
bool has_part(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK || !text) return false;
  bool present = *text != '\0';
  curl_free(text);
  return present;
}

}  // namespace

Result<std::string> provider_base(std::string_view address) {
  std::string text;
  if (address.starts_with(kHttps)) {
    text = address;
  } else if (address.find("://") != std::string_view::npos) {
    return fail(std::string(kProviderNeedsHttps));
  } else {
    text = std::string(kHttps) + std::string(address);
  }

  UrlHandle url(curl_url());
  if (!url) return fail(std::string(kProviderAddressMalformed));
  // The parser stops at a NUL byte; such an address is malformed, not shorter.
  if (text.find('\0') != std::string::npos ||
      curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_ALLOW_SPACE) != CURLUE_OK ||
      !has_part(url.get(), CURLUPART_HOST))
    return fail(std::string(kProviderAddressMalformed));

  // The parser treats a bare "?" or "#" as absent, so look at the text itself:
  // after a successful parse any of them starts a query or a fragment.
  if (has_part(url.get(), CURLUPART_USER) || has_part(url.get(), CURLUPART_PASSWORD) ||
      text.find_first_of("?#") != std::string::npos)
    return fail(std::string(kProviderAddressNotPlain));

  std::string_view base = text;
  while (base.ends_with('/')) base.remove_suffix(1);
  while (base.ends_with("/v1")) base.remove_suffix(3);
  return std::string(base);
}

Result<std::string> provider_url(std::string_view base, std::string_view path) {
  KS_TRY_ASSIGN(std::string checked, provider_base(base));
  UrlHandle url(curl_url());
  if (!url ||
      curl_url_set(url.get(), CURLUPART_URL, checked.c_str(), CURLU_ALLOW_SPACE) != CURLUE_OK)
    return fail(std::string(kProviderAddressMalformed));
  char* text = nullptr;
  if (curl_url_get(url.get(), CURLUPART_PATH, &text, 0) != CURLUE_OK || !text)
    return fail(std::string(kProviderAddressMalformed));
  std::string full_path(text);
  curl_free(text);
  while (full_path.ends_with('/')) full_path.pop_back();
  full_path += path;
  text = nullptr;
  if (curl_url_set(url.get(), CURLUPART_PATH, full_path.c_str(), CURLU_URLENCODE) != CURLUE_OK ||
      curl_url_get(url.get(), CURLUPART_URL, &text, 0) != CURLUE_OK || !text)
    return fail(std::string(kProviderAddressMalformed));
  std::string result(text);
  curl_free(text);
  return result;
}

}  // namespace assistant::provider

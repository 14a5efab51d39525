#include "core/accounts/account_skins.h"

#include <curl/curl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "core/accounts/authentication_agent.h"
#include "core/accounts/skin_files.h"
#include "core/accounts/skin_png.h"
#include "core/base/async_mutex.h"
#include "core/base/base64.h"
#include "core/base/paths.h"
#include "core/base/runtime.h"
#include "core/base/utf8.h"
#include "core/net/downloads.h"
#include "core/net/service_addresses.h"
#include "core/state/app_state.h"

namespace fs = std::filesystem;

namespace accounts {
namespace {

bool hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool name_form(std::string_view text) {
  return text.size() >= 3 && text.size() <= 16 && std::ranges::all_of(text, [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '_';
         });
}

struct UrlFree {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// The host of a URL text, or nothing when it does not parse.
std::optional<std::string> url_host(const std::string& text) {
  std::unique_ptr<CURLU, UrlFree> url(curl_url());
  if (!url || text.find('\0') != std::string::npos ||
      curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  char* host = nullptr;
  if (curl_url_get(url.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || !host) return std::nullopt;
  std::string out = host;
  curl_free(host);
  return out;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

fs::path player_png(state::AppState& state) {
  return state.data_dir() / "skins/player.png";
}

}  // namespace

boost::asio::awaitable<Result<PlayerSkin>> download_player(state::AppState& state,
                                                           std::string player) {
  const std::string trimmed(base::utf8::trim(player));
  std::string without_hyphens = trimmed;
  std::erase(without_hyphens, '-');
  std::string uuid;
  if (without_hyphens.size() == 32 &&
      std::ranges::all_of(trimmed, [](char c) { return c == '-' || hex_digit(c); })) {
    uuid = without_hyphens;
  } else if (name_form(trimmed)) {
    KS_CO_TRY_ASSIGN(std::string body,
                     co_await get(state,
                                  "https://" + std::string(net::kProfileLookupHost) +
                                      "/users/profiles/minecraft/" + trimmed,
                                  kLookupCap));
    auto lookup = net::parse_document(body);
    if (!lookup) co_return fail(std::string(kLookupInvalid));
    auto id = json::text_member(*lookup, "id");
    if (!id) co_return fail(std::string(kPlayerNotFound));
    uuid = std::string(*id);
  } else {
    co_return fail(std::string(kPlayerInvalid));
  }
  if (uuid.size() != 32 || !std::ranges::all_of(uuid, hex_digit))
    co_return fail(std::string(kPlayerUuidInvalid));

  KS_CO_TRY_ASSIGN(
      std::string profile_text,
      co_await get(
          state, "https://" + std::string(net::kSessionHost) + "/session/minecraft/profile/" + uuid,
          kLookupCap));
  auto profile = net::parse_document(profile_text);
  if (!profile) co_return fail(std::string(kProfileInvalid));
  const json::array* properties = json::array_member(*profile, "properties");
  if (!properties) co_return fail(std::string(kNoSkinProperties));
  const json::value* textures_property = nullptr;
  for (const auto& property : *properties)
    if (property.is_object() && json::text_member(property, "name") == "textures") {
      textures_property = &property;
      break;
    }
  if (!textures_property) co_return fail(std::string(kNoSkinSet));
  auto value = json::text_member(*textures_property, "value");
  if (!value) co_return fail(std::string(kNoSkinSet));
  auto decoded = base::decode(*value);
  if (!decoded) co_return fail(std::string(kTexturesEncoding));
  auto textures = net::parse_document(*decoded);
  if (!textures) co_return fail(std::string(kTexturesFormat));

  const json::value* skin = nullptr;
  if (const json::value* all = json::member(*textures, "textures"))
    skin = json::member(*all, "SKIN");
  auto url_text = skin ? json::text_member(*skin, "url") : std::nullopt;
  if (!url_text) co_return fail(std::string(kNoSkinSet));
  std::string url(*url_text);
  const std::string texture_host(net::kTextureHost);
  replace_all(url, "http://" + texture_host + "/", "https://" + texture_host + "/");
  auto host = url_host(url);
  if (!host || *host != texture_host) co_return fail(std::string(kSkinUrlInvalid));

  PlayerSkin result;
  KS_CO_TRY_ASSIGN(result.png, co_await get(state, url, kMaxSkinBytes));
  result.model = "default";
  if (const json::value* metadata = json::member(*skin, "metadata"))
    if (json::text_member(*metadata, "model") == "slim") result.model = "slim";
  auto name = json::text_member(*profile, "name");
  result.source = std::string(kPlayerSourcePrefix) + (name ? std::string(*name) : trimmed);
  co_return result;
}

boost::asio::awaitable<Result<void>> store(state::AppState& state, std::string bytes,
                                           std::string source, std::string model) {
  KS_CO_TRY_ASSIGN(std::string cleaned, clean_png(bytes));
  KS_CO_TRY(co_await injector(state, true));
  const fs::path skins = state.data_dir() / "skins";
  auto write = [skins, cleaned = std::move(cleaned), source = std::move(source),
                model = std::move(model)]() -> Result<void> {
    KS_TRY(base::atomic_write(skins / "player.png", cleaned));
    return base::atomic_write(skins / "profile.json",
                              json::compact(json::value{{"model", model}, {"source", source}}));
  };
  co_return co_await base::blocking(std::move(write));
}

Result<json::value> skin_profile(state::AppState& state) {
  json::object profile = read_profile(state.data_dir());
  FileRead image = read_capped(player_png(state), kMaxSkinBytes);
  auto text = [&](std::string_view key) -> std::optional<std::string> {
    auto found = profile.find(key);
    if (found == profile.end() || !found->value().is_string()) return std::nullopt;
    return std::string(found->value().get_string());
  };
  json::object view;
  view["image"] = image.ok() ? json::value(png_data_url(image.bytes)) : json::value(nullptr);
  view["model"] = text("model").value_or("default");
  view["source"] = text("source").value_or("");
  return json::value(std::move(view));
}

boost::asio::awaitable<Result<void>> skin_model(state::AppState& state, std::string model) {
  if (model != "default" && model != "slim") co_return fail(std::string(kModelInvalid));
  base::AsyncMutex::Guard operation = co_await state.operation_lock().lock();
  auto write = [&state, model = std::move(model)]() -> Result<void> {
    json::object profile = read_profile(state.data_dir());
    profile["model"] = model;
    return base::atomic_write(state.data_dir() / "skins/profile.json", json::compact(profile));
  };
  co_return co_await base::blocking(std::move(write));
}

boost::asio::awaitable<Result<void>> skin_reset(state::AppState& state) {
  base::AsyncMutex::Guard operation = co_await state.operation_lock().lock();
  auto reset = [path = player_png(state)]() -> Result<void> {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return {};
    if (::unlink(path.c_str()) != 0) return fail(base::last_os_error());
    return {};
  };
  co_return co_await base::blocking(std::move(reset));
}

boost::asio::awaitable<Result<void>> skin_download(state::AppState& state, std::string player) {
  base::AsyncMutex::Guard operation = co_await state.operation_lock().lock();
  KS_CO_TRY_ASSIGN(PlayerSkin skin, co_await download_player(state, std::move(player)));
  co_return co_await store(state, std::move(skin.png), std::move(skin.source),
                           std::move(skin.model));
}

boost::asio::awaitable<Result<void>> skin_import(state::AppState& state, std::string path) {
  base::AsyncMutex::Guard operation = co_await state.operation_lock().lock();
  auto read = [path = fs::path(path)] { return read_capped(path, kMaxSkinBytes); };
  FileRead file = co_await base::blocking(std::move(read));
  if (file.failure == FileRead::Failure::not_plain) co_return fail(std::string(kImportNotPlain));
  if (!file.ok()) co_return fail(std::move(file.error));
  co_return co_await store(state, std::move(file.bytes), std::string(kImportedSource), "default");
}

boost::asio::awaitable<Result<void>> skin_export(state::AppState& state, std::string path) {
  auto copy = [source = player_png(state), target = fs::path(path)]() -> Result<void> {
    FileRead file = read_capped(source, kMaxSkinBytes);
    if (!file.ok()) return fail(std::string(kNoCustomSkin));
    return base::atomic_write(target, file.bytes);
  };
  co_return co_await base::blocking(std::move(copy));
}

}  // namespace accounts

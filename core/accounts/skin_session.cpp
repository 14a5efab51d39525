#include "core/accounts/skin_session.h"

#include <sys/stat.h>

#include <boost/asio/this_coro.hpp>

#include "core/accounts/authentication_agent.h"
#include "core/accounts/skin_files.h"
#include "core/accounts/skin_library.h"
#include "core/accounts/skin_png.h"
#include "core/accounts/skin_server.h"
#include "core/accounts/skin_signing.h"
#include "core/base/base64.h"
#include "core/base/digests.h"
#include "core/base/json.h"
#include "core/base/runtime.h"
#include "core/base/utf8.h"
#include "core/base/wall_clock.h"
#include "core/state/app_state.h"

namespace fs = std::filesystem;

namespace accounts {
namespace {

struct ChosenSkin {
  std::string image;
  std::string model;
};

// The launched account's skin: from the library once it exists, else the
// current skin; nothing when the account has none.
Result<std::optional<ChosenSkin>> choose_skin(state::AppState& state, const std::string& uuid) {
  const fs::path data_dir = state.data_dir();
  if (accounts::exists(accounts::skin_library::index_path(data_dir))) {
    KS_TRY_ASSIGN(accounts::skin_library::Library library,
                  accounts::skin_library::read_index(data_dir));
    auto db = state.database.lock();
    if (!db) return fail(std::string(accounts::skin_library::kAccountsUnreadable));
    const state::PlayerAccount* account = nullptr;
    for (const auto& candidate : (*db)->accounts)
      if (candidate.kind == "offline" && candidate.uuid == uuid) {
        account = &candidate;
        break;
      }
    if (!account) return std::optional<ChosenSkin>();
    auto assigned = library.assignments.find(account->id);
    if (assigned == library.assignments.end()) return std::optional<ChosenSkin>();
    for (const auto& skin : library.skins) {
      if (skin.id != assigned->second) continue;
      KS_TRY_ASSIGN(fs::path path, accounts::skin_library::image_path(data_dir, skin.id));
      KS_TRY_ASSIGN(std::string image, accounts::skin_library::read_file(path));
      return std::optional<ChosenSkin>(ChosenSkin{std::move(image), skin.model});
    }
    return fail(std::string(kAssignedSkinGone));
  }
  const fs::path current = data_dir / "skins/player.png";
  struct stat info {};
  if (::stat(current.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
    return std::optional<ChosenSkin>();
  KS_TRY_ASSIGN(std::string image, accounts::skin_library::read_file(current));
  return std::optional<ChosenSkin>(
      ChosenSkin{std::move(image), profile_model(read_profile(data_dir))});
}

json::value metadata_document(const std::string& public_key) {
  return json::value{{"meta",
                      {{"feature.enable_profile_key", false},
                       {"feature.no_mojang_namespace", true},
                       {"implementationName", "Kestrove"},
                       {"implementationVersion", "0.4.0"},
                       {"serverName", "Kestrove 本机皮肤"}}},
                     {"signaturePublickey", public_key},
                     {"skinDomains", json::array{"127.0.0.1"}}};
}

}  // namespace

boost::asio::awaitable<Result<std::optional<Session>>> session(state::AppState& state,
                                                               std::string player_name,
                                                               std::string uuid, bool online,
                                                               bool offline_account) {
  using Answer = std::optional<Session>;
  if (!offline_account) co_return Answer();
  auto choosing = [&state, uuid] { return choose_skin(state, uuid); };
  KS_CO_TRY_ASSIGN(std::optional<ChosenSkin> chosen, co_await base::blocking(std::move(choosing)));
  if (!chosen) co_return Answer();
  KS_CO_TRY_ASSIGN(fs::path agent, co_await injector(state, online));
  KS_CO_TRY_ASSIGN(std::string png, clean_png(chosen->image));

  KS_CO_TRY_ASSIGN(SkinServer server, SkinServer::bind(co_await boost::asio::this_coro::executor));
  const std::string base_url = "http://127.0.0.1:" + std::to_string(server.port()) + "/";

  auto documents = std::make_shared<ServedDocuments>();
  documents->texture_hash = base::sha256_hex(png);
  documents->uuid = uuid;
  documents->name = player_name;
  const json::value textures{{"profileId", uuid},
                             {"profileName", player_name},
                             {"textures",
                              {{"SKIN",
                                {{"metadata", {{"model", chosen->model}}},
                                 {"url", base_url + "textures/" + documents->texture_hash}}}}},
                             {"timestamp", base::seconds() * 1000}};
  const std::string textures_value = base::encode(json::compact(textures));

  auto signing = [key = state.data_dir() / "skins/local-profile-key.pem", textures_value] {
    return sign_with_local_key(key, textures_value);
  };
  KS_CO_TRY_ASSIGN(Signed signed_textures, co_await base::blocking(std::move(signing)));

  const json::value metadata = metadata_document(signed_textures.public_key);
  documents->metadata = json::compact(metadata);
  documents->png = std::move(png);
  documents->profile = json::compact(
      json::value{{"id", uuid},
                  {"name", player_name},
                  {"properties", json::array{json::object{{"name", "textures"},
                                                          {"signature", signed_textures.signature},
                                                          {"value", textures_value}}}}});
  documents->name_lookup = json::compact(json::value{{"id", uuid}, {"name", player_name}});

  std::vector<std::string> arguments{
      "-javaagent:" + base::utf8::lossy(agent.native()) + "=" + base_url,
      "-Dauthlibinjector.yggdrasil.prefetched=" + base::encode(documents->metadata),
      "-Dauthlibinjector.side=client"};
  auto stop = std::move(server).start(std::move(documents));
  co_return Answer(Session(std::move(arguments), std::move(stop)));
}

}  // namespace accounts

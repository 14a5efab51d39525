#include "core/rpc/configure_provider.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/assistant/provider_base.h"
#include "core/legacy/app_context.h"
#include "core/state/app_state.h"
#include "core/state/secrets.h"
#include "core/state/file_read.h"
#include "platform/app_support_dir.h"

namespace rpc {
namespace {

using nlohmann::json;

// A member of the wrong type counts as missing, and so does every member of a
// document that is not an object.
std::optional<std::string> text_member(const json& document, const char* name) {
  if (!document.is_object()) return std::nullopt;
  auto found = document.find(name);
  if (found == document.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

using model::read_whole_file;

Result<void> run_tool(int argc, char** argv) {
  if (argc < 3) return fail(std::string(kProviderFileMissing));
  KS_TRY_ASSIGN(std::string text, read_whole_file(argv[2]));
  json document = json::parse(text, nullptr, false);
  if (document.is_discarded()) return fail(std::string(kProviderFileMalformed));
  auto support = platform::application_support_dir();
  if (!support) return fail(std::string(kAppDataDirNotFound));
  KS_TRY_ASSIGN(auto state, AppState::create(*support / app_context::kIdentifier));
  return apply_provider_document(*state, document);
}

}  // namespace

Result<void> apply_provider_document(AppState& state, const json& document) {
  auto address = text_member(document, "url");
  if (!address) return fail(std::string(kProviderAddressMissing));
  KS_TRY_ASSIGN(std::string base, network::provider_base(*address));
  auto key = text_member(document, "key");
  if (!key) return fail(std::string(kProviderKeyMissing));
  std::string interface = text_member(document, "interface").value_or("");

  // What to put back if a later step fails. A stored value that cannot be
  // read (one that is not text, say) could not be put back either: it counts
  // as none, and the new key replaces it.
  auto stored = model::read_secret_cached(kProviderKeySecret);
  const std::optional<std::string> previous_key = stored ? *stored : std::nullopt;
  KS_TRY(model::set_secret(kProviderKeySecret, *key));
  auto put_back_previous_key = [&] {
    (void)(previous_key ? model::set_secret(kProviderKeySecret, *previous_key)
                        : model::delete_secret(kProviderKeySecret));
  };

  {
    auto database = state.database.lock();
    if (!database) {
      put_back_previous_key();
      return fail(std::string(kSettingsLockFailed));
    }
    model::Settings& settings = (*database)->settings;
    settings.provider_url = base;
    settings.model = kProviderModel;
    settings.api_interface = interface;
  }
  if (auto saved = state.save(); !saved) {
    put_back_previous_key();
    return saved;
  }
  return {};
}

int configure_provider(int argc, char** argv) {
  auto outcome = run_tool(argc, argv);
  if (!outcome) {
    std::fprintf(stderr, "%s\n", outcome.error().c_str());
    return 1;
  }
  std::printf("%.*s\n", static_cast<int>(kProviderConfigured.size()), kProviderConfigured.data());
  return 0;
}

}  // namespace rpc

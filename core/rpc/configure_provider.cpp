#include "core/rpc/configure_provider.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>

#include "core/assistant/provider/provider_base.h"
#include "core/base/file_read.h"
#include "core/base/json.h"
#include "core/legacy/app_context.h"
#include "core/net/downloads.h"
#include "core/state/app_state.h"
#include "core/state/lock_sentences.h"
#include "core/state/secrets.h"
#include "platform/app_support_dir.h"

namespace rpc {
namespace {

using base::read_whole_file;

Result<void> run_tool(int argc, char** argv) {
  if (argc < 3) return fail(std::string(kProviderFileMissing));
  KS_TRY_ASSIGN(std::string text, read_whole_file(argv[2]));
  auto document = net::parse_document(text);
  if (!document) return fail(std::string(kProviderFileMalformed));
  auto support = platform::application_support_dir();
  if (!support) return fail(std::string(kAppDataDirNotFound));
  KS_TRY_ASSIGN(auto state, state::AppState::create(*support / legacy::kIdentifier));
  return apply_provider_document(*state, *document);
}

}  // namespace

// A member of the wrong type counts as missing, and so does every member of a
// document that is not an object.
Result<void> apply_provider_document(state::AppState& state, const json::value& document) {
  auto address = json::text_member(document, "url");
  if (!address) return fail(std::string(kProviderAddressMissing));
  KS_TRY_ASSIGN(std::string base, assistant::provider::provider_base(*address));
  auto key = json::text_member(document, "key");
  if (!key) return fail(std::string(kProviderKeyMissing));
  std::string interface(json::text_member(document, "interface").value_or(""));

  // What to put back if a later step fails. A stored value that cannot be
  // read (one that is not text, say) could not be put back either: it counts
  // as none, and the new key replaces it.
  auto stored = state::read_secret_cached(kProviderKeySecret);
  const std::optional<std::string> previous_key = stored ? *stored : std::nullopt;
  KS_TRY(state::set_secret(kProviderKeySecret, *key));
  auto put_back_previous_key = [&] {
    (void)(previous_key ? state::set_secret(kProviderKeySecret, *previous_key)
                        : state::delete_secret(kProviderKeySecret));
  };

  {
    auto database = state.database.lock();
    if (!database) {
      put_back_previous_key();
      return fail(std::string(state::kSettingsLockBroken));
    }
    state::Settings& settings = (*database)->settings;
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

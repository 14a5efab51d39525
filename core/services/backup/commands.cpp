/*
 * Builds the requests by which a device registers with the backup service, reads its snapshot
 * index and deletes a snapshot. The three commands load the device identity first, then open or
 * connect a Remote, and stop at the first failed step. Enrolling opens the Remote without an
 * identity and keeps the URL only after the service has accepted the registration. Enrolling and
 * deleting hold the operation lock for their whole run, while reading the index takes no lock.
 */
#include "core/services/backup/commands.h"

#include "core/base/async_mutex.h"
#include "core/base/base64.h"
#include "core/base/runtime.h"
#include "core/base/utf8.h"
#include "core/services/backup/identity.h"
#include "core/services/backup/remote.h"
#include "core/state/app_state.h"

namespace services::backup {
namespace {

// Loading runs through base::blocking, so the coroutine waits for it by co_await. Only enrolment
// passes true for `create`.
boost::asio::awaitable<Result<Identity>> load_identity(bool create) {
  auto load = [create] { return Identity::load(create); };
  co_return co_await base::blocking(std::move(load));
}

std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  // Text of nothing but whitespace ends here; otherwise both searches succeed. For "  ab \n",
  // first is 2 and last is 3, so two characters are kept.
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return std::string(text.substr(first, last - first + 1));
}

}  // namespace

// These exact bytes are what register_device signs, so a changed separator or a missing final
// newline gives a different signature.
std::string registration_text(std::string_view device, std::string_view fingerprint) {
  std::string text = "vantlock-register-v1\n";
  text.append(device).append("\n").append(fingerprint).append("\n");
  return text;
}

boost::asio::awaitable<Result<void>> register_device(Remote& remote, const Identity& identity,
                                                     std::optional<std::string> code) {
  json::object body;
  if (code) body["code"] = std::move(*code);
  body["device"] = identity.id;
  body["fingerprint"] = identity.fingerprint;
  body["public_key"] = base::encode(identity.pair().public_key);
  body["signature"] = identity.sign(registration_text(identity.id, identity.fingerprint));
  const json::value sent(std::move(body));
  KS_CO_TRY(co_await remote.post("register", sent));
  co_return Result<void>{};
}

boost::asio::awaitable<Result<void>> backup_enroll(state::AppState& state, std::string url,
                                                   std::optional<std::string> code) {
  // Waits for its turn, unlike backup_delete; the guard lives in the coroutine frame and holds the
  // lock across each co_await below.
  base::AsyncMutex::Guard task = co_await state.operation_lock().lock();
  if (url != settings_url()) co_return fail(std::string(kUrlFixed));
  const std::string given = code.value_or(std::string());
  // The limit is on bytes before trimming, so surrounding whitespace counts towards it.
  if (given.size() > kMaxCodeBytes) co_return fail(std::string(kCodeTooLong));
  KS_CO_TRY_ASSIGN(Identity identity, co_await load_identity(true));
  KS_CO_TRY_ASSIGN(Remote remote, Remote::open(url));

  KS_CO_TRY(co_await register_device(remote, identity, trimmed(given)));

  {
    // The inner scope drops the database guard before the co_await on the save below.
    auto db = state.database.lock();
    if (!db) co_return fail(std::string(kSettingsLockBroken));
    (**db).settings.backup_url = url;
  }
  auto save = [&state] { return state.save(); };
  KS_CO_TRY(co_await base::blocking(std::move(save)));
  co_return Result<void>{};
}

json::value opened_index(json::value reply, const Identity& identity) {
  if (!reply.is_object()) return reply;
  json::object& object = reply.as_object();
  json::value* snapshots = object.if_contains("snapshots");
  if (!snapshots) {
    object["snapshots"] = nullptr;
    return reply;
  }
  if (!snapshots->is_array()) return reply;
  for (json::value& entry : snapshots->as_array()) {
    if (!entry.is_object()) continue;
    json::object& snapshot = entry.as_object();
    // Both texts are copied out because the erase below destroys the stored preview, which is
    // still needed for unsealing.
    const std::string id(json::text_member(entry, "id").value_or(""));
    const std::string sealed(json::text_member(entry, "preview").value_or(""));
    snapshot.erase("preview");
    // The label binds a preview to its snapshot's id, so one moved to another entry does not open.
    // A missing preview arrives here as empty text and ends as an error on that entry.
    auto preview = identity.unseal_json(id + ":preview", sealed);
    if (!preview) {
      snapshot["error"] = preview.error();
      continue;
    }
    for (std::string_view key : {"world", "instance", "file_count", "skipped"}) {
      // Values from the preview replace members of the same name sent by the service; a key the
      // preview lacks becomes null.
      const json::value* member = json::member(*preview, key);
      snapshot[key] = member ? *member : json::value(nullptr);
    }
  }
  return reply;
}

boost::asio::awaitable<Result<json::value>> backup_index(state::AppState&) {
  const std::string url = settings_url();
  KS_CO_TRY_ASSIGN(Identity identity, co_await load_identity(false));
  KS_CO_TRY_ASSIGN(Remote remote, co_await Remote::connect(url, identity));
  KS_CO_TRY_ASSIGN(json::value reply, co_await remote.get("index"));
  co_return opened_index(std::move(reply), identity);
}

boost::asio::awaitable<Result<void>> backup_delete(state::AppState& state, std::string id) {
  // Tries the lock once and gives up, before the identity is loaded or the service is contacted.
  base::AsyncMutex::Guard task = state.operation_lock().try_lock();
  if (!task.owns_lock()) co_return fail(std::string(kTaskRunning));
  KS_CO_TRY_ASSIGN(Identity identity, co_await load_identity(false));
  KS_CO_TRY_ASSIGN(Remote remote, co_await Remote::connect(settings_url(), identity));
  json::object body;
  body["id"] = id;
  const json::value sent(std::move(body));
  KS_CO_TRY(co_await remote.post("delete", sent));
  co_return Result<void>{};
}

}  // namespace services::backup

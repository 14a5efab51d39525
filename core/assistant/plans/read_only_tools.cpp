/*
 * Answers the model's read-only tool calls: run_tool picks the tool by name, awaits its work and
 * turns the result or the refusal into one output string. Listing files, reading a file and mod
 * diagnostics go through base::blocking, while the search and the server probe are awaited
 * directly. What a tool found passes through credential redaction before it becomes that string.
 * The probe runs only after check_status_host has let the address through.
 */
#include "core/assistant/plans/read_only_tools.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <system_error>

#include "core/assistant/automation/credential_redaction.h"
#include "core/assistant/automation/guards.h"
#include "core/assistant/automation/workspace_tree.h"
#include "core/assistant/plans/tool_calls.h"
#include "core/base/file_read.h"
#include "core/base/paths.h"
#include "core/base/runtime.h"
#include "core/base/utf8.h"
#include "core/content/advice/mod_diagnostics.h"
#include "core/content/catalog/by_name_install.h"
#include "core/game/launch/server_address.h"
#include "core/game/launch/server_ping.h"
#include "core/state/app_state.h"

namespace assistant::plans {
namespace {

namespace fs = std::filesystem;
namespace ip = boost::asio::ip;
using automation::redact_credentials;

// What a tool found may hold a player's secrets: each text is stripped on its
// own before the result becomes the JSON text the model reads.
std::string outcome_text(Result<json::value> result) {
  if (!result) return failure_output(redact_credentials(result.error()));
  return success_output(json::compact(automation::redact_values(std::move(*result))));
}

// Covers the loopback, private, link-local and 0.x.x.x ranges. The mask keeps the top four bits,
// so 172.16 to 172.31 match: 20 & 0xf0 is 16, while 32 & 0xf0 is 32.
bool local_v4(const ip::address_v4& address) {
  const auto bytes = address.to_bytes();
  return bytes[0] == 127 || bytes[0] == 10 || bytes[0] == 0 ||
         (bytes[0] == 172 && (bytes[1] & 0xf0) == 16) || (bytes[0] == 192 && bytes[1] == 168) ||
         (bytes[0] == 169 && bytes[1] == 254);
}

}  // namespace

Result<std::string> read_workspace_file(const fs::path& data_dir, std::string_view path) {
  // The code runner hides the same names from its runs.
  if (automation::hidden_path(path)) return fail(std::string(kPrivateFileRefused));
  KS_TRY_ASSIGN(fs::path root, automation::workspace(data_dir));
  KS_TRY_ASSIGN(fs::path file, base::safe_relative(root, path));
  std::error_code error;
  // symlink_status does not follow a link, so a link fails the regular-file test below even when
  // its target is a plain file.
  const fs::file_status status = fs::symlink_status(file, error);
  if (error || !fs::exists(status)) return fail(std::string(kFileUnreadable));
  if (!fs::is_regular_file(status)) return fail(std::string(kFileTooLarge));
  const std::uintmax_t size = fs::file_size(file, error);
  if (error) return fail(std::string(kFileUnreadable));
  if (size > kMaxReadBytes) return fail(std::string(kFileTooLarge));
  // A file swapped for a link or grown since it was measured is refused as
  // what it has become.
  auto bytes = base::read_file_up_to(file, kMaxReadBytes, base::Links::refuse);
  // There are two layers: a failed outer result means the read did not succeed, while a missing
  // inner value is answered as a file over the limit.
  if (!bytes) return fail(std::string(kFileNotUtf8));
  if (!*bytes) return fail(std::string(kFileTooLarge));
  if (!base::utf8::valid(**bytes)) return fail(std::string(kFileNotUtf8));
  return std::move(**bytes);
}

bool local_address(const ip::address& address) {
  if (address.is_v4()) return local_v4(address.to_v4());
  const ip::address_v6 v6 = address.to_v6();
  if (v6.is_v4_mapped()) return local_v4(ip::make_address_v4(ip::v4_mapped, v6));
  const auto bytes = v6.to_bytes();
  // The masks match fc00::/7, since both 0xfc and 0xfd give 0xfc, and fe80::/10, where the second
  // byte runs from 0x80 to 0xbf.
  return v6.is_loopback() || v6.is_unspecified() || (bytes[0] & 0xfe) == 0xfc ||
         (bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80);
}

// A host with a local address is refused unless request_text contains that host; a public one
// passes either way. Both strings are taken by value so the coroutine owns them across its
// suspension.
boost::asio::awaitable<Result<void>> check_status_host(std::string address,
                                                       std::string request_text) {
  auto endpoint = game::launch::endpoint(address);
  if (!endpoint) co_return Result<void>{};  // the probe refuses it with its own sentence
  const std::string host = endpoint->host;
  // A name is matched without regard to case, as DNS does.
  const bool named =
      base::utf8::lower(request_text).find(base::utf8::lower(host)) != std::string::npos;
  if (named) co_return Result<void>{};
  boost::system::error_code error;
  // A literal address is judged as it stands, with no DNS lookup; an error here only means the
  // host is a name.
  const ip::address literal = ip::make_address(host, error);
  if (!error) {
    if (local_address(literal)) co_return fail(std::string(kLocalServerRefused));
    co_return Result<void>{};
  }
  ip::tcp::resolver resolver(co_await boost::asio::this_coro::executor);
  boost::system::error_code resolved_error;
  const std::string port = std::to_string(endpoint->port);
  // redirect_error puts a failed lookup into resolved_error, where use_awaitable alone would
  // throw.
  auto results = co_await resolver.async_resolve(
      host, port, boost::asio::redirect_error(boost::asio::use_awaitable, resolved_error));
  if (resolved_error) co_return Result<void>{};  // the probe reports the unknown host
  for (const auto& entry : results)
    if (local_address(entry.endpoint().address())) co_return fail(std::string(kLocalServerRefused));
  co_return Result<void>{};
}

// state is used by reference across suspensions, so it must outlive the coroutine.
boost::asio::awaitable<std::string> run_tool(state::AppState& state, const json::value& call,
                                             std::string request_text) {
  const ToolCall decoded = decode_call(call);
  if (decoded.name == "list_files") {
    auto list = [&state] { return automation::tree(state); };
    co_return outcome_text(co_await base::blocking(std::move(list)));
  }
  if (decoded.name == "read_file") {
    auto read = [&state, path = text_argument(decoded, "path")] {
      return read_workspace_file(state.data_dir(), path);
    };
    auto text = co_await base::blocking(std::move(read));
    if (!text) co_return failure_output(redact_credentials(text.error()));
    // File text is one plain string rather than JSON, so it is redacted whole instead of going
    // through outcome_text.
    co_return success_output(redact_credentials(*text));
  }
  if (decoded.name == "search_modrinth") {
    std::string kind =
        has_text_argument(decoded, "kind") ? text_argument(decoded, "kind") : std::string("mods");
    std::string query = text_argument(decoded, "query");
    co_return outcome_text(co_await content::catalog::modrinth::search(
        state, std::move(query), std::move(kind), kSearchResults));
  }
  if (decoded.name == "minecraft_server_status") {
    std::string address = text_argument(decoded, "address");
    // address is copied because the probe still needs it; request_text has no later use and is
    // moved.
    auto allowed = co_await check_status_host(address, std::move(request_text));
    // The only failure text that can arrive here is the fixed kLocalServerRefused, so there is
    // nothing to redact.
    if (!allowed) co_return failure_output(allowed.error());
    co_return outcome_text(co_await game::launch::probe(std::move(address)));
  }
  if (decoded.name == "instance_mod_diagnostics") {
    auto read = [&state, id = text_argument(decoded, "instance_id")] {
      return content::advice::diagnostics(state, id);
    };
    co_return outcome_text(co_await base::blocking(std::move(read)));
  }
  co_return failure_output(kToolNotAllowed);
}

}  // namespace assistant::plans

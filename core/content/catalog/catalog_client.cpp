/*
 * Carries the requests to the mod catalogue and holds the small table that maps content kinds to
 * its terms. A request goes from a path, through the allow-list, a bounded transfer and a JSON
 * parse, to a value or a sentence for the user. The by-name variants at the end are thin: they
 * check the address or swap the error sentence and pass the rest to the shared functions.
 */
#include "core/content/catalog/catalog_client.h"

#include <chrono>
#include <vector>

#include "core/base/runtime.h"
#include "core/net/allow_list.h"
#include "core/net/downloads.h"
#include "core/net/http_messages.h"
#include "core/net/http_transport.h"
#include "core/net/service_addresses.h"
#include "core/net/transfer_run.h"
#include "core/state/app_state.h"

namespace content::catalog {
namespace {

constexpr std::chrono::seconds kRequestLimit{15};

// Cancelling and failures up to the answer's head read as unreachable, those after it as
// interrupted.
const net::Wording kWording{.cancelled = kUnreachable,
                            .no_response = kUnreachable,
                            .head_timeout = kUnreachable,
                            .stalled = kInterrupted,
                            .broken = kInterrupted};

struct Kind {
  std::string_view kind, project_type, folder, word;
};
// The order is part of the contract: `kind_folder` and `kind_word` read rows by position, 0 for
// mods, 1 for resources, 2 for shaders, so a new kind belongs at the end.
constexpr Kind kKinds[] = {
    {"mods", "mod", "mods", ""},
    {"resources", "resourcepack", "resourcepacks", "材质包"},
    {"shaders", "shader", "shaderpacks", "光影包"},
};

const Kind* find_kind(std::string_view kind) {
  for (const Kind& row : kKinds)
    if (row.kind == kind) return &row;
  return nullptr;
}

}  // namespace

std::string base_address() {
  return "https://" + std::string(net::kModrinthApiHost) + "/v2";
}

boost::asio::awaitable<Result<json::value>> api(state::AppState& state, std::string path,
                                                std::optional<json::value> body) {
  std::string url = base_address() + path;
  KS_CO_TRY(net::download_url(url));
  KS_CO_TRY_ASSIGN(net::Client client, net::state_client(state.http_client()));

  net::Request request;
  request.url = std::move(url);
  request.headers.push_back("User-Agent: " + std::string(kUserAgent));
  if (body) {
    request.method = net::Method::kPost;
    request.headers.push_back("Content-Type: application/json");
    request.headers.push_back("Expect:");
    request.body = json::compact(*body);
  }
  request.total_limit = kRequestLimit;
  // No hop may leave the allow-list, and the answer must come from it too.
  net::Source source{std::move(client), std::move(request), net::download_url};
  net::HeadRule status([](const net::Response& response) -> Result<void> {
    if (response.status >= 400)
      return fail(net::http(static_cast<std::uint16_t>(response.status), kStatusContext));
    return {};
  });
  net::FinalUrl final_url(net::download_url);
  // The checks are passed as plain pointers to locals, so both objects must stay in this
  // coroutine's frame until the transfer has been awaited.
  std::vector<net::Check*> checks{&status, &final_url};
  net::MemorySink sink(kMaxAnswerBytes, kTooLarge);
  auto landed = co_await net::run(std::move(source), sink, std::move(checks));
  if (!landed) co_return fail(net::worded(landed.error(), kWording));
  // The body is moved into the closure, which then owns the text while up to 8 MiB of it are
  // parsed away from this coroutine.
  auto parse = [text = std::move(sink.body())] { return net::parse_document(text); };
  std::optional<json::value> document = co_await base::blocking(std::move(parse));
  if (!document) co_return fail(std::string(kNotJson));
  // A bare string or array passes too, so callers have to test the shape.
  co_return std::move(*document);
}

std::string encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Unsigned, because a byte such as 0xC3 would be negative as a signed char and index outside
  // kHex; here it gives 12 and 3, hence %C3.
  for (unsigned char c : text) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

Result<std::string> content_type(std::string_view kind) {
  const Kind* row = find_kind(kind);
  if (!row) return fail(std::string(kUnknownKind));
  return std::string(row->project_type);
}

// Unlike in `content_type`, an unknown kind is no error here, so callers that need a valid kind
// must have checked it before.
std::string_view kind_folder(std::string_view kind) {
  if (kind == "mods") return kKinds[0].folder;
  if (kind == "shaders") return kKinds[2].folder;
  return kKinds[1].folder;
}

std::string_view kind_word(std::string_view kind) {
  return kind == "shaders" ? kKinds[2].word : kKinds[1].word;
}

std::string facet(std::string_view key, std::string_view value) {
  return std::string(key) + ":" + json::compact(json::value(value));
}

}  // namespace content::catalog

namespace content::catalog::modrinth {

boost::asio::awaitable<Result<json::value>> api_get(state::AppState& state, std::string url) {
  const std::string base = content::catalog::base_address();
  if (url.size() < base.size() || !url.starts_with(base))
    co_return fail(std::string(kNotUnderBase));
  // Just the part after the base goes on, since `api` puts the base in front again.
  co_return co_await content::catalog::api(state, url.substr(base.size()));
}

std::string urlencoding_lite(std::string_view text) {
  return content::catalog::encode(text);
}

Result<std::string> project_type(std::string_view kind) {
  auto type = content::catalog::content_type(kind);
  if (!type) return fail(std::string(kUnknownKind));
  return type;
}

}  // namespace content::catalog::modrinth

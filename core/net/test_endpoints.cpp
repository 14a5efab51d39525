/*
 * Builds an Endpoints from the JSON object in the file that an environment variable names, in test
 * builds only. A file that yields no object ends the call with nothing. Past that point each
 * member is optional, and an absent one leaves its field at the default.
 */
#include "core/net/test_endpoints.h"

#ifdef KESTROVE_TESTING

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "core/base/json.h"
#include "core/base/strict_json.h"

namespace net {

std::optional<Endpoints> current() {
  const char* file = std::getenv(kVariable);
  if (!file || !*file) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto parsed = base::parse(text);
  // The iterators read the buffer directly and leave the stream's flags alone, so the flag test
  // catches a file that did not open.
  if ((!in.good() && !in.eof()) || !parsed || !parsed->is_object()) {
    std::fprintf(stderr, "%s: cannot read %s\n", kVariable, file);
    return std::nullopt;
  }
  Endpoints endpoints;
  // An entry that gives no text is skipped, without rejecting the rest.
  if (const json::array* entries = json::array_member(*parsed, "connect_to"))
    for (const json::value& entry : *entries)
      if (const auto text = json::as_text(entry)) endpoints.connect_to.emplace_back(*text);
  if (const auto ca_file = json::text_member(*parsed, "ca_file")) endpoints.ca_file = *ca_file;
  if (const json::array* digests = json::array_member(*parsed, "agent_sha256"))
    for (const json::value& digest : *digests)
      if (const auto text = json::as_text(digest)) endpoints.agent_sha256.emplace_back(*text);
  if (const auto key = json::text_member(*parsed, "update_public_key"))
    endpoints.update_public_key = *key;
  if (const json::value* memory = json::member(*parsed, "memory"); memory && memory->is_object()) {
    MemoryFigures figures;
    // Figures left out keep their defaults: {"total_mb": 4096} alone gives 0 MB available and
    // "normal" pressure.
    if (const auto total = json::uint_member(*memory, "total_mb")) figures.total_mb = *total;
    if (const auto available = json::uint_member(*memory, "available_mb"))
      figures.available_mb = *available;
    if (const auto pressure = json::text_member(*memory, "pressure")) figures.pressure = *pressure;
    endpoints.memory = figures;
  }
  return endpoints;
}

}  // namespace net

#endif

/*
 * In builds with KESTROVE_TESTING, reads the endpoints for a test run from a JSON file named by an
 * environment variable; unset or empty means none.
 */
#include "core/state/test_endpoints.h"

#ifdef KESTROVE_TESTING

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

namespace test_endpoints {

std::optional<Endpoints> current() {
  const char* file = std::getenv(kVariable);
  if (!file || !*file) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // With exceptions off, a syntax error yields a discarded value, which fails the is_object() test
  // below just as an unreadable file does.
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (!in.good() && !in.eof()) parsed = nlohmann::json::value_t::discarded;
  if (!parsed.is_object()) {
    std::fprintf(stderr, "%s: cannot read %s\n", kVariable, file);
    return std::nullopt;
  }
  // Both members are optional; one of the wrong type is passed over, as are list entries that are
  // not strings.
  Endpoints endpoints;
  if (auto it = parsed.find("connect_to"); it != parsed.end() && it->is_array())
    for (const auto& entry : *it)
      if (entry.is_string()) endpoints.connect_to.push_back(entry.get<std::string>());
  if (auto it = parsed.find("ca_file"); it != parsed.end() && it->is_string())
    endpoints.ca_file = it->get<std::string>();
  return endpoints;
}

}  // namespace test_endpoints

#endif

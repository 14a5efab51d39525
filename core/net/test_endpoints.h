#pragma once
// Test builds only: where the core's outbound connections really go. The
// file named by KESTROVE_TEST_ENDPOINTS maps host names to loopback servers
// (curl's connect-to syntax) and names a CA to trust beside the system's (and
// agent digests beside the build's pinned ones), so
// URLs, host names and certificate checks stay as in production. Release
// builds contain none of this.

#ifdef KESTROVE_TESTING

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace net {

inline constexpr const char* kVariable = "KESTROVE_TEST_ENDPOINTS";

// The machine's memory as the test wants the core to see it.
struct MemoryFigures {
  std::uint64_t total_mb = 0;
  std::uint64_t available_mb = 0;
  std::string pressure = "normal";  // "normal", "warning" or "critical"
};

struct Endpoints {
  // "HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT"; an empty HOST or PORT matches any.
  std::vector<std::string> connect_to;
  // A PEM file of certificates trusted in addition to the system's; may be empty.
  std::string ca_file;
  // SHA-256 digests of authentication agents trusted beside the build's own.
  std::vector<std::string> agent_sha256;
  // "memory": {"total_mb", "available_mb", "pressure"}; in place of the
  // machine's own figures when present.
  std::optional<MemoryFigures> memory;
  // The base64 of a minisign public-key file that launcher updates are
  // checked with, in place of the build's; empty: the build's.
  std::string update_public_key;
};

// The file's content, read afresh on every call so a test can point the
// core elsewhere; nothing when the variable is unset. A file that cannot be
// read or parsed is reported on standard error and counts as no override.
std::optional<Endpoints> current();

}  // namespace net

#endif

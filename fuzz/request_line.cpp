// One request line of the host, as the core's request loop parses it.
#include <cstdlib>

#include "core/rpc/request_parse.h"
#include "fuzz/scratch.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto request = rpc::parse_request(fuzz::text(data, size));
  if (!request && request.error().empty()) std::abort();
  return 0;
}

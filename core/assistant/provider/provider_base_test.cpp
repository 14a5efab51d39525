#include "core/assistant/provider/provider_base.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace assistant::provider {

namespace {

TEST(ProviderBase, NormalisesWhatItAcceptsAndNamesWhyItRefuses) {
  const std::string https = std::string(assistant::provider::kProviderNeedsHttps);
  const std::string malformed = std::string(assistant::provider::kProviderAddressMalformed);
  const std::string not_plain = std::string(assistant::provider::kProviderAddressNotPlain);
  struct Case {
    std::string address;
    Result<std::string> base;
  };
  const std::vector<Case> cases = {
      {"api.example.test", "https://api.example.test"},
      {"https://api.example.test/v1/", "https://api.example.test"},
      {"https://api.example.test/x/v1/v1", "https://api.example.test/x"},
      {"https://api.example.test//", "https://api.example.test"},
      {"Api.Example.test:8443/base/v1", "https://Api.Example.test:8443/base"},
      {"https://[::1]:9000/", "https://[::1]:9000"},
      {"https://api.example.test/v1/x", "https://api.example.test/v1/x"},
      {"http://api.example.test", fail(https)},
      {"HTTPS://api.example.test", fail(https)},
      {" https://api.example.test", fail(https)},
      {"ftp://api.example.test", fail(https)},
      {"", fail(malformed)},
      {"https://", fail(malformed)},
      {"https://api.example.test:99999", fail(malformed)},
      {"https://api.example.test:port", fail(malformed)},
      {"https://bad host", fail(malformed)},
      {"https://user@api.example.test", fail(not_plain)},
      {"https://user:secret@api.example.test", fail(not_plain)},
      {"https://api.example.test/?q=1", fail(not_plain)},
      {"https://api.example.test/?", fail(not_plain)},
      {"https://api.example.test/#top", fail(not_plain)},
      {"https://api.example.test#", fail(not_plain)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(assistant::provider::provider_base(c.address), c.base) << c.address;
}

}  // namespace

}  // namespace assistant::provider

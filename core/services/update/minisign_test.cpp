// The signature check against Debian's minisign, which signs the corpus and
// says for each case whether it verifies.

#include "core/services/update/minisign.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/base/base64.h"
#include "core/net/service_addresses.h"
#include "tests/support/https_fake.h"
#include "tests/support/minisign_signer.h"
#include "tests/support/temp_dir.h"

namespace services::update {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

namespace {

constexpr std::string_view kVersion = "0.7.0";

using Signer = test_support::MinisignSigner;

// `index` counts from 0, as in line_of. Each line is written back with a line end, so an untouched
// file that ends in one keeps its bytes.
std::string replace_line(const std::string& file, std::size_t index, const std::string& line) {
  std::string out;
  std::size_t start = 0;
  for (std::size_t i = 0; start < file.size(); ++i) {
    const auto end = file.find('\n', start);
    const std::string current = file.substr(start, end - start);
    out += (i == index ? line : current) + "\n";
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// The file must have a line at `index`: past the last line end, find gives npos, and adding 1
// wraps the search back to the start.
std::string line_of(const std::string& file, std::size_t index) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < index; ++i) start = file.find('\n', start) + 1;
  return file.substr(start, file.find('\n', start) - start);
}

}  // namespace

// Each case is put to minisign itself and to verify_package, and both must give the expected
// answer, so a wrong expectation in the table shows up as well.
TEST(Minisign, AgreesWithMinisignOnGoodAndBrokenSignatures) {
  Signer signer("ours"), other("theirs");
  const std::string package = "package bytes\n" + std::string(1000, '\x7f');
  const std::string comment =
      "timestamp:1700000000\tfile:k.tar.gz\tversion:" + std::string(kVersion);
  const std::string good = signer.sign(package, comment);
  // The legacy form signs the package's own bytes, the prehashed one their digest, so the two
  // cover both branches of verify_package.
  const std::string legacy = signer.sign(package, comment, true);
  std::string flipped = package;
  flipped[3] ^= 0x01;
  // The added space leaves the version field intact and the package signature valid, so only the
  // global signature can refuse this case.
  std::string edited = replace_line(good, 2, "trusted comment: " + comment + " ");
  std::string short_line = line_of(good, 1);
  // 74 bytes encode to 100 characters. Without the last 4, the remaining 96 still decode, to 72
  // bytes, so it is the size check that refuses them.
  short_line.resize(short_line.size() - 4);

  struct Case {
    const char* name;
    std::string package, signature;
    bool verifies;
  } cases[] = {
      {"prehashed", package, good, true},
      {"legacy", package, legacy, true},
      {"a flipped byte", flipped, good, false},
      {"a flipped byte, legacy", flipped, legacy, false},
      {"another key", package, other.sign(package, comment), false},
      {"an edited trusted comment", package, edited, false},
      {"truncated base64", package, replace_line(good, 1, short_line), false},
      {"no global signature", package, replace_line(good, 3, ""), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(signer.oracle(c.package, c.signature), c.verifies) << "minisign on " << c.name;
    EXPECT_EQ(verify_package(signer.public_key(), base::encode(c.signature), c.package, kVersion)
                  .has_value(),
              c.verifies)
        << c.name;
  }
  EXPECT_EQ(signer.public_key().size(), 152u);
  EXPECT_TRUE(
      verify_package(signer.public_key(), " " + base::encode(good) + "\n", package, kVersion))
      << "white space around the feed's text";
  // Dropping 4 base64 characters removes the file's first 3 bytes, so its first line no longer
  // starts with "untrusted comment: ".
  EXPECT_EQ(
      verify_package(signer.public_key(), base::encode(good).substr(4), package, kVersion).error(),
      kSignatureRefused);
}

// The signatures are all genuine, as the oracle confirms first, so a refusal here can only come
// from the version field. It may stand anywhere in the comment but has to match as a whole.
TEST(Minisign, TheTrustedCommentBindsTheVersion) {
  Signer signer("ours");
  const std::string package = "p";
  struct Case {
    std::string comment;
    bool verifies;
  } cases[] = {
      {"version:0.7.0", true},    {"timestamp:1 version:0.7.0", true},  {"version:0.6.24", false},
      {"version:0.7.0.1", false}, {"timestamp:1 file:k.tar.gz", false}, {"myversion:0.7.0", false},
  };
  for (const auto& c : cases) {
    const std::string signature = signer.sign(package, c.comment);
    ASSERT_TRUE(signer.oracle(package, signature)) << "minisign takes any comment";
    EXPECT_EQ(
        verify_package(signer.public_key(), base::encode(signature), package, kVersion).has_value(),
        c.verifies)
        << c.comment;
  }
}

TEST(Minisign, ATestBuildTakesTheKeyOfTheEndpointsFile) {
  Signer signer("ours");
  const std::string signature = signer.sign("p", "version:0.7.0");
  // Read before any test endpoints exist, to compare with the key seen once they do.
  const std::string built_in = net::update_public_key();
  test_support::HttpsFake fake{{"update.vantlock.app"}};
  test_support::TestEndpoints endpoints{fake};
  EXPECT_EQ(net::update_public_key(), built_in) << "none named: the build's";
  endpoints.trust_update_key(signer.public_key());
  // The package was signed with this test's own key, so it verifies only if the key named above
  // has replaced the built-in one.
  EXPECT_TRUE(verify_package(net::update_public_key(), base::encode(signature), "p", kVersion));
}

}  // namespace services::update

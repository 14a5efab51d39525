#pragma once
// A minisign key pair made by Debian's minisign, which signs test packages
// and says whether a signature verifies.

#include <filesystem>
#include <string>

#include "tests/support/temp_dir.h"

namespace test_support {

class MinisignSigner {
 public:
  explicit MinisignSigner(std::string name);
  std::filesystem::path pub() const { return dir_ / (name_ + ".pub"); }
  std::filesystem::path sec() const { return dir_ / (name_ + ".key"); }
  // The base64 of the whole public-key file.
  std::string public_key() const;

  // The ".minisig" file's text for `package` with `comment` trusted.
  std::string sign(const std::string& package, const std::string& comment,
                   bool legacy = false) const;
  // The same as the feed carries it: base64, for release `version`.
  std::string feed_signature(const std::string& package, const std::string& version) const;

  // minisign's own answer.
  bool oracle(const std::string& package, const std::string& signature) const;

 private:
  TempDir dir_;
  std::string name_;
};

}  // namespace test_support

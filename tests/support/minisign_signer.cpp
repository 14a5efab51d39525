/*
 * Runs the minisign command to make a key pair, sign packages and check signatures. Everything
 * passes through files with fixed names in the object's one temporary folder, so calls on the same
 * object must not overlap.
 */
#include "tests/support/minisign_signer.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/base/base64.h"

namespace test_support {

namespace fs = std::filesystem;

namespace {

// A quote inside the text closes the string, adds an escaped quote and reopens it: it's becomes
// 'it'\''s'.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}
std::string quoted(const fs::path& path) {
  return quoted(path.string());
}

}  // namespace

MinisignSigner::MinisignSigner(std::string name) : name_(std::move(name)) {
  // -W makes a key without a password, so signing never stops to ask for one.
  const std::string command =
      "minisign -G -W -p " + quoted(pub()) + " -s " + quoted(sec()) + " > /dev/null 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
}

std::string MinisignSigner::public_key() const {
  return base::encode(read_file(pub()));
}

std::string MinisignSigner::sign(const std::string& package, const std::string& comment,
                                 bool legacy) const {
  write_file(dir_ / "package", package);
  // Removed first, so that a failed run cannot return the previous call's signature.
  fs::remove(dir_ / "package.minisig");
  const std::string command = "minisign -S" + std::string(legacy ? " -l" : "") + " -s " +
                              quoted(sec()) + " -m " + quoted(dir_ / "package") + " -t " +
                              quoted(comment) + " > /dev/null 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return read_file(dir_ / "package.minisig");
}

std::string MinisignSigner::feed_signature(const std::string& package,
                                           const std::string& version) const {
  return base::encode(sign(package, "timestamp:1\tversion:" + version));
}

bool MinisignSigner::oracle(const std::string& package, const std::string& signature) const {
  write_file(dir_ / "checked", package);
  // minisign looks for the signature beside the checked file, under its name plus ".minisig".
  write_file(dir_ / "checked.minisig", signature);
  const std::string command = "minisign -V -q -p " + quoted(pub()) + " -m " +
                              quoted(dir_ / "checked") + " > /dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

}  // namespace test_support

/*
 * Compares whole profiles with literal text, so that a changed rule, order or space fails. The
 * read-only profile is built from invented paths, because making it never touches the disk; the
 * write profile needs real folders, since its root is resolved first.
 */
#include "core/assistant/automation/sandbox_profiles.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/assistant/automation/guards.h"
#include "tests/support/temp_dir.h"

namespace assistant::automation {
namespace {

namespace fs = std::filesystem;

TEST(SandboxProfiles, TheReadOnlyProfileIsExactAndHasNoNetwork) {
  // The root holds both a quote and a backslash, so each place where it or its parent appears
  // shows the escaping.
  const std::string expected =
      R"P((version 1)
(deny default)
(allow file-read-metadata)
(allow file-read-data (literal "/home/p/My \"Data\"") (literal "/home/p") (literal "/home") (literal "/"))
(allow process-exec process-fork sysctl-read)
(allow file-read* (subpath "/home/p/My \"Data\"/Kes\\trove") (subpath "/usr/bin") (subpath "/srv/mods") (subpath "/srv/m\u00e9dia\ufffd") (subpath "/System") (subpath "/usr") (subpath "/bin") (subpath "/sbin") (subpath "/Library/Frameworks") (subpath "/Library/Developer") (subpath "/Library/Apple") (subpath "/opt/homebrew") (subpath "/private/etc") (subpath "/private/var/run") (subpath "/private/var/db/dyld") (subpath "/dev"))
(deny file-read-data (subpath "/home/p/My \"Data\"/Kes\\trove/skins") (regex #"\.(pem|key|p12|pfx)$") (regex #"/\.env[^/]*$"))
(deny file-read* (regex #"/(\.ssh|\.aws|\.gnupg|Keychains)(/|$)"))
(deny process-exec (literal "/usr/bin/sudo") (literal "/usr/bin/osascript") (literal "/bin/su") (literal "/bin/launchctl"))
(deny file-link)
(allow file-write-data (literal "/dev/null"))
(allow signal (target same-sandbox))
(allow mach-lookup (global-name "com.apple.system.logger") (global-name "com.apple.system.notification_center") (global-name "com.apple.bsd.dirhelper") (global-name "com.apple.SystemConfiguration.configd") (global-name "com.apple.mDNSResponder"))
)P";
  // JSON's \u escapes are only for the profile's reader; the bytes here are
  // the UTF-8 "é" and an invalid byte.
  std::string fixed = expected;
  // In a raw string the escape is six plain characters, hence the length 6; the replacement is the
  // two bytes of the encoded character.
  fixed.replace(fixed.find("\\u00e9"), 6, "\xc3\xa9");
  fixed.replace(fixed.find("\\ufffd"), 6, "\xef\xbf\xbd");
  // The second folder's literal is split because a hex escape takes in every hex digit that
  // follows, and the "d" would join "\xa9". The lone byte "\xff" is not valid UTF-8 and comes out
  // as the replacement character.
  EXPECT_EQ(readonly_profile("/home/p/My \"Data\"/Kes\\trove", "/usr/bin",
                             {"/srv/mods",
                              "/srv/m\xc3\xa9"
                              "dia\xff"}),
            fixed);
}

TEST(SandboxProfiles, TheReadOnlyProfileOfARootBelowSlashWithoutGrants) {
  std::string profile = readonly_profile("/data", "/bin", {});
  // The root's parent is already "/", which must be listed once and end the walk.
  EXPECT_NE(profile.find("(allow file-read-data (literal \"/\"))\n"), std::string::npos);
  // The two spaces are the separators on either side of an empty grant list.
  EXPECT_NE(profile.find("(subpath \"/bin\")  (subpath \"/System\")"), std::string::npos);
}

TEST(SandboxProfiles, TheWriteProfileIsExactWithTheNetworkOnlyWhenAllowed) {
  test_support::TempDir home;
  fs::create_directories(home / "data");
  fs::create_directory_symlink(home / "data", home / "link");
  // The profile is requested through the link, yet has to name the real folder. The expected path
  // is canonical too, as the temporary directory may itself lie behind a link.
  const std::string root = fs::canonical(home / "data").string();
  // The two variants differ in a single line, which sits between the "/dev/null" rule and the
  // signal rule.
  auto expected = [&](bool network) {
    return "(version 1)\n"
           "(deny default)\n"
           "(allow file-read* process-exec process-fork sysctl-read)\n"
           "(allow file-write* (subpath \"" +
           root +
           "\"))\n"
           "(deny file-read-data (subpath \"" +
           root + "/skins\")" +
           R"P( (regex #"\.(pem|key|p12|pfx)$") (regex #"/\.env[^/]*$"))
(deny file-read* (regex #"/(\.ssh|\.aws|\.gnupg|Keychains)(/|$)"))
(deny file-link)
(allow file-write-data (literal "/dev/null"))
)P" + std::string(network ? "(allow network-outbound)\n" : "") +
           R"P((allow signal (target same-sandbox))
(allow mach-lookup (global-name "com.apple.system.logger") (global-name "com.apple.system.notification_center") (global-name "com.apple.bsd.dirhelper") (global-name "com.apple.SystemConfiguration.configd") (global-name "com.apple.mDNSResponder"))
)P";
  };
  EXPECT_EQ(*sandbox_profile(home / "link", true), expected(true));
  EXPECT_EQ(*sandbox_profile(home / "link", false), expected(false));
  // The error of workspace comes through unchanged, and no profile is produced.
  EXPECT_EQ(sandbox_profile(home / "gone", true).error(), kDataDirUnusable);
}

}  // namespace
}  // namespace assistant::automation

/*
 * Builds the two sandbox profiles as text, one rule per line, each starting from "deny default".
 * Both share the credential denies and the closing rules. The order matters: the last matching
 * rule decides, so the denies have to follow the broad read permissions they narrow.
 */
#include "core/assistant/automation/sandbox_profiles.h"

#include <string_view>

#include "core/assistant/automation/guards.h"
#include "core/base/json.h"

namespace assistant::automation {
namespace {

namespace fs = std::filesystem;

void line(std::string& out, std::string_view text) {
  out += text;
  out += '\n';
}

// JSON escaping keeps a quote or backslash in a path from ending the string early and changing the
// rule.
std::string quoted(const fs::path& path) {
  return json::quoted(path.native());
}

// The credential denies every run shares: the contents of skins, keys and
// environment files, and everything of the credential trees.
void credential_denies(std::string& out, const fs::path& root) {
  // Denies only the data, so these files can still be seen and their metadata read; the rule after
  // it denies all reading.
  line(out, "(deny file-read-data (subpath " + quoted(root / "skins") +
                R"P() (regex #"\.(pem|key|p12|pfx)$") (regex #"/\.env[^/]*$")))P");
  line(out, R"P((deny file-read* (regex #"/(\.ssh|\.aws|\.gnupg|Keychains)(/|$)")))P");
}

void common_tail(std::string& out, bool network) {
  line(out, R"P((allow file-write-data (literal "/dev/null")))P");
  // Under "deny default", leaving this line out is what blocks the network.
  if (network) line(out, "(allow network-outbound)");
  line(out, "(allow signal (target same-sandbox))");
  line(
      out,
      R"P((allow mach-lookup (global-name "com.apple.system.logger") (global-name "com.apple.system.notification_center") (global-name "com.apple.bsd.dirhelper") (global-name "com.apple.SystemConfiguration.configd") (global-name "com.apple.mDNSResponder")))P");
}

}  // namespace

std::string readonly_profile(const fs::path& root, const fs::path& runtime_folder,
                             const std::vector<fs::path>& read_folders) {
  std::string ancestors;
  // Collects each folder above the root: "/home/p/data" gives "/home/p", "/home" and "/". A
  // "literal" covers just the folder itself, not what lies below it. The top is its own parent, so
  // the loop must stop there.
  for (fs::path at = root.parent_path();; at = at.parent_path()) {
    if (!ancestors.empty()) ancestors += ' ';
    ancestors += "(literal " + quoted(at) + ")";
    if (at == at.root_path() || at.parent_path() == at) break;
  }
  std::string granted;
  for (const fs::path& folder : read_folders) {
    if (!granted.empty()) granted += ' ';
    granted += "(subpath " + quoted(folder) + ")";
  }

  std::string out;
  line(out, "(version 1)");
  line(out, "(deny default)");
  line(out, "(allow file-read-metadata)");
  line(out, "(allow file-read-data " + ancestors + ")");
  line(out, "(allow process-exec process-fork sysctl-read)");
  line(
      out,
      "(allow file-read* (subpath " + quoted(root) + ") (subpath " + quoted(runtime_folder) + ") " +
          granted +
          R"P( (subpath "/System") (subpath "/usr") (subpath "/bin") (subpath "/sbin") (subpath "/Library/Frameworks") (subpath "/Library/Developer") (subpath "/Library/Apple") (subpath "/opt/homebrew") (subpath "/private/etc") (subpath "/private/var/run") (subpath "/private/var/db/dyld") (subpath "/dev")))P");
  credential_denies(out, root);
  line(
      out,
      R"P((deny process-exec (literal "/usr/bin/sudo") (literal "/usr/bin/osascript") (literal "/bin/su") (literal "/bin/launchctl")))P");
  line(out, "(deny file-link)");
  common_tail(out, false);
  return out;
}

Result<std::string> sandbox_profile(const fs::path& folder, bool network) {
  // The rules need the resolved path, since the sandbox compares real paths and a rule naming a
  // link would not match.
  KS_TRY_ASSIGN(fs::path root, workspace(folder));
  std::string out;
  line(out, "(version 1)");
  line(out, "(deny default)");
  line(out, "(allow file-read* process-exec process-fork sysctl-read)");
  line(out, "(allow file-write* (subpath " + quoted(root) + "))");
  credential_denies(out, root);
  // A new hard link to an outside file would let a write below the root change that file.
  // reject_existing_hardlinks covers the links that are already there.
  line(out, "(deny file-link)");
  common_tail(out, network);
  return out;
}

}  // namespace assistant::automation

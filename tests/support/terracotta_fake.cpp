/*
 * Packs the fake's script into a tar.gz, serves it from a local HTTPS server and points HOME at a
 * scratch folder for the lab's lifetime. The lab and the fake talk only through files in that
 * folder: the lab writes the scenario, and reads back the request log and the process ids.
 * Manifests are computed from the bytes themselves, so a test can pin an archive other than the
 * one being served.
 */
#include "tests/support/terracotta_fake.h"

#include <charconv>

#include "tests/support/digests.h"

namespace test_support {
namespace {

std::optional<pid_t> pid_in(const std::filesystem::path& file) {
  const std::string text = read_file(file);
  pid_t pid = 0;
  // Parsing stops at the first character that is not a digit, so "1234\n" gives 1234. A missing
  // file reads as empty text, which fails to parse and gives no id.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (error != std::errc() || pid <= 0) return std::nullopt;
  return pid;
}

}  // namespace

std::string tar_gz_bytes(const std::vector<TarEntry>& entries) {
  TempDir folder;
  write_tar_gz(folder / "archive.tar.gz", entries);
  return read_file(folder / "archive.tar.gz");
}

TerracottaLab::TerracottaLab()
    : release_(tar_gz_bytes({{.name = std::string(kExecutable), .data = script(), .mode = 0755}})),
      home_variable_("HOME", home_.path().string()),
      server_(std::make_unique<HttpsFake>(std::vector<std::string>{std::string(kHost)})) {
  endpoints_ = std::make_unique<TestEndpoints>(
      std::vector<std::pair<std::string, const HttpsFake*>>{{std::string(kHost), server_.get()}});
  FakeRoute route;
  route.body = release_;
  serve(std::move(route));
}

TerracottaLab::~TerracottaLab() {
  // The endpoints were built from a bare pointer to the server, so they must go first.
  endpoints_.reset();
  server_.reset();
}

std::string TerracottaLab::script() {
  return read_file(KESTROVE_FAKE_TERRACOTTA);
}

multiplayer::terracotta::Manifest TerracottaLab::manifest_of(std::string_view archive,
                                                             std::string_view executable) {
  return {.platform = "test-platform",
          .archive_url = std::string(kUrl),
          .archive_digest = sha256_hex(archive),
          .archive_size = archive.size(),
          .primary = {.name = std::string(kExecutable),
                      .digest = sha256_hex(executable),
                      .size = executable.size()},
          .second = std::nullopt};
}

multiplayer::terracotta::Manifest TerracottaLab::manifest() const {
  return manifest_of(release_, script());
}

void TerracottaLab::serve(FakeRoute route) {
  server_->route_url(kUrl, {std::move(route)});
}

void TerracottaLab::scenario(std::string_view json) const {
  write_file(home() / "terracotta-fake.json", json);
}

std::vector<std::string> TerracottaLab::requests() const {
  std::vector<std::string> lines;
  const std::string text = read_file(home() / "terracotta-fake.log");
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    // Text after the last newline may be a line still being written, so it is dropped: "a\nb"
    // gives just "a".
    if (end == std::string::npos) break;
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::optional<pid_t> TerracottaLab::fake_pid() const {
  return pid_in(home() / "terracotta-fake.pid");
}

std::optional<pid_t> TerracottaLab::fake_child_pid() const {
  return pid_in(home() / "terracotta-fake.child");
}

}  // namespace test_support

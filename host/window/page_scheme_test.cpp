// The page scheme's answers: the page set with its fallback, and local
// pictures of the data directory with every refusal.

#include "platform/web_view/page_scheme.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "host/window/host_app.h"
#include "platform/web_view/launcher_url.h"
#include "tests/support/temp_dir.h"

namespace window {

namespace {

namespace fs = std::filesystem;
namespace web = platform::web;
using test_support::write_file;

// The order matters: the page cases below compare with kPages[0] for the index and kPages[1] for
// the script, so a new entry belongs at the end.
const platform::EmbeddedFile kPages[] = {
    {"index.html", "<!doctype html><title>index</title>"},
    {"assets/app.js", "export {};"},
};

// An answer of the scheme as the host serves it.
platform::web::SchemeResponse serve(std::string_view uri, const std::string& data_dir) {
  return web::serve_page_request(uri, data_dir, kPages, kContentSecurityPolicy);
}

// Names are matched exactly, case included, and the first match wins. A missing header gives an
// empty string, so comparing with a non-empty value also proves the header is there.
std::string header(const platform::web::SchemeResponse& answer, std::string_view name) {
  for (const auto& [key, value] : answer.headers)
    if (key == name) return value;
  return {};
}

// googletest builds a new fixture for each test, so every test gets its own tree. home must stay
// declared before data, because members are initialised in that order and data is derived from
// home.
class PageScheme : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(data);
    write_file(data / "state.json", "{\"secret\":1}");
    write_file(data / "themes/backgrounds/sky.PNG", "\x89PNG picture");
    write_file(data / "notes.txt", "text");
    write_file(home / "outside.png", "\x89PNG outside");
    // create_symlink makes no parent directories, so this has to follow the write of sky.PNG,
    // which brings themes into being. This link stays inside the data directory but ends at a JSON
    // file; the next one ends outside it.
    fs::create_symlink(data / "state.json", data / "themes/state.png");
    fs::create_symlink(home / "outside.png", data / "themes/escape.png");
    // A directory with a picture's extension passes a check by name, so only a check of what is on
    // disk can turn it down.
    fs::create_directories(data / "folder.png");
    // The two files sit on either side of the limit: one byte over is refused, exactly the limit
    // is served. Their filler is not GIF data, so the name alone has to be enough.
    write_file(data / "big.gif", std::string(web::kAssetMaxBytes + 1, 'x'));
    write_file(data / "limit.gif", std::string(web::kAssetMaxBytes, 'x'));
  }
  // The path is passed on as written, with links and dot-dot unresolved, so resolving them is left
  // to the code under test.
  platform::web::SchemeResponse asset(const fs::path& path) {
    return serve(web::asset_uri(path.string()), data.string());
  }
  test_support::TempDir home;
  fs::path data = home / "data";
};

// The expected refusals show that a path is judged by where it leads. themes/state.png is refused
// for its type because it resolves to state.json, while themes/../../outside.png resolves to an
// existing picture in home and is refused as outside. Missing files, folders and oversized files
// of a picture type get 404 instead of 403.
TEST_F(PageScheme, LocalPicturesAreServedOnlyFromTheDataDirectory) {
  struct Case {
    const char* what;
    fs::path path;
    int status;
    std::string body;  // for refusals
  } cases[] = {
      {"picture, upper-case extension", data / "themes/backgrounds/sky.PNG", 200, ""},
      {"file outside", home / "outside.png", 403, std::string(web::kAssetOutside)},
      {"link out of the directory", data / "themes/escape.png", 403,
       std::string(web::kAssetOutside)},
      {"dot-dot out of the directory", data / "themes/../../outside.png", 403,
       std::string(web::kAssetOutside)},
      {"link named like a picture to state.json", data / "themes/state.png", 403,
       std::string(web::kAssetType)},
      {"another type", data / "notes.txt", 403, std::string(web::kAssetType)},
      {"the data directory itself", data, 403, std::string(web::kAssetType)},
      {"missing", data / "gone.png", 404, std::string(web::kNotFound)},
      {"a folder", data / "folder.png", 404, std::string(web::kNotFound)},
      {"16 MiB and one byte", data / "big.gif", 404, std::string(web::kNotFound)},
      {"empty path", "", 404, std::string(web::kNotFound)},
  };
  for (const Case& c : cases) {
    auto answer = asset(c.path);
    EXPECT_EQ(answer.status, c.status) << c.what;
    EXPECT_EQ(header(answer, "Content-Security-Policy"), window::kContentSecurityPolicy) << c.what;
    // The served row leaves body empty, so its content is checked separately after the loop.
    if (c.status != 200) {
      EXPECT_EQ(answer.body, c.body) << c.what;
      EXPECT_EQ(answer.content_type, "text/plain; charset=utf-8") << c.what;
    }
  }
  auto picture = asset(data / "themes/backgrounds/sky.PNG");
  EXPECT_EQ(picture.body, "\x89PNG picture");
  EXPECT_EQ(picture.content_type, "image/png");
  EXPECT_EQ(header(picture, "X-Content-Type-Options"), "nosniff");
  auto limit = asset(data / "limit.gif");
  EXPECT_EQ(limit.status, 200);
  EXPECT_EQ(limit.body.size(), web::kAssetMaxBytes);
}

// A path that matches no page gets the index if it has no extension: /instances/abc answers 200
// with kPages[0]. /assets/missing.js has one, so it answers 404 rather than HTML in place of a
// script. The query plays no part in the lookup, as index.html?x=1 shows.
TEST_F(PageScheme, PagePathsFallBackToTheIndexOnlyWithoutAnExtension) {
  struct Case {
    const char* uri;
    int status;
    std::string_view body;
    std::string_view type;
  } cases[] = {
      {"quon://localhost/", 200, kPages[0].bytes, "text/html; charset=utf-8"},
      {"quon://localhost/assets/app.js", 200, kPages[1].bytes, "text/javascript; charset=utf-8"},
      {"quon://localhost/instances/abc", 200, kPages[0].bytes, "text/html; charset=utf-8"},
      {"quon://localhost/assets/missing.js", 404, web::kNotFound, "text/plain; charset=utf-8"},
      {"quon://localhost/index.html?x=1", 200, kPages[0].bytes, "text/html; charset=utf-8"},
  };
  for (const Case& c : cases) {
    auto answer = serve(c.uri, data.string());
    EXPECT_EQ(answer.status, c.status) << c.uri;
    EXPECT_EQ(answer.body, c.body) << c.uri;
    EXPECT_EQ(answer.content_type, c.type) << c.uri;
    EXPECT_EQ(header(answer, "Content-Security-Policy"), window::kContentSecurityPolicy) << c.uri;
  }
}

TEST(LauncherUrl, OnlyOurOriginIsALauncherPageAndOnlyHttpsGoesToTheBrowser) {
  struct Case {
    const char* uri;
    bool launcher;
    bool browser;
  } cases[] = {
      {"quon://localhost/", true, false},
      {"QUON://localhost/settings", true, false},
      {"quon://localhost:8080/", false, false},
      {"quon://LOCALHOST/", false, false},
      {"quon://user@localhost/", false, false},
      {"quon://evil.example/", false, false},
      {"https://localhost/", false, true},
      {"https://example.com/page?q=1", false, true},
      {"https://user:pw@example.com/", false, false},
      {"http://example.com/", false, false},
      {"file:///etc/passwd", false, false},
      {"javascript:alert(1)", false, false},
      {"not a uri", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(web::is_launcher_page(c.uri), c.launcher) << c.uri;
    EXPECT_EQ(web::opens_in_browser(c.uri), c.browser) << c.uri;
  }
}

}  // namespace

}  // namespace window

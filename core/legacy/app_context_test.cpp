// The application's context: the policy, the window list as embedded, the
// plugin table, and the builder thread's failure.

#include "core/legacy/app_context.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "core/base/strict_json.h"

namespace legacy {
namespace {

// Goes through app_context() with its default builder, so the builder thread runs as well as the
// code that fills in the values.
TEST(AppContext, CarriesThePolicyTheWindowListAndTheGrantedCommands) {
  AppContext context = app_context();
  EXPECT_EQ(context.identifier, "app.vantlock.launcher");
  EXPECT_EQ(context.version, "0.6.22");
  EXPECT_EQ(context.content_security_policy,
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
            "img-src 'self' data: blob:; font-src 'self'; connect-src ipc: "
            "http://bridge.localhost; object-src 'none'; frame-src 'none'; base-uri 'self'");
  // The embedded text is kept as it is, so even a change of whitespace in the JSON moves this
  // length.
  EXPECT_EQ(context.windows.size(), 244u);
  auto windows = base::parse(context.windows);
  ASSERT_TRUE(windows) << windows.error();
  ASSERT_TRUE(windows->is_array());
  // Compared as text, so the order of the members counts as well as their values.
  EXPECT_EQ(json::compact_ordered(windows->as_array().at(0)),
            R"({"title":"Kestrove","width":1220,"height":820,"minWidth":760,"minHeight":620,)"
            R"("center":true,"backgroundColor":"#00000000","decorations":false,)"
            R"("transparent":true,"shadow":true})");
  EXPECT_EQ(json::compact(context.updater.at("endpoints")),
            R"(["https://update.vantlock.app/vantlock/software/up.php"])");
  EXPECT_EQ(json::bool_member(context.updater, "requireSignedVersion"), true);
  EXPECT_FALSE(context.window_icon_png.empty());

  struct Case {
    std::string_view window, command;
    bool granted;
  };
  // Grants go by single command, not by plugin: dialog's open and save pass while its message and
  // ask do not. The last two rows repeat commands that "main" may call, so only the window's label
  // can be what refuses them.
  for (const Case& c : {
           Case{"main", "plugin:window|minimize", true},
           Case{"main", "plugin:event|listen", true},
           Case{"main", "plugin:path|join", true},
           Case{"main", "plugin:dialog|open", true},
           Case{"main", "plugin:dialog|save", true},
           Case{"main", "plugin:dialog|message", false},
           Case{"main", "plugin:dialog|ask", false},
           Case{"main", "plugin:notification|notify", false},
           Case{"main", "plugin:updater|check", false},
           Case{"main", "plugin:window|create", false},
           Case{"other", "plugin:window|minimize", false},
           Case{"other", "plugin:dialog|open", false},
       })
    EXPECT_EQ(plugin_granted(context, c.window, c.command), c.granted)
        << c.window << " " << c.command;
}

// Passed by address as a ContextBuilder, a plain function pointer, which leaves no room for a
// builder with captures.
AppContext throwing_builder() {
  throw std::runtime_error("no context");
}

// The exit happens in a child process, so the test program survives it. The pattern is matched
// against the child's stderr and includes the exception's own text.
TEST(AppContextDeathTest, AFailedBuilderEndsTheProcessWithStatus101) {
  EXPECT_EXIT(app_context(&throwing_builder), testing::ExitedWithCode(101),
              "building the generated context panicked: no context");
}

}  // namespace
}  // namespace legacy

// Replacing the library under the operation lock, and the assistant's theme
// step: a theme given whole is checked against the rules, a theme named is
// looked up among the built-in and stored ones.

#include "core/accounts/theme_commands.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>

#include "core/base/async_mutex.h"
#include "core/state/app_state.h"
#include "tests/support/jpeg_fixtures.h"
#include "tests/support/temp_dir.h"

namespace accounts {

namespace {

using test_support::write_file;

// Success turns into an empty string, so comparing with an expected sentence fails cleanly when a
// step is accepted by mistake.
std::string refusal(const Result<void>& result) {
  return result ? "" : result.error();
}

TEST(ThemeAction, ContentIsValidatedAndANameMustExist) {
  test_support::TempDir dir;
  auto state = state::AppState::create(dir.path());
  ASSERT_TRUE(state) << state.error();
  auto step = [](std::optional<std::string> content, std::optional<std::string> name) {
    state::Action action{.kind = "theme"};
    action.content = std::move(content);
    action.name = std::move(name);
    return action;
  };
  // A built-in theme under a new id meets the rules, yet its name stays unknown until the library
  // is saved further down.
  json::value custom = accounts::themes::builtins().at(2);
  custom.as_object()["id"] = "mine";
  const std::string valid = json::compact(custom);
  std::string padded = valid;
  // Spaces after the opening brace change the length but not the parsed value. If the compact text
  // had 300 bytes, 7893 spaces would bring it to 8193, one over the limit, so only the size can
  // cause the refusal.
  padded.insert(1, accounts::kMaxActionContentBytes + 1 - valid.size(), ' ');
  std::string exact = valid;
  exact.insert(1, accounts::kMaxActionContentBytes - valid.size(), ' ');

  struct Case {
    const char* what;
    state::Action action;
    std::optional<std::string_view> sentence;  // nothing: accepted
  };
  // The row that is not JSON also names an existing theme, which shows that bad content is not
  // rescued by a good name. The last row is refused only because nothing has been stored yet.
  const Case before_library[] = {
      {"8193 bytes", step(padded, std::nullopt), accounts::kActionContentTooLarge},
      {"8192 bytes", step(exact, std::nullopt), std::nullopt},
      {"not JSON", step("{theme", "moss"), accounts::kActionContentNotJson},
      {"breaks a rule", step(R"({"id": "x"})", std::nullopt),
       accounts::themes::kIdOrVersionInvalid},
      {"no content, no name", step(std::nullopt, std::nullopt), accounts::kActionNameMissing},
      {"built-in without a library file", step(std::nullopt, "moss"), std::nullopt},
      {"unknown name", step(std::nullopt, "mine"), accounts::kActionThemeUnknown},
  };
  for (const Case& c : before_library) {
    auto result = accounts::validate_action(**state, c.action);
    if (c.sentence)
      EXPECT_EQ(refusal(result), *c.sentence) << c.what;
    else
      EXPECT_TRUE(result) << c.what << ": " << result.error();
  }

  // Once the theme is stored, the name refused in the last row above is accepted.
  ASSERT_TRUE(accounts::save(dir.path(), {"ore", {*accounts::themes::validate(custom)}}));
  EXPECT_TRUE(accounts::validate_action(**state, step(std::nullopt, "mine")));
  // A lone brace cannot be parsed, and since the library is read before names are compared, even
  // the built-in "moss" is refused.
  write_file(accounts::themes::library_path(dir.path()), "{");
  EXPECT_EQ(refusal(accounts::validate_action(**state, step(std::nullopt, "moss"))),
            accounts::themes::kLibraryMalformed);
  // A whole theme never needs the library.
  EXPECT_TRUE(accounts::validate_action(**state, step(valid, std::nullopt)));
}

TEST(ThemeSync, TheCountIsCheckedBeforeTheLockAndOnlyTheSaveWaitsForIt) {
  using namespace std::chrono_literals;
  test_support::TempDir dir;
  auto state = state::AppState::create(dir.path());
  ASSERT_TRUE(state) << state.error();
  // The test itself holds the operation lock, so a sync that reaches it stays suspended until the
  // release near the end.
  base::AsyncMutex::Guard held = (*state)->operation_lock().try_lock();
  ASSERT_TRUE(held.owns_lock());

  boost::asio::io_context io;
  auto start = [&](std::string selected, std::vector<json::value> themes) {
    return boost::asio::co_spawn(
        io, accounts::theme_sync_library(**state, std::move(selected), std::move(themes)),
        boost::asio::use_future);
  };
  // This sync is started first, so the second one finishing ahead of it shows that the count check
  // does not queue behind the lock.
  auto waiting = start("deep", {});
  auto too_many = start("ore", std::vector<json::value>(21, accounts::themes::builtins().at(0)));
  // No other thread runs the io_context, so waiting on the future alone would never let a
  // coroutine advance. The loop runs the context in 10 ms slices until the result is ready or the
  // patience is spent.
  auto settle = [&](auto& future, std::chrono::milliseconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (future.wait_for(0ms) != std::future_status::ready &&
           std::chrono::steady_clock::now() < deadline)
      io.run_for(10ms);
    return future.wait_for(0ms) == std::future_status::ready;
  };
  ASSERT_TRUE(settle(too_many, 5s));
  EXPECT_EQ(refusal(too_many.get()), accounts::themes::kTooManyThemes);
  // Here running out of patience is the expected outcome, and the absent file confirms that
  // nothing was written early.
  EXPECT_FALSE(settle(waiting, 300ms));
  EXPECT_FALSE(std::filesystem::exists(accounts::themes::library_path(dir.path())));
  // Imports never wait for the lock.
  const std::string jpeg = test_support::make_jpeg({});
  auto imported = boost::asio::co_spawn(
      io, accounts::theme_background_import(**state, test_support::jpeg_data_url(jpeg), {}),
      boost::asio::use_future);
  ASSERT_TRUE(settle(imported, 5s));
  // The id is compared with one computed from the raw JPEG bytes, not from the data URL that was
  // passed in.
  EXPECT_EQ(imported.get(), accounts::themes::theme_backgrounds::picture_id(jpeg));

  // Releasing the guard lets the suspended sync go on; its selection is then read back from disk.
  held.release();
  ASSERT_TRUE(settle(waiting, 5s));
  EXPECT_TRUE(waiting.get());
  EXPECT_EQ(accounts::library(dir.path())->selected, "deep");
}

}  // namespace

}  // namespace accounts

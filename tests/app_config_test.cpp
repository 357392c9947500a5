#include "app_config.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include "app.hpp"

namespace app_config_test {
namespace {

const app_config::Context& context() {
  static const auto c = *app_config::build_context(platform::assets::embedded());
  return c;
}

TEST(Configuration, DescribesTheOneWindowAndTheApplication) {
  const auto& c = context();
  EXPECT_EQ(c.product_name, "Plorin");
  EXPECT_EQ(c.version.text, "0.2.63");
  EXPECT_STREQ(app::kAppVersion, "0.2.63");
  EXPECT_STREQ(app::kStartupLogVersion, "0.1.0");
  EXPECT_EQ(c.window.label, "main");
  EXPECT_EQ(c.window.title, "Plorin");
  EXPECT_EQ(c.window.width, 1400);
  EXPECT_EQ(c.window.height, 900);
  EXPECT_EQ(c.window.min_width, 800);
  EXPECT_EQ(c.window.min_height, 500);
  EXPECT_EQ(c.content_security_policy, platform::kContentSecurityPolicy);
  ASSERT_EQ(c.update_endpoints.size(), 1u);
  EXPECT_TRUE(c.update_endpoints[0].starts_with("https://"));
  EXPECT_TRUE(c.update_endpoints[0].ends_with("/latest.json"));
  EXPECT_EQ(c.update_pubkey.size(), 152u);
  EXPECT_TRUE(updater::parse_public_key(c.update_pubkey));
  EXPECT_EQ(c.assets, &platform::assets::embedded());
}

TEST(Configuration, UpdaterSettingsComeFromTheContext) {
  auto s = app_config::updater_settings(context(), "/opt/plorin/bin/plorin");
  EXPECT_EQ(s.endpoints, context().update_endpoints);
  EXPECT_EQ(s.pubkey, context().update_pubkey);
  EXPECT_EQ(s.current.text, "0.2.63");
  EXPECT_EQ(s.target, "linux-x86_64");
  EXPECT_EQ(s.executable, "/opt/plorin/bin/plorin");
  EXPECT_FALSE(s.allow_loopback_http);
}

TEST(Permissions, GrantTheFrontEndsPluginCommandsToMainOnly) {
  const auto& p = context().permissions;
  EXPECT_EQ(p.allowed().size(), 117u);
  struct Case {
    const char* key;
    const char* window;
    bool allowed;
  };
  for (const auto& c : std::vector<Case>{
           {"plugin:app|version", "main", true},
           {"plugin:dialog|open", "main", true},
           {"plugin:dialog|message", "main", true},
           {"plugin:event|listen", "main", true},
           {"plugin:notification|is_permission_granted", "main", true},
           {"plugin:notification|request_permission", "main", true},
           {"plugin:notification|notify", "main", true},
           {"plugin:opener|open_url", "main", true},
           {"plugin:process|restart", "main", true},
           {"plugin:updater|check", "main", true},
           {"plugin:updater|download_and_install", "main", true},
           {"plugin:window|internal_toggle_maximize", "main", true},
           {"plugin:dialog|save", "main", false},
           {"plugin:opener|open_path", "main", false},
           {"plugin:process|exit", "main", false},
           {"plugin:window|set_title", "main", false},
           {"plugin:window|close", "main", false},
           {"plugin:webview|create_webview_window", "main", false},
           {"plugin:app|version", "other", false},
           {"plugin:app|version", "", false},
           {"plugin:app|version", "mainx", false},
           {"pty_spawn", "main", false},  // application commands are never in the set
       }) {
    auto r = p.authorize(c.key, c.window);
    EXPECT_EQ(r.has_value(), c.allowed) << c.key << " from " << c.window;
    if (!r) {
      EXPECT_EQ(r.error(), fmt::format("Command {} not allowed by ACL", c.key));
    }
  }
}

TEST(Permissions, OpenerScopeAllowsMailTelAndWebOnly) {
  const auto& p = context().permissions;
  struct Case {
    const char* url;
    bool allowed;
  };
  for (const auto& c : std::vector<Case>{{"mailto:founder@example.com", true},
                                         {"tel:+15551234", true},
                                         {"https://example.com/a?b=c", true},
                                         {"http://example.com", true},
                                         {"HTTPS://example.com", true},
                                         {"file:///etc/passwd", false},
                                         {"/etc/passwd", false},
                                         {"javascript:alert(1)", false},
                                         {"plorin://app/index.html", false},
                                         {"ssh://host", false},
                                         {"https://example.com/a b", false},
                                         {"https://example.com/\n--help", false},
                                         {"-https://x", false},
                                         {"", false}})
    EXPECT_EQ(p.url_allowed(c.url), c.allowed) << c.url;
}

TEST(Glob, MatchesStarsAndQuestionMarks) {
  struct Case {
    const char *pattern, *text;
    bool match;
  };
  for (const auto& c : std::vector<Case>{{"main", "main", true},
                                         {"main", "mains", false},
                                         {"*", "", true},
                                         {"m*n", "main", true},
                                         {"m?in", "main", true},
                                         {"m?in", "min", false},
                                         {"https://*", "https://", true},
                                         {"a*b*c", "a-b-b-c", true},
                                         {"a*b*c", "a-b-b-", false}})
    EXPECT_EQ(app_config::glob_match(c.pattern, c.text), c.match) << c.pattern << " " << c.text;
}

TEST(ContextThread, BuildsOnAThreadWithAnEightMebibyteStack) {
  std::size_t stack = 0;
  pthread_t builder{};
  const pthread_t caller = pthread_self();
  auto c = app_config::build_on_large_stack([&]() -> std::expected<app_config::Context, std::string> {
    builder = pthread_self();
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    return app_config::build_context(platform::assets::embedded());
  });
  EXPECT_EQ(c.window.label, "main");
  EXPECT_FALSE(pthread_equal(builder, caller));
  EXPECT_GE(stack, std::size_t{8} * 1024 * 1024);
}

TEST(ContextThreadDeathTest, AFailedBuildExitsWith101) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(app_config::build_on_large_stack(
                  []() -> std::expected<app_config::Context, std::string> {
                    return std::unexpected(std::string("bad compiled version"));
                  }),
              ::testing::ExitedWithCode(101), "panicked during creation: bad compiled version");
  EXPECT_EXIT(app_config::build_on_large_stack(
                  []() -> std::expected<app_config::Context, std::string> {
                    throw std::runtime_error("boom");
                  }),
              ::testing::ExitedWithCode(101), "panicked during creation");
}

}  // namespace
}  // namespace app_config_test

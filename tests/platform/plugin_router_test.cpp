#include "platform/plugin_router.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sodium.h>

#include <future>
#include <thread>

#include "support/env_support.hpp"
#include "support/temp_home.hpp"

namespace plugin_router_test {
namespace {

using nlohmann::json;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

const app_config::Context& context() {
  static const auto c = *app_config::build_context(platform::assets::embedded());
  return c;
}

// A host that records what the router asked of it.
class RecordingHost final : public platform::PluginHost {
 public:
  void open_dialog(const platform::OpenDialogOptions& o, commands::Responder respond) override {
    opened = o;
    respond(o.multiple ? json::array({"/a", "/b"}) : json("/picked"));
  }
  void message_dialog(const platform::MessageDialogOptions& o,
                      commands::Responder respond) override {
    message = o;
    respond(answer);
  }
  bool notifications_permitted() override { return true; }
  std::expected<void, std::string> notify(const std::string& title,
                                          const std::string& body) override {
    notified = title + "|" + body;
    return {};
  }
  std::optional<platform::OpenDialogOptions> opened;
  std::optional<platform::MessageDialogOptions> message;
  std::string answer = "Update";
  std::string notified;
};

class Router : public ::testing::Test {
 protected:
  commands::Reply call(platform::PluginRouter& router, std::string_view name, json args = {},
                       std::string_view window = "main") {
    std::promise<commands::Reply> answer;
    auto got = answer.get_future();
    const bool routed = router.route(name, args.is_null() ? json::object() : args, window,
                                     [&answer](commands::Reply r) { answer.set_value(std::move(r)); });
    EXPECT_TRUE(routed) << name;
    if (!routed) return std::unexpected(std::string("not routed"));
    EXPECT_EQ(got.wait_for(std::chrono::seconds(20)), std::future_status::ready) << name;
    return got.get();
  }
  platform::PluginRouter make(platform::PluginHost& host) {
    return platform::PluginRouter(context(), host, updater_, runtime_, options_);
  }

  updater::Updater updater_{app_config::updater_settings(context(), "/nonexistent/plorin")};
  runtime::Runtime runtime_{2, 2};
  std::vector<std::string> opened_;
  int restarts_ = 0;
  platform::PluginRouterOptions options_{
      .open_url = [this](const std::string& url) -> std::expected<void, std::string> {
        opened_.push_back(url);
        return {};
      },
      .restart = [this]() -> std::expected<void, std::string> {
        ++restarts_;
        return {};
      },
      .updates_unavailable = {}};
};

TEST_F(Router, LeavesApplicationCommandsToTheDispatcher) {
  platform::HeadlessPluginHost host;
  auto router = make(host);
  bool called = false;
  EXPECT_FALSE(router.route("pty_spawn", json::object(), "main", [&](commands::Reply) { called = true; }));
  EXPECT_FALSE(called);
}

TEST_F(Router, ChecksThePermissionSetBeforeAnyPluginRuns) {
  RecordingHost host;
  auto router = make(host);
  struct Case {
    const char* name;
    const char* window;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {"plugin:dialog|save", "main", "Command plugin:dialog|save not allowed by ACL"},
           {"plugin:process|exit", "main", "Command plugin:process|exit not allowed by ACL"},
           {"plugin:opener|open_path", "main", "Command plugin:opener|open_path not allowed by ACL"},
           {"plugin:window|set_title", "main", "Command plugin:window|set_title not allowed by ACL"},
           {"plugin:dialog|open", "other", "Command plugin:dialog|open not allowed by ACL"},
           {"plugin:process|restart", "settings", "Command plugin:process|restart not allowed by ACL"},
           {"plugin:fs|read_file", "main", "Command plugin:fs|read_file not found"},
           {"plugin:dialog", "main", "Command plugin:dialog not found"},
           {"plugin:window|inner_size", "main", "not implemented yet: plugin:window|inner_size"},
           {"plugin:opener|reveal_item_in_dir", "main",
            "not implemented yet: plugin:opener|reveal_item_in_dir"},
       }) {
    auto r = call(router, c.name, json::object(), c.window);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name << " from " << c.window;
  }
  EXPECT_FALSE(host.opened);
  EXPECT_EQ(restarts_, 0);
}

TEST_F(Router, AnswersTheApplicationQueries) {
  platform::HeadlessPluginHost host;
  auto router = make(host);
  EXPECT_EQ(call(router, "plugin:app|version").value(), "0.2.63");
  EXPECT_EQ(call(router, "plugin:app|name").value(), "Plorin");
  EXPECT_TRUE(call(router, "plugin:event|listen", {{"event", "x"}}).value().is_number());
  EXPECT_EQ(call(router, "plugin:event|unlisten").value(), nullptr);
}

TEST_F(Router, HeadlessDialogsCancelAndNotificationsAreNotGranted) {
  platform::HeadlessPluginHost host;
  auto router = make(host);
  EXPECT_EQ(call(router, "plugin:dialog|open", {{"options", {{"directory", true}}}}).error(),
            "unsupported");
  EXPECT_EQ(call(router, "plugin:dialog|message",
                 {{"message", "Update?"}, {"buttons", {{"OkCancelCustom", {"Update", "Later"}}}}})
                .value(),
            "Later");
  EXPECT_EQ(call(router, "plugin:notification|is_permission_granted").value(), false);
  EXPECT_EQ(call(router, "plugin:notification|request_permission").value(), "denied");
  EXPECT_EQ(call(router, "plugin:notification|notify", {{"options", {{"title", "t"}}}}).error(),
            "notification permission not granted");
}

TEST_F(Router, HandsDialogsAndNotificationsToTheShellsHost) {
  RecordingHost host;
  auto router = make(host);
  EXPECT_EQ(call(router, "plugin:dialog|open",
                 {{"options", {{"directory", true}, {"title", "Grant"}, {"defaultPath", "/tmp"}}}})
                .value(),
            "/picked");
  ASSERT_TRUE(host.opened);
  EXPECT_TRUE(host.opened->directory);
  EXPECT_EQ(host.opened->title, "Grant");
  EXPECT_EQ(host.opened->default_path, "/tmp");
  EXPECT_EQ(call(router, "plugin:dialog|open", {{"options", {{"multiple", true}}}}).value(),
            json::array({"/a", "/b"}));

  EXPECT_EQ(call(router, "plugin:dialog|message",
                 {{"message", "A new version"},
                  {"title", "Plorin update"},
                  {"kind", "info"},
                  {"buttons", {{"OkCancelCustom", {"Update", "Later"}}}}})
                .value(),
            "Update");
  ASSERT_TRUE(host.message);
  EXPECT_EQ(host.message->title, "Plorin update");
  EXPECT_EQ(host.message->ok_label, "Update");
  EXPECT_EQ(host.message->cancel_label, "Later");
  EXPECT_NE(call(router, "plugin:dialog|message", {{"title", "no message"}}).error().find("message"),
            std::string::npos);

  EXPECT_EQ(call(router, "plugin:notification|is_permission_granted").value(), true);
  EXPECT_EQ(call(router, "plugin:notification|notify",
                 {{"options", {{"title", "Build done"}, {"body", "all green"}}}})
                .value(),
            nullptr);
  EXPECT_EQ(host.notified, "Build done|all green");
}

TEST_F(Router, OpensOnlyUrlsInTheOpenersScope) {
  platform::HeadlessPluginHost host;
  auto router = make(host);
  EXPECT_EQ(call(router, "plugin:opener|open_url", {{"url", "mailto:a@example.com"}}).value(),
            nullptr);
  EXPECT_EQ(call(router, "plugin:opener|open_url", {{"url", "https://example.com"}}).value(),
            nullptr);
  EXPECT_EQ(call(router, "plugin:opener|open_url", {{"url", "file:///etc/passwd"}}).error(),
            "Not allowed to open url file:///etc/passwd");
  EXPECT_EQ(opened_, (std::vector<std::string>{"mailto:a@example.com", "https://example.com"}));
}

TEST_F(Router, RestartsThroughTheProcessPlugin) {
  platform::HeadlessPluginHost host;
  auto router = make(host);
  EXPECT_EQ(call(router, "plugin:process|restart").value(), nullptr);
  EXPECT_EQ(restarts_, 1);
}

TEST_F(Router, TheUpdaterFindsDownloadsAndInstallsThroughResourceIds) {
  // A signed package on a local server, a key made here, and a program file of our own.
  TempDir dir;
  const auto sec = dir.path() / "k.sec", pub = dir.path() / "k.pub";
  ASSERT_EQ(env_support::run(env_support::child_spec(
                {"minisign", "-G", "-W", "-p", pub.string(), "-s", sec.string()}))
                ->exit_code,
            0);
  // A real Debian package, as the "linux-x86_64" entry names.
  std::filesystem::create_directories(dir.path() / "root" / "DEBIAN");
  write_file(dir.path() / "root" / "DEBIAN" / "control",
             "Package: plorin-test\nVersion: 0.3.0\nArchitecture: all\n"
             "Maintainer: Test <t@example.invalid>\nDescription: test\n");
  ASSERT_TRUE(env_support::run(env_support::child_spec({"dpkg-deb", "--root-owner-group", "--build",
                                                        (dir.path() / "root").string(),
                                                        (dir.path() / "pkg").string()}))
                  ->success());
  const std::string package = read_file(dir.path() / "pkg");
  ASSERT_EQ(env_support::run(env_support::child_spec(
                {"minisign", "-S", "-s", sec.string(), "-m", (dir.path() / "pkg").string()}))
                ->exit_code,
            0);
  auto b64 = [](const std::string& s) {
    std::string out(sodium_base64_encoded_len(s.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(s.data()),
                      s.size(), sodium_base64_VARIANT_ORIGINAL);
    out.pop_back();
    return out;
  };
  httplib::Server server;
  const int port = server.bind_to_any_port("127.0.0.1");
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  const json manifest = {
      {"version", "0.3.0"},
      {"notes", ""},
      {"pub_date", "2026-02-01T00:00:00Z"},
      {"platforms",
       {{"linux-x86_64",
         {{"url", base + "/pkg"}, {"signature", b64(read_file(dir.path() / "pkg.minisig"))}}}}}};
  server.Get("/latest.json", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(manifest.dump(), "application/json");
  });
  server.Get("/pkg", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(package, "application/octet-stream");
  });
  std::thread serving([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  const auto program = dir.path() / "plorin";
  write_file(program, "old");
  auto settings = app_config::updater_settings(context(), program);
  settings.endpoints = {base + "/latest.json"};
  settings.pubkey = b64(read_file(pub));
  settings.allow_loopback_http = true;
  settings.download_dir = dir.path() / "updates";
  updater::Updater local(settings);
  platform::HeadlessPluginHost host;
  platform::PluginRouter router(context(), host, local, runtime_, options_);

  auto handle = call(router, "plugin:updater|check", json::object());
  ASSERT_TRUE(handle) << handle.error();
  EXPECT_EQ((*handle)["version"], "0.3.0");
  EXPECT_EQ((*handle)["currentVersion"], "0.2.63");
  EXPECT_EQ((*handle)["body"], "");
  EXPECT_EQ((*handle)["date"], "2026-02-01T00:00:00Z");
  EXPECT_EQ((*handle)["rawJson"], manifest);
  const auto rid = (*handle)["rid"];
  EXPECT_EQ(call(router, "plugin:updater|download_and_install", {{"rid", 999}}).error(),
            "resource id is invalid");
  EXPECT_EQ(read_file(program), "old");
  auto done = call(router, "plugin:updater|download_and_install",
                   {{"rid", rid}, {"onEvent", "__CHANNEL__:1"}});
  ASSERT_TRUE(done) << done.error();
  // This test program is not the packaged one: the verified package is kept and the command
  // to install it is the answer; the program file is never written by the updater.
  const auto kept = dir.path() / "updates" / "plorin_0.3.0_amd64.deb";
  EXPECT_EQ((*done)["installed"], false);
  EXPECT_EQ((*done)["package"], kept.string());
  EXPECT_EQ((*done)["command"], "sudo apt install " + kept.string());
  EXPECT_EQ(read_file(kept), package);
  EXPECT_EQ(read_file(program), "old");
  // Installed once; the resource is gone.
  EXPECT_EQ(call(router, "plugin:updater|install", {{"rid", rid}}).error(),
            "resource id is invalid");
  server.stop();
  serving.join();
}

}  // namespace
}  // namespace plugin_router_test

// The real program in its window under Xvfb: the window appears with its title and size, the
// page calls commands, a command's answer and a back-end event reach the page, local storage
// survives a restart, and a screenshot is kept under the build folder.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <regex>

#include "support/env_support.hpp"
#include "support/temp_home.hpp"

namespace window_smoke_test {
namespace {

using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

bool on_path(const std::string& program) {
  auto r = env_support::run(env_support::child_spec({"sh", "-c", "command -v " + program}));
  return r && r->exit_code == 0;
}

// Runs inside the X server: starts the program twice (the second run checks local storage),
// inspects the window of the first run and takes its picture.
constexpr const char* kScript = R"SH(#!/bin/sh
out="$1"
run_plorin() {
  "$PLORIN" > "$out/stdout.$1" 2> "$out/stderr.$1" &
  pid=$!
  i=0
  while [ $i -lt 900 ]; do
    if grep -q "PLORIN_SELFTEST painted" "$out/stdout.$1" &&
       grep -q "PLORIN_SELFTEST event" "$out/stdout.$1" &&
       grep -q "PLORIN_SELFTEST storage" "$out/stdout.$1" &&
       grep -q "PLORIN_SELFTEST repeated-argument" "$out/stdout.$1" &&
       grep -q "PLORIN_SELFTEST repeated-member" "$out/stdout.$1"; then break; fi
    kill -0 $pid 2>/dev/null || break
    sleep 0.1
    i=$((i + 1))
  done
}
run_plorin 1
sleep 1  # the front end's own first calls
wid=$(xdotool search --onlyvisible --name '^Plorin$' | head -n 1)
echo "$wid" > "$out/wid"
if [ -n "$wid" ]; then
  xdotool getwindowname "$wid" > "$out/title"
  xwininfo -id "$wid" > "$out/xwininfo"
  xprop -id "$wid" WM_NORMAL_HINTS > "$out/hints"
  xprop -id "$wid" _NET_WM_ICON | head -c 64 > "$out/icon"
  # Under load the first frame can reach the screen after "painted": wait for a picture that
  # is more than one flat colour.
  j=0
  while [ $j -lt 50 ]; do
    import -window "$wid" "$out/window.png"
    [ "$(identify -format %k "$out/window.png" 2>/dev/null)" -gt 1 ] 2>/dev/null && break
    sleep 0.2
    j=$((j + 1))
  done
fi
kill -TERM $pid
wait $pid
echo $? > "$out/exit.1"
run_plorin 2
kill -TERM $pid
wait $pid
echo $? > "$out/exit.2"
)SH";

TEST(WindowSmoke, OpensTheWindowAndBridgesCommandsAndEvents) {
  if (!on_path("xvfb-run")) GTEST_SKIP() << "xvfb-run is not installed";
  TempDir home, out;
  write_file(out.path() / "smoke.sh", kScript);

  auto spec = env_support::child_spec({"xvfb-run", "-a", "-s", "-screen 0 1920x1200x24"});
  if (on_path("dbus-run-session")) spec.argv.push_back("dbus-run-session");
  spec.argv.insert(spec.argv.end(), {"sh", (out.path() / "smoke.sh").string(), out.path().string()});
  spec.env["HOME"] = home.path().string();
  for (const char* v : {"XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR",
                        "DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"})
    spec.env.erase(v);
  spec.env["PLORIN"] = PLORIN_BINARY;
  spec.env["PLORIN_WINDOW_SELFTEST"] = "1";
  // An empty resource folder: no companion AI-brain service is started for the test.
  spec.env["PLORIN_RESOURCE_DIR"] = (home.path() / "no-resources").string();
  spec.env.erase("VESKEL_BRAIN_DIR");
  spec.env.erase("VESKEL_MCP_INDEX");
  spec.env["VESKEL_LOG"] = "info";
  // The toolkit leaks by design; and the update check must not leave the machine.
  spec.env["ASAN_OPTIONS"] = "detect_leaks=0";
  spec.env["https_proxy"] = spec.env["HTTPS_PROXY"] = "http://127.0.0.1:9";
  spec.env.erase("no_proxy");
  spec.env.erase("NO_PROXY");
  env_support::RunOptions options;
  options.timeout = std::chrono::seconds(100);
  auto ran = env_support::run(spec, options);
  ASSERT_TRUE(ran) << ran.error();
  ASSERT_FALSE(ran->timed_out) << ran->err;
  auto file = [&](const char* name) {
    std::error_code ec;
    return std::filesystem::exists(out.path() / name, ec) ? read_file(out.path() / name)
                                                          : std::string();
  };
  const std::string first = file("stdout.1");
  ASSERT_FALSE(file("wid").empty() || file("wid") == "\n")
      << "no window titled Plorin\nstdout: " << first << "\nstderr: " << file("stderr.1");

  // The window: title, size and minimum size.
  EXPECT_EQ(file("title"), "Plorin\n");
  const std::string info = file("xwininfo");
  EXPECT_NE(info.find("Width: 1400"), std::string::npos) << info;
  EXPECT_NE(info.find("Height: 900"), std::string::npos) << info;
  EXPECT_NE(file("hints").find("minimum size: 800 by 500"), std::string::npos) << file("hints");
  EXPECT_NE(file("icon").find("Icon (32 x 32)"), std::string::npos) << "[" << file("icon") << "]";

  // The page: a secure origin with its policy, an answer through the bridge, an event from the
  // back end, a first paint.
  EXPECT_NE(first.find("PLORIN_SELFTEST installed csp=enforced origin=plorin://app secure=true"),
            std::string::npos)
      << first;
  EXPECT_NE(first.find("PLORIN_SELFTEST answered {\"ok\":\"0.2.63\"}"), std::string::npos) << first;
  // The bridge reads bodies as sent: repeated arguments are the call's error, a repeated
  // top-level member refuses the body.
  EXPECT_NE(first.find("PLORIN_SELFTEST repeated-argument {\"err\":\"duplicate field `a`\"}"),
            std::string::npos)
      << first;
  EXPECT_NE(first.find("PLORIN_SELFTEST repeated-member {\"err\":\"duplicate field `cmd` at line 1 column "),
            std::string::npos)
      << first;
  EXPECT_NE(first.find("PLORIN_SELFTEST event {\"from\":\"back end\"}"), std::string::npos) << first;
  EXPECT_NE(first.find("PLORIN_SELFTEST painted"), std::string::npos) << first;
  EXPECT_NE(first.find("PLORIN_SELFTEST storage runs=0"), std::string::npos) << first;
  // Local storage lives in the application folder and survives the restart.
  EXPECT_NE(file("stdout.2").find("PLORIN_SELFTEST storage runs=1"), std::string::npos)
      << file("stdout.2");
  EXPECT_TRUE(std::filesystem::exists(home.path() / ".local/share/VeskelAI/webview/data"));

  // The front end's own calls at start: recovering the agent sessions and the update check, both
  // logged by the window when they arrive.
  std::string log;
  for (const auto& e :
       std::filesystem::directory_iterator(home.path() / ".local/state/VeskelAI/logs"))
    log += read_file(e.path());
  EXPECT_NE(log.find("page invoked cmd=\"recover_sessions\""), std::string::npos) << log;
  EXPECT_NE(log.find("page invoked cmd=\"plugin:updater|check\""), std::string::npos) << log;
  EXPECT_NE(log.find("application set-up complete"), std::string::npos);
  EXPECT_LT(log.find("application set-up complete"), log.find("page loaded"));
  // The page keeps its state through the window's bridge in the program's copy, the one file
  // the headless shell serves to every browser.
  EXPECT_NE(log.find("page invoked cmd=\"page_state_load\""), std::string::npos) << log;
  const auto copy = home.path() / ".local/share/VeskelAI/page-state.json";
  ASSERT_TRUE(std::filesystem::exists(copy));
  const auto stored = nlohmann::json::parse(read_file(copy), nullptr, false);
  ASSERT_TRUE(stored.is_object()) << read_file(copy);
  EXPECT_TRUE(stored["keys"].contains("veskel.startups.v1")) << stored.dump();
  EXPECT_EQ(file("exit.1"), "0\n") << file("stderr.1");
  EXPECT_EQ(file("exit.2"), "0\n") << file("stderr.2");

  // The picture is kept beside the program's build folder for whoever looks at the run.
  const auto artifacts = std::filesystem::path(PLORIN_BINARY).parent_path().parent_path() /
                         "test-artifacts";
  std::filesystem::create_directories(artifacts);
  ASSERT_TRUE(std::filesystem::exists(out.path() / "window.png"));
  std::filesystem::copy_file(out.path() / "window.png", artifacts / "window_smoke.png",
                             std::filesystem::copy_options::overwrite_existing);
  EXPECT_GT(std::filesystem::file_size(artifacts / "window_smoke.png"), 1000u);
}

// The program itself links no toolkit: the window is a module, loaded only to show a window.
// GLib (glib, gobject, gio) is allowed: the mail parser and builder (GMime) stand on it.
TEST(WindowModule, TheProgramNeedsNoToolkitLibrary) {
  auto ran = env_support::run(env_support::child_spec({"readelf", "-d", PLORIN_BINARY}));
  ASSERT_TRUE(ran && ran->success()) << (ran ? ran->err : ran.error());
  ASSERT_NE(ran->out.find("(NEEDED)"), std::string::npos) << ran->out;
  const std::regex toolkit("NEEDED.*\\[lib(gtk|gdk|webkit|javascriptcore|soup|notify|"
                           "cairo|pango|secret)[^\\]]*\\]");
  std::smatch found;
  EXPECT_FALSE(std::regex_search(ran->out, found, toolkit)) << found.str();
}

// Without a usable module or display the program serves headless, as a build without GTK does.
TEST(WindowModule, AMissingOrBrokenModuleOrDisplayFallsBackToHeadless) {
  TempDir dir;
  write_file(dir.path() / "garbage.so", "not an ELF file");
  constexpr const char* kRun = R"SH(
"$PLORIN" > "$OUT/stdout" 2> "$OUT/stderr" &
pid=$!
i=0
while [ $i -lt 300 ] && ! grep -q PLORIN_URL= "$OUT/stdout"; do
  kill -0 $pid 2>/dev/null || break
  sleep 0.1; i=$((i + 1))
done
kill -TERM $pid 2>/dev/null
wait $pid
)SH";
  struct Case {
    const char* name;
    std::optional<std::string> module;  // PLORIN_WINDOW_MODULE
    const char* logged;
  } cases[] = {
      {"no module file", (dir.path() / "absent.so").string(), "plorin-window.so not found"},
      {"not a library", (dir.path() / "garbage.so").string(), "cannot load"},
      // The real module, but no X server answers on this display.
      {"no display", std::nullopt, "cannot open the display"},
  };
  for (const auto& c : cases) {
    TempDir home, out;
    auto spec = env_support::child_spec({"sh", "-c", kRun});
    spec.env["HOME"] = home.path().string();
    for (const char* v : {"XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME", "WAYLAND_DISPLAY",
                          "VESKEL_BRAIN_DIR", "VESKEL_MCP_INDEX", "PLORIN_WINDOW_MODULE"})
      spec.env.erase(v);
    spec.env["DISPLAY"] = ":9731";
    spec.env["PLORIN"] = PLORIN_BINARY;
    spec.env["OUT"] = out.path().string();
    spec.env["PLORIN_RESOURCE_DIR"] = (home.path() / "no-resources").string();
    spec.env["PLORIN_EMBEDDING_MODEL_URL"] = "http://127.0.0.1:9";
    spec.env["ASAN_OPTIONS"] = "detect_leaks=0";
    spec.env["VESKEL_LOG"] = "info";
    if (c.module) spec.env["PLORIN_WINDOW_MODULE"] = *c.module;
    env_support::RunOptions options;
    options.timeout = std::chrono::seconds(60);
    auto ran = env_support::run(spec, options);
    ASSERT_TRUE(ran && !ran->timed_out) << c.name;
    EXPECT_TRUE(read_file(out.path() / "stdout").starts_with("PLORIN_URL=http://127.0.0.1:"))
        << c.name << ": " << read_file(out.path() / "stdout") << read_file(out.path() / "stderr");
    std::string log;
    std::error_code ec;
    for (const auto& e :
         std::filesystem::directory_iterator(home.path() / ".local/state/VeskelAI/logs", ec))
      log += read_file(e.path());
    EXPECT_NE(log.find(c.logged), std::string::npos) << c.name << ": " << log;
  }
}

}  // namespace
}  // namespace window_smoke_test

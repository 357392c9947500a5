// The architecture bridge against stand-in scripts in a temp resource folder, run by the
// system's Python.
#include "tools/arch.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "fixtures/tools/tool_fixtures.hpp"
#include "support/plorin_process.hpp"
#include "support/temp_home.hpp"

namespace arch_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test_support::ScopedEnv;
using tool_fixtures::kFixtures;
using tool_fixtures::read_text;
using tool_fixtures::write_text;

TEST(ArchHash, SipHash13OfThePathAsGivenWithoutLeadingZeros) {
  // Reference values computed apart from this code (SipHash-1-3, zero key, bytes then 0xFF).
  EXPECT_EQ(arch::project_hex("/work/acme"), "998d65c3355abb49");
  EXPECT_EQ(arch::project_hex("/work/acme/"), "4d07a8a2250f44eb");
  for (int i = 0; i < 2000; ++i) {
    const auto hex = arch::project_hex("/p/" + std::to_string(i));
    ASSERT_FALSE(hex.empty());
    ASSERT_NE(hex.front(), '0') << hex;
  }
}

class Arch : public ::testing::Test {
 protected:
  test_support::TempHome home;
  fs::path resources = home.path() / "res";
  fs::path bin = home.path() / "bin";
  fs::path runtime_dir = home.path() / "run";
  fs::path project = home.path() / "acme";
  fs::path record = home.path() / "record.json";
  ScopedEnv res_env{"PLORIN_RESOURCE_DIR", resources.string()};
  ScopedEnv path{"PATH", bin.string() + ":/usr/bin:/bin"};
  ScopedEnv run_env{"XDG_RUNTIME_DIR", runtime_dir.string()};
  ScopedEnv mode{"ARCH_STANDIN_MODE", std::nullopt};
  ScopedEnv rec{"ARCH_STANDIN_RECORD", record.string()};
  ScopedEnv npm{"npm_config_prefix", "/somewhere"};
  paths::PathAllowlist allowlist;
  arch::Settings saved = arch::settings();

  void SetUp() override {
    fs::create_directories(project);
    fs::create_directories(runtime_dir);
    ::chmod(runtime_dir.c_str(), 0700);
    ASSERT_TRUE(allowlist.grant("acme", project.string()));
    // The system's Python, through a wrapper that says it was the one run.
    write_text(bin / "python3",
               "#!/bin/sh\necho \"$0\" > \"$0.used\"\nexec /usr/bin/python3 \"$@\"\n", true);
    auto s = saved;
    s.python_candidates = {(bin / "missing-python").string()};
    arch::set_settings(s);
  }
  void TearDown() override { arch::set_settings(saved); }
  void with_scripts() {
    for (const char* name : {"archengine.py", "archsetup.py"})
      write_text(resources / "scripts" / name, read_text(kFixtures / name));
  }
  std::string model(const std::string& meta = "") {
    auto r = arch::arch_model(allowlist, project.string(), "Acme", ".", meta);
    return r ? *r : "error: " + r.error();
  }
  std::string prompt() {
    auto r = arch::arch_setup_prompt(allowlist, project.string(), "Acme", ".");
    return r ? *r : "error: " + r.error();
  }
};

TEST_F(Arch, ScriptsComeOnlyFromTheResourceFolder) {
  EXPECT_EQ(model(),
            "error: engine not found at " + (resources / "scripts" / "archengine.py").string());
  EXPECT_EQ(prompt(), "error: setup script not found at " +
                          (resources / "scripts" / "archsetup.py").string());
  EXPECT_EQ(arch::resolve_script("archengine.py"), resources / "scripts" / "archengine.py");
}

TEST_F(Arch, OnlyGrantedFoldersAreAnalysed) {
  with_scripts();
  const fs::path other = home.path() / "other";
  fs::create_directories(other);
  fs::create_symlink(other, project / "escape");
  for (const fs::path& p : {other, project / "escape"}) {
    auto r = arch::arch_model(allowlist, p.string(), "x", ".", "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "path is outside every granted project folder") << p;
    auto s = arch::arch_setup_prompt(allowlist, p.string(), "x", ".");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "path is outside every granted project folder");
  }
  auto r = arch::arch_model(allowlist, (home.path() / "gone").string(), "x", ".", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "cannot resolve path: No such file or directory");
  EXPECT_FALSE(fs::exists(record)) << "nothing may run for a refused path";
}

TEST_F(Arch, TheEngineRunsWithItsOwnEnvironmentAndItsModelIsReturned) {
  with_scripts();
  const std::string text = model();
  const auto parsed = json::parse(text, nullptr, false);
  ASSERT_FALSE(parsed.is_discarded()) << text;
  EXPECT_EQ(parsed["note"], "모델");
  EXPECT_EQ(parsed["root"], "Acme");

  const auto seen = json::parse(read_text(record));
  const fs::path out =
      runtime_dir / "plorin-arch" / ("arch-" + arch::project_hex(project.string()) + ".html");
  EXPECT_EQ(seen["argv"], (json{project.string(), "Acme", ".", out.string()}))
      << "an empty meta is left out";
  EXPECT_EQ(read_text(out.string() + ".model.json"), text);
  EXPECT_EQ(seen["lc_all"], "C.UTF-8");
  EXPECT_EQ(seen["path"], "/usr/local/bin:" + bin.string() + ":/usr/bin:/bin");
  EXPECT_EQ(seen["npm"], json::array());
  EXPECT_TRUE(fs::exists(bin / "python3.used")) << "no candidate imports the modules: bare python3";
  struct stat st {};
  ASSERT_EQ(::lstat((runtime_dir / "plorin-arch").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  model("--depth=2");
  EXPECT_EQ(json::parse(read_text(record))["argv"].size(), 5u);
  EXPECT_EQ(json::parse(read_text(record))["argv"][4], "--depth=2");

  // The same folder with a trailing "/" is another project as far as the files go.
  ASSERT_TRUE(arch::arch_model(allowlist, project.string() + "/", "Acme", ".", ""));
  EXPECT_NE(json::parse(read_text(record))["argv"][3], out.string());
}

TEST_F(Arch, FailuresOfTheEngineAreReported) {
  with_scripts();
  const std::pair<const char*, std::string> cases[] = {
      {"fail-silent", "error: arch engine failed: "},
      {"fail", "error: arch engine failed: networkx is not installed"},
      {"nowrite", "error: arch model read failed: No such file or directory"},
  };
  for (const auto& [m, expected] : cases) {
    ScopedEnv mode_env("ARCH_STANDIN_MODE", m);
    EXPECT_EQ(model(), expected) << m;
  }
  ScopedEnv sleeping("ARCH_STANDIN_MODE", "sleep");
  auto s = arch::settings();
  s.script_timeout = 500ms;
  arch::set_settings(s);
  EXPECT_EQ(model(), "error: arch engine failed: no answer within 1 s, stopped");

  s.python_candidates = {(bin / "missing-python").string()};
  s.script_timeout = 600'000ms;
  arch::set_settings(s);
  // No Python at all on the scripts' PATH: the start failure names python3.
  ScopedEnv no_python("PATH", (home.path() / "empty").string());
  ScopedEnv ok_mode("ARCH_STANDIN_MODE", "ok");
  EXPECT_EQ(model(), "error: arch engine spawn failed (python3?): No such file or directory");
}

TEST_F(Arch, TheFirstPythonThatHasTheModulesRunsTheScripts) {
  with_scripts();
  write_text(bin / "py-ok",
             "#!/bin/sh\n[ \"$1\" = -c ] && exit 0\necho \"$0\" > \"$0.used\"\nexec "
             "/usr/bin/python3 \"$@\"\n",
             true);
  auto s = arch::settings();
  s.python_candidates = {(bin / "missing-python").string(), (bin / "py-ok").string()};
  arch::set_settings(s);
  EXPECT_EQ(arch::find_python(), (bin / "py-ok").string());
  ASSERT_FALSE(model().starts_with("error")) << model();
  EXPECT_TRUE(fs::exists(bin / "py-ok.used"));
  EXPECT_FALSE(fs::exists(bin / "python3.used"));
}

TEST_F(Arch, TheSetupPromptIsReadOnlyFromARegularFileInsideTheFolder) {
  with_scripts();
  EXPECT_EQ(prompt(), "# Set up Acme (.)\n");

  ScopedEnv nowrite("ARCH_STANDIN_MODE", "nowrite");
  fs::remove(project / ".veskel" / "_setup.md");
  EXPECT_EQ(prompt(), "error: setup prompt read failed: No such file or directory");

  // A cloned repository shipping the prompt as a link to a secret file.
  const fs::path secret = home.path() / ".secrets" / "api-keys.env";
  write_text(secret, "R2_SECRET_ACCESS_KEY=do-not-show\n");
  fs::create_symlink(secret, project / ".veskel" / "_setup.md");
  EXPECT_EQ(prompt(), "error: setup prompt read failed: Too many levels of symbolic links");

  // Or the whole folder as a link to somewhere else.
  fs::remove_all(project / ".veskel");
  const fs::path elsewhere = home.path() / "elsewhere";
  write_text(elsewhere / "_setup.md", "outside text");
  fs::create_symlink(elsewhere, project / ".veskel");
  const auto r = prompt();
  EXPECT_TRUE(r.starts_with("error: setup prompt read failed: ")) << r;
  EXPECT_EQ(r.find("outside text"), std::string::npos);

  ScopedEnv failing("ARCH_STANDIN_MODE", "fail");
  EXPECT_EQ(prompt(), "error: arch setup failed: no git repository");
}

TEST_F(Arch, TheOutputFolderIsPrivateAndNeverAPlantedLink) {
  {
    ScopedEnv no_runtime("XDG_RUNTIME_DIR", std::nullopt);
    auto dir = arch::output_dir();
    ASSERT_TRUE(dir) << dir.error();
    EXPECT_EQ(*dir, paths::app_dir() / "arch");
  }
  const fs::path planted = home.path() / "attacker";
  fs::create_directories(planted);
  fs::create_symlink(planted, runtime_dir / "plorin-arch");
  auto dir = arch::output_dir();
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error(),
            (runtime_dir / "plorin-arch").string() + " is not a private folder of this user");
  with_scripts();
  EXPECT_TRUE(model().starts_with("error: arch output folder unusable: ")) << model();
  EXPECT_TRUE(fs::is_empty(planted));

  fs::remove(runtime_dir / "plorin-arch");
  fs::create_directories(runtime_dir / "plorin-arch");
  ::chmod((runtime_dir / "plorin-arch").c_str(), 0777);
  ASSERT_TRUE(arch::output_dir());
  struct stat st {};
  ::lstat((runtime_dir / "plorin-arch").c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0700u) << "a folder others could write to is closed again";
}

TEST(ArchEndToEnd, ModelAndPromptThroughTheShell) {
  test_support::TempDir dir;
  const fs::path resources = dir.path() / "res", project = dir.path() / "acme";
  for (const char* name : {"archengine.py", "archsetup.py"})
    write_text(resources / "scripts" / name, read_text(kFixtures / name));
  fs::create_directories(project);
  test_support::PlorinProcess plorin(
      PLORIN_BINARY, {}, {{"PLORIN_RESOURCE_DIR", resources.string()}, {"XDG_RUNTIME_DIR", ""}});
  ASSERT_FALSE(plorin.url().empty()) << plorin.first_line();
  const json args = {{"path", project.string()}, {"label", "Acme"}, {"scope", "."}, {"meta", ""}};
  EXPECT_EQ(tool_fixtures::invoke(plorin.port(), plorin.token(), "arch_model", args),
            (json{{"err", "path is outside every granted project folder"}}));
  ASSERT_TRUE(tool_fixtures::invoke(plorin.port(), plorin.token(), "grant_project_path",
                                    {{"startupId", "acme"}, {"requestedPath", project.string()}})
                  .contains("ok"));
  const auto model = tool_fixtures::invoke(plorin.port(), plorin.token(), "arch_model", args);
  ASSERT_TRUE(model.contains("ok") && model["ok"].is_string()) << model.dump();
  EXPECT_EQ(json::parse(model["ok"].get<std::string>())["root"], "Acme");
  EXPECT_TRUE(fs::exists(plorin.home() / ".local" / "share" / "VeskelAI" / "arch" /
                         ("arch-" + arch::project_hex(project.string()) + ".html.model.json")));

  const auto prompt =
      tool_fixtures::invoke(plorin.port(), plorin.token(), "arch_setup_prompt",
                            {{"path", project.string()}, {"label", "Acme"}, {"scope", "."}});
  EXPECT_EQ(prompt, (json{{"ok", "# Set up Acme (.)\n"}}));
  const auto missing = tool_fixtures::invoke(plorin.port(), plorin.token(), "arch_setup_prompt",
                                             {{"path", project.string()}, {"label", "Acme"}});
  ASSERT_TRUE(missing.contains("err")) << missing.dump();
}

}  // namespace
}  // namespace arch_test

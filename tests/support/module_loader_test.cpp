// Finding and opening our own modules: the override, the program's lib folder, the build copy,
// and the failures a user can meet (nothing there, a file that is no library, a library that
// needs a symbol nobody has).
#include "support/module_loader.hpp"

#include <gtest/gtest.h>

#include "support/env_support.hpp"
#include "support/temp_home.hpp"

namespace module_loader_test {
namespace {

namespace fs = std::filesystem;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::write_file;

constexpr const char* kEnv = "PLORIN_TEST_MODULE";

void compile_module(const fs::path& out, const std::string& source) {
  write_file(out.string() + ".c", source);
  auto cc = env_support::run(env_support::child_spec(
      {"cc", "-shared", "-fPIC", "-o", out.string(), out.string() + ".c"}));
  ASSERT_TRUE(cc && cc->success()) << (cc ? cc->err : cc.error());
}

TEST(ModuleLoader, LooksInTheOverrideAloneElseBesideTheProgramThenInTheBuildTree) {
  const fs::path exe = fs::read_symlink("/proc/self/exe");
  const module_loader::Spec spec{"thing.so", kEnv, "/build/lib/thing.so"};
  {
    ScopedEnv unset(kEnv, std::nullopt);
    EXPECT_EQ(module_loader::candidates(spec),
              (std::vector<fs::path>{exe.parent_path().parent_path() / "lib" / "plorin" / "thing.so",
                                     "/build/lib/thing.so"}));
    ScopedEnv empty(kEnv, "");
    EXPECT_EQ(module_loader::candidates(spec).size(), 2u);
  }
  ScopedEnv set(kEnv, "/opt/x/thing.so");
  EXPECT_EQ(module_loader::candidates(spec), std::vector<fs::path>{"/opt/x/thing.so"});
  // No override variable, no build copy: the program's folder only.
  EXPECT_EQ(module_loader::candidates({"thing.so", "", ""}).size(), 1u);
}

TEST(ModuleLoader, OpensTheFirstThatExistsAndSaysWhyOneDoesNot) {
  TempDir dir;
  compile_module(dir.path() / "good.so", "int plorin_test_entry(void) { return 42; }\n");
  compile_module(dir.path() / "needy.so",
                 "extern int no_such_symbol_anywhere(void);\n"
                 "int plorin_test_entry(void) { return no_such_symbol_anywhere(); }\n");
  write_file(dir.path() / "garbage.so", "not an ELF file");

  {  // the build copy is used when nothing sits beside the program
    ScopedEnv unset(kEnv, std::nullopt);
    auto m = module_loader::load({"good-nowhere.so", kEnv, (dir.path() / "good.so").string()});
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->file, dir.path() / "good.so");
    auto entry = reinterpret_cast<int (*)()>(m->symbol("plorin_test_entry"));
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry(), 42);
    EXPECT_EQ(m->symbol("absent_entry"), nullptr);
  }
  struct Case {
    const char* file;
    const char* error;
  } cases[] = {
      {"missing.so", "thing.so not found (looked in "},
      {"garbage.so", "cannot load "},
      {"needy.so", "no_such_symbol_anywhere"},  // RTLD_NOW: refused at once, not at first call
  };
  for (const auto& c : cases) {
    ScopedEnv set(kEnv, (dir.path() / c.file).string());
    auto m = module_loader::load({"thing.so", kEnv, (dir.path() / "good.so").string()});
    ASSERT_FALSE(m) << c.file;
    EXPECT_NE(m.error().find(c.error), std::string::npos) << c.file << ": " << m.error();
  }
}

}  // namespace
}  // namespace module_loader_test

#include "panes/pane_identity.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "support/paths.hpp"
#include "support/temp_home.hpp"

namespace pane_identity_test {
namespace {

namespace fs = std::filesystem;

TEST(SessionName, PinnedExamplesAndShape) {
  struct Case {
    std::string id, name;
  };
  for (const auto& c : std::vector<Case>{{"", "pane"},
                                         {"a", "vesper-sable-8601"},
                                         {"pane-1", "flint-crane-0e77"}})
    EXPECT_EQ(pane_identity::session_name(c.id), c.name) << c.id;

  // Non-ASCII ids are hashed over their UTF-8 bytes: same bytes, same name; the shape holds.
  const std::regex shape("[a-z]+-[a-z]+-[0-9a-f]{4}");
  for (const std::string id : {"\xED\x8C\xA8\xEB\x84\x90-1", "pane-lz3k9x-ab12", "p1"}) {
    const auto name = pane_identity::session_name(id);
    EXPECT_TRUE(std::regex_match(name, shape)) << name;
    EXPECT_EQ(pane_identity::session_name(std::string(id)), name);
  }
  EXPECT_NE(pane_identity::session_name("\xED\x8C\xA8"), pane_identity::session_name("\xED\x8C\xA9"));
}

TEST(PaneStartups, LaterRegistrationReplacesEarlier) {
  pane_identity::PaneStartups s;
  EXPECT_EQ(*s.startup_of("p"), std::nullopt);
  s.register_pane("p", "one");
  s.register_pane("p", "two");
  s.register_pane("q", "three");
  EXPECT_EQ(*s.startup_of("p"), "two");
  EXPECT_EQ(s.snapshot()->size(), 2u);
}

TEST(PaneSessionNameFile, WrittenForSafeIdsOnly) {
  test_support::TempHome home;
  pane_identity::write_pane_session_name("a");
  const auto sessions = paths::app_dir() / "sessions";
  EXPECT_EQ(test_support::read_file(sessions / "a"), "vesper-sable-8601");
  pane_identity::write_pane_session_name("a");
  EXPECT_EQ(test_support::read_file(sessions / "a"), "vesper-sable-8601");
  for (const char* bad : {"", ".", "..", "x/y"}) pane_identity::write_pane_session_name(bad);
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::recursive_directory_iterator(sessions)) ++files;
  EXPECT_EQ(files, 1u);
}

}  // namespace
}  // namespace pane_identity_test

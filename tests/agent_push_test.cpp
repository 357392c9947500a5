#include "agent_push.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace {

TEST(SessionName, PinnedExamplesAndShape) {
  struct Case {
    std::string id, name;
  };
  for (const auto& c : std::vector<Case>{{"", "pane"},
                                         {"a", "vesper-sable-8601"},
                                         {"pane-1", "flint-crane-0e77"}})
    EXPECT_EQ(agent_push::session_name(c.id), c.name) << c.id;

  // Non-ASCII ids are hashed over their UTF-8 bytes: same bytes, same name; the shape holds.
  const std::regex shape("[a-z]+-[a-z]+-[0-9a-f]{4}");
  for (const std::string id : {"\xED\x8C\xA8\xEB\x84\x90-1", "pane-lz3k9x-ab12", "p1"}) {
    const auto name = agent_push::session_name(id);
    EXPECT_TRUE(std::regex_match(name, shape)) << name;
    EXPECT_EQ(agent_push::session_name(std::string(id)), name);
  }
  EXPECT_NE(agent_push::session_name("\xED\x8C\xA8"), agent_push::session_name("\xED\x8C\xA9"));
}

TEST(PaneStartups, LaterRegistrationReplacesEarlier) {
  agent_push::PaneStartups s;
  EXPECT_EQ(*s.startup_of("p"), std::nullopt);
  s.register_pane("p", "one");
  s.register_pane("p", "two");
  s.register_pane("q", "three");
  EXPECT_EQ(*s.startup_of("p"), "two");
  EXPECT_EQ(s.snapshot()->size(), 2u);
}

}  // namespace

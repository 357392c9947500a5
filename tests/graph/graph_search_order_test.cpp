#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "graph/graph_search.hpp"

namespace graph_search_order_test {
namespace {

using nlohmann::json;

json node_at(std::size_t i, const std::string& created) {
  json n = {{"node_id", fmt::format("acme/action/{}", i)}, {"title", "t"}, {"node_type", "action"}};
  if (!created.empty()) n["created_at"] = created;
  return n;
}

// Newest first by a plain stable sort: created_at descending (bytewise), ties in list order,
// nodes without a created_at as "".
std::vector<std::uint32_t> reference_order(const std::vector<json>& nodes) {
  std::vector<std::uint32_t> order(nodes.size());
  std::iota(order.begin(), order.end(), 0u);
  auto created = [&](std::uint32_t i) { return nodes[i].value("created_at", std::string()); };
  std::stable_sort(order.begin(), order.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return created(a) > created(b); });
  return order;
}

TEST(SearchIndexOrder, NewestFirstMatchesAStableSortForEveryShapeOfTimes) {
  std::mt19937 rng(7);
  const auto stamp = [](int s) { return fmt::format("2024-01-01T00:{:02}:{:02}Z", s / 60 % 60, s % 60); };
  struct Case {
    const char* name;
    std::function<std::string(int)> created;
  };
  const std::vector<Case> cases = {
      {"appended in time order", [&](int i) { return stamp(i); }},
      {"in time order with runs of equal times", [&](int i) { return stamp(i / 7); }},
      {"newest first in the file", [&](int i) { return stamp(1000 - i); }},
      {"random with many ties", [&](int) { return stamp(static_cast<int>(rng() % 50)); }},
      {"random, mostly distinct", [&](int) { return stamp(static_cast<int>(rng() % 3600)); }},
      {"cycling hours", [&](int i) { return stamp(i % 100); }},
      {"all equal", [&](int) { return stamp(5); }},
      // New nodes go in front of the order, older ones among it, after the order moved.
      {"mostly newest, now and then an older one", [&](int i) { return stamp(i % 4 == 3 ? i / 2 : i); }},
      // A second writer whose clock is ahead: the others' new nodes go just after its.
      {"every fifth from a clock ahead", [&](int i) { return stamp(i % 5 == 0 ? 2000 + i : i); }},
      {"some missing or shorter", [&](int i) { return i % 5 == 0 ? std::string() : stamp(i).substr(0, 10 + i % 10); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<json> nodes;
    for (int i = 0; i < 700; ++i) nodes.push_back(node_at(static_cast<std::size_t>(i), c.created(i)));
    const auto expect = reference_order(nodes);

    graph_search::SearchIndex whole;
    whole.append(nodes);
    EXPECT_TRUE(std::ranges::equal(whole.newest_first(), expect));

    // Grown in uneven steps: each step orders its own tail and merges it, or, when the tail is
    // small beside the nodes before it (the steps after the first 256), places it node by node.
    graph_search::SearchIndex grown;
    std::vector<json> prefix;
    for (std::size_t step : {1u, 2u, 50u, 3u, 200u, 1u, 1u, 5u, 2u, 3u, 432u}) {
      for (std::size_t k = 0; k < step && prefix.size() < nodes.size(); ++k) prefix.push_back(nodes[prefix.size()]);
      grown.append(prefix);
      const auto order = reference_order(prefix);
      EXPECT_TRUE(std::ranges::equal(grown.newest_first(), order));
      for (std::size_t k = 0; k < order.size(); ++k) ASSERT_EQ(grown.rank(order[k]), k) << "step of " << step;
    }
    ASSERT_EQ(grown.size(), nodes.size());
    for (std::size_t i = 0; i < nodes.size(); ++i) EXPECT_EQ(grown.rank(i), whole.rank(i));
  }
}

}  // namespace
}  // namespace graph_search_order_test

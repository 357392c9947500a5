#include "work/work_report.hpp"

#include <date/date.h>
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <vector>

namespace work_report {
namespace {

using nlohmann::json;

constexpr std::int64_t kDayMs = 86'400'000;
constexpr std::size_t kRows = 10;

// `n` decimal digits at `p` of `s`, or -1.
int digits(std::string_view s, std::size_t p, std::size_t n) {
  if (p + n > s.size()) return -1;
  int v = 0;
  for (std::size_t i = p; i < p + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

const std::string* string_member(const json& node, std::string_view key) {
  const auto it = node.find(key);
  return it != node.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

json row_of(const json& node) {
  auto str = [&](std::string_view key) {
    const std::string* s = string_member(node, key);
    return s ? *s : std::string();
  };
  return json{{"created_at", str("created_at")},
              {"domain", str("domain")},
              {"node_id", str("node_id")},
              {"title", str("title")}};
}

}  // namespace

std::optional<std::int64_t> parse_rfc3339_ms(std::string_view s) {
  // YYYY-MM-DD, then T, t or a space, then HH:MM:SS, an optional fraction, and Z or ±HH:MM.
  if (s.size() < 20) return std::nullopt;
  const int y = digits(s, 0, 4), mo = digits(s, 5, 2), d = digits(s, 8, 2);
  const int h = digits(s, 11, 2), mi = digits(s, 14, 2), sec = digits(s, 17, 2);
  if (y < 0 || mo < 0 || d < 0 || h < 0 || mi < 0 || sec < 0) return std::nullopt;
  if (s[4] != '-' || s[7] != '-' || s[13] != ':' || s[16] != ':') return std::nullopt;
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
  // A leap second (60) counts as the first instant of the next second.
  if (h > 23 || mi > 59 || sec > 60) return std::nullopt;
  const date::year_month_day ymd{date::year{y}, date::month{static_cast<unsigned>(mo)},
                                 date::day{static_cast<unsigned>(d)}};
  if (!ymd.ok()) return std::nullopt;
  std::size_t p = 19;
  std::int64_t frac_ms = 0;
  if (p < s.size() && s[p] == '.') {
    ++p;
    const std::size_t start = p;
    while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
      if (p - start < 3) frac_ms = frac_ms * 10 + (s[p] - '0');
      ++p;
    }
    if (p == start) return std::nullopt;
    for (std::size_t k = p - start; k < 3; ++k) frac_ms *= 10;
  }
  if (p >= s.size()) return std::nullopt;
  std::int64_t offset_min = 0;
  if (s[p] == 'Z' || s[p] == 'z') {
    ++p;
  } else if (s[p] == '+' || s[p] == '-') {
    const int oh = digits(s, p + 1, 2), om = digits(s, p + 4, 2);
    if (oh < 0 || om < 0 || p + 3 >= s.size() || s[p + 3] != ':' || oh > 23 || om > 59)
      return std::nullopt;
    offset_min = (oh * 60 + om) * (s[p] == '-' ? -1 : 1);
    p += 6;
  } else {
    return std::nullopt;
  }
  if (p != s.size()) return std::nullopt;
  const std::int64_t days = date::sys_days(ymd).time_since_epoch().count();
  return days * kDayMs + ((h * 60LL + mi) * 60 + sec) * 1000 + frac_ms - offset_min * 60'000;
}

std::optional<std::int64_t> node_ms(const json& node) {
  if (!node.is_object()) return std::nullopt;
  if (const auto ev = node.find("evidence"); ev != node.end() && ev->is_object())
    if (const std::string* at = string_member(*ev, "occurred_at"); at && !at->empty())
      return parse_rfc3339_ms(*at);
  const std::string* created = string_member(node, "created_at");
  return created ? parse_rfc3339_ms(*created) : std::nullopt;
}

std::optional<std::int64_t> node_ms(graph_record::Value node) {
  if (!node.is_object()) return std::nullopt;
  if (const auto ev = node["evidence"]; ev.is_object())
    if (const auto at = ev["occurred_at"]; at.is_string() && !at.str().empty())
      return parse_rfc3339_ms(at.str());
  const auto created = node["created_at"];
  return created.is_string() ? parse_rfc3339_ms(created.str()) : std::nullopt;
}

json weekly_report(capture::GraphStore& store, const std::string& startup_id,
                   std::optional<std::int64_t> since_days, const work_items::Clock& clock) {
  const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                               work_items::now_of(clock).time_since_epoch())
                               .count();
  const std::int64_t days = since_days ? std::clamp<std::int64_t>(*since_days, 1, 90) : 7;
  const std::int64_t cutoff = now - days * kDayMs;

  struct Selected {
    std::int64_t ms;
    std::size_t order;  // in the store's order: ties keep it
    graph_record::Value node;
  };
  const auto nodes = store.records();
  std::map<std::string, std::int64_t> by_domain, by_type;
  std::vector<Selected> changes, issues;
  std::int64_t total = 0;
  std::size_t order = 0;
  for (const graph_record::Value n : *nodes) {
    if (!n.is_object()) continue;
    const auto sid = n["startup_id"];
    if (!sid.is_string() || sid.str() != startup_id) continue;
    const auto ms = node_ms(n);
    if (!ms || *ms < cutoff) continue;
    ++total;
    const auto domain = n["domain"];
    ++by_domain[domain.is_string() && !domain.str().empty() ? std::string(domain.str())
                                                              : std::string("(no domain)")];
    const auto type = n["node_type"];
    ++by_type[std::string(type.str())];
    if (type.is_string() && type.str() == "change") changes.push_back({*ms, order, n});
    if (type.is_string() && type.str() == "issue") issues.push_back({*ms, order, n});
    ++order;
  }
  // Newest first, equal times in the store's order; only the first rows are ever shown.
  auto newest = [](std::vector<Selected>& list) {
    const auto keep = std::min(list.size(), kRows);
    std::partial_sort(list.begin(), list.begin() + static_cast<long>(keep), list.end(),
                      [](const Selected& a, const Selected& b) {
                        return a.ms != b.ms ? a.ms > b.ms : a.order < b.order;
                      });
    json rows = json::array();
    for (std::size_t i = 0; i < keep; ++i) rows.push_back(row_of(list[i].node.to_json()));
    return rows;
  };
  json shipped = newest(changes);
  json issue_rows = newest(issues);

  std::string md = fmt::format("# 주간 업무 보고 \u2014 {}\n\n", startup_id);
  if (total == 0) {
    md += "이 기간에 기록된 활동이 없습니다. "
          "(그래프에 새 노드 없음)\n";
  } else {
    md += fmt::format("최근 기간 활동 **{}건**.\n\n## 영역별\n",
                      total);
    for (const auto& [label, count] : by_domain) md += fmt::format("- {}: {}건\n", label, count);
    md += "\n## 종류별\n";
    for (const auto& [type, count] : by_type) md += fmt::format("- {}: {}건\n", type, count);
    auto section = [&](std::string_view heading, const json& rows) {
      if (rows.empty()) return;
      md += fmt::format("\n## {} ({}건)\n", heading, rows.size());
      for (const auto& r : rows)
        md += fmt::format("- {} [{}]\n", r["title"].get_ref<const std::string&>(),
                          r["node_id"].get_ref<const std::string&>());
    };
    section("처리/변경", shipped);
    section("이슈", issue_rows);
  }
  return json{{"by_domain", by_domain},
              {"by_type", by_type},
              {"issues", std::move(issue_rows)},
              {"markdown", std::move(md)},
              {"shipped", std::move(shipped)},
              {"startup_id", startup_id},
              {"total", total}};
}

}  // namespace work_report

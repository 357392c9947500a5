#include "sources/connector_company.hpp"

#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "support/paths.hpp"

namespace connector {

std::optional<std::string> default_company() {
  std::ifstream in(paths::app_dir() / "connections.json", std::ios::binary);
  if (!in) return std::nullopt;
  const std::string text(std::istreambuf_iterator<char>(in), {});
  const auto list = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!list.is_array() || list.empty() || !list.front().is_object()) return std::nullopt;
  const auto company = list.front().find("company");
  if (company == list.front().end() || !company->is_string()) return std::nullopt;
  return company->get<std::string>();
}

}  // namespace connector

// The fetchers of the online sources (GitHub, Slack, spreadsheets, Vercel, Sentry, Stripe,
// Linear): each takes a connection's id, makes its requests through the shared HTTP client
// against the service's base URL setting, and answers every item of this run or one error
// text (nothing was read). None writes or keeps anything. Every value placed into a URL path
// or query is percent-encoded.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sources/connector.hpp"
#include "support/http_client.hpp"

namespace connector {

using Items = std::expected<std::vector<SourceItem>, std::string>;

// One authenticated GET of the GitHub REST API (`url` absolute) with the query pairs, parsed.
// Errors: "github request failed: {}", "github API {}: {}" (200 characters), "github json: {}".
std::expected<nlohmann::json, std::string> github_get(const std::string& url,
                                                      const http_client::Pairs& query,
                                                      const std::string& token);

// The host (and port) of the GitHub web setting: "github.com".
std::string github_web_host();

// owner/name of a repository given as owner/name, its web address or its clone address
// (trailing slashes and ".git" dropped); may be empty.
std::string normalize_repo(std::string_view text);

// "/repos/{owner}/{name}": the part before the first slash and the rest, each percent-encoded.
std::string repo_path(std::string_view repo);

// The open pull requests waiting for the user's review, then the user's own, then (when the
// repository is not empty) its latest failed workflow runs. Error without a token: "no GitHub
// credential — add GITHUB_TOKEN to ~/.secrets/api-keys.env or run `gh auth login`".
Items fetch_github_items(const std::string& repo);

// The latest 20 messages of a Slack channel.
Items fetch_slack_items(const std::string& channel);

// The rows of one spreadsheet, all dated at the moment before they were asked for.
Items fetch_sheets_items(const std::string& id_or_url);

Items fetch_vercel_items(const std::string& id);  // failed deployments; id: team, me, personal
Items fetch_sentry_items(const std::string& id);  // unresolved issues; id: org/project
Items fetch_stripe_items(const std::string& id);  // failed or refunded charges
Items fetch_linear_items(const std::string& id);  // open issues

// A service credential: connector::secret of `name`, else the vault's value when it is not
// blank (used as stored).
std::optional<std::string> service_credential(std::string_view name);

// Puts the fetchers above into the fetcher table (github, slack, sheets, vercel, sentry,
// stripe, linear).
void install_fetchers();

}  // namespace connector

#include "platform/embedded_assets.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "platform/asset_pack.hpp"
#include "support/temp_home.hpp"

namespace assets = platform::assets;
namespace fs = std::filesystem;
using test_support::TempDir;
using test_support::write_file;

namespace embedded_assets_test {
namespace {

// A small build output: the page, a page route, a nested index, modules, a file whose name needs
// escaping, and two files whose streams get damaged below.
const std::map<std::string, std::string> kFixture = {
    {"/index.html", "<!doctype html><div id=\"root\"></div>"},
    {"/about.html", "about page"},
    {"/docs/index.html", "docs index"},
    {"/guide.html", "guide page (damaged below)"},
    {"/guide/index.html", "guide index"},
    {"/assets/app-1a2b3c4d.js", "export const x = 1;"},
    {"/assets/with space.css", "body{color:red}"},
    {"/100%.txt", "literal percent"},
    {"/broken.js", "damaged below"},
    {"/empty.txt", ""},
};

}  // namespace

TEST(EmbeddedAssets, ServesBuildOutputByTheFallbackRules) {
  TempDir tmp;
  const fs::path dist = tmp.path() / "dist";
  for (const auto& [path, content] : kFixture) write_file(dist / path.substr(1), content);
  // Only what the build wrote is packed: a link to a file outside the folder is not.
  write_file(tmp.path() / "secret.txt", "outside the build output");
  fs::create_symlink(tmp.path() / "secret.txt", dist / "link.txt");

  auto pack = assets::pack_folder(dist);
  ASSERT_TRUE(pack) << pack.error();
  std::vector<std::string> paths;
  for (const auto& e : pack->entries()) paths.emplace_back(e.path);
  std::vector<std::string> expected_paths;
  for (const auto& [path, content] : kFixture) expected_paths.push_back(path);  // std::map: sorted
  ASSERT_EQ(paths, expected_paths);

  // Damage two streams the way a bad build could: one cut short, one whose recorded size lies.
  std::vector<assets::Entry> entries(pack->entries().begin(), pack->entries().end());
  for (auto& e : entries) {
    if (e.path == "/guide.html") e.size /= 2;
    if (e.path == "/broken.js") e.raw_size += 1;
  }
  const assets::Table table{entries, pack->table().blob};

  struct Case {
    const char* target;
    const char* served;  // path of the entry served; nullptr: nothing
  };
  const Case cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/?x=1#f", "/index.html"},
      {"/index", "/index.html"},  // through the ".html" fallback
      {"/index.html", "/index.html"},
      {"/about", "/about.html"},
      {"/about/", "/about.html"},
      {"/docs/", "/docs/index.html"},
      {"/docs?tab=2", "/docs/index.html"},
      {"/assets/app-1a2b3c4d.js?v=3#top", "/assets/app-1a2b3c4d.js"},
      {"/assets/with%20space.css", "/assets/with space.css"},
      {"/%61bout", "/about.html"},
      {"/assets%2Fapp-1a2b3c4d.js", "/assets/app-1a2b3c4d.js"},
      {"/100%.txt", "/100%.txt"},  // a "%" without two hex digits stays as it is
      {"/100%25.txt", "/100%.txt"},
      {"/empty.txt", "/empty.txt"},
      {"/work/items/42", "/index.html"},  // a route inside the page
      {"/%2e%2e/%2e%2e/secret.txt", "/index.html"},
      {"/index.html%00.js", "/index.html"},
      {"/link.txt", "/index.html"},
      {"/guide", "/guide/index.html"},  // damaged "/guide.html" counts as missing
      {"/broken.js", "/index.html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto served = assets::serve(table, c.target);
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(served->entry->path, c.served);
    EXPECT_EQ(served->body, kFixture.at(c.served));
  }

  // Without a servable page there is nothing to fall back to.
  EXPECT_FALSE(assets::serve(assets::Table{}, "/"));
  std::vector<assets::Entry> only_damaged_page;
  for (auto e : pack->entries()) {
    if (e.path == "/index.html") {
      e.raw_size += 1;
      only_damaged_page.push_back(e);
    }
  }
  EXPECT_FALSE(assets::serve(assets::Table{only_damaged_page, table.blob}, "/work"));
}

TEST(EmbeddedAssets, ContentTypeByExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/assets/index-1a2b3c4d.js", "text/javascript"},
      {"/assets/worker.MJS", "text/javascript"},
      {"/assets/index-1a2b3c4d.css", "text/css"},
      {"/manifest.json", "application/json"},
      {"/assets/index-1a2b3c4d.js.map", "application/json"},
      {"/favicon.svg", "image/svg+xml"},
      {"/logo.png", "image/png"},
      {"/favicon.ico", "image/x-icon"},
      {"/assets/codicon-1a2b3c4d.ttf", "font/ttf"},
      {"/assets/inter.woff2", "font/woff2"},
      {"/assets/onig.wasm", "application/wasm"},
      {"/LICENSE", "application/octet-stream"},
      {"/assets.d/readme", "application/octet-stream"},
      {"/archive.tar.zst", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(assets::content_type(path), type) << path;
}

TEST(EmbeddedAssets, RealTableHoldsThePageAndEveryModuleItNames) {
  const assets::Table& table = assets::embedded();
  ASSERT_NE(assets::find(table, "/index.html"), nullptr);
  for (const auto& e : table.entries) {
    EXPECT_TRUE(assets::decompress(table, e)) << e.path << " does not decompress";
  }

  const auto page = assets::serve(table, "/");
  ASSERT_TRUE(page);
  ASSERT_EQ(page->entry->path, "/index.html");

  const std::regex ref(R"re((?:src|href)="(/assets/[^"?#]+)")re");
  std::set<std::string> referenced;
  for (auto it = std::sregex_iterator(page->body.begin(), page->body.end(), ref);
       it != std::sregex_iterator(); ++it) {
    referenced.insert((*it)[1].str());
  }
  bool has_module = false;
  for (const auto& path : referenced) {
    SCOPED_TRACE(path);
    const assets::Entry* entry = assets::find(table, path);
    ASSERT_NE(entry, nullptr);
    EXPECT_TRUE(assets::decompress(table, *entry));
    if (assets::content_type(path) == "text/javascript") has_module = true;
  }
  EXPECT_TRUE(has_module) << "the page names no module under /assets/";
}
}  // namespace embedded_assets_test

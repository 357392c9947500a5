// The vault over the in-memory keychain: names, the manifest file and its listing, and every
// keychain failure the Secret Service can give.
#include "sources/vault.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/keychain.hpp"
#include "support/paths.hpp"
#include "support/temp_home.hpp"

namespace vault_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::read_file;
using test_support::write_file;

class VaultTest : public ::testing::Test {
 protected:
  void SetUp() override { keychain::install(kc); }
  void TearDown() override { keychain::install(nullptr); }
  fs::path manifest() const { return paths::app_dir() / "vault-manifest.json"; }

  test_support::TempHome home;
  std::shared_ptr<keychain::MemoryKeychain> kc = std::make_shared<keychain::MemoryKeychain>();
};

TEST(VaultNames, AreCheckedInOrder) {
  const std::string n256(256, 'a');
  struct Case {
    std::string name;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"", "key name must not be empty"},
      {n256, nullptr},
      {n256 + "a", "key name too long (max 256)"},
      {n256 + "/", "key name too long (max 256)"},  // length before characters
      {"GOOGLE_SHEETS_REFRESH_TOKEN", nullptr},
      {"x", nullptr},
      {"my.key-2_b", nullptr},
      {"a/b", "key name may only contain [A-Za-z0-9_.-]"},
      {"a b", "key name may only contain [A-Za-z0-9_.-]"},
      {"a:b", "key name may only contain [A-Za-z0-9_.-]"},
      {"caf\xc3\xa9", "key name may only contain [A-Za-z0-9_.-]"},
  };
  for (const auto& c : cases) {
    auto r = vault::validate_name(c.name);
    if (!c.error) EXPECT_TRUE(r) << c.name;
    else EXPECT_EQ(r.error(), c.error) << c.name;
  }
}

TEST(VaultTimes, UseNumericOffsetAndTheFewestFractionDigits) {
  using namespace std::chrono;
  const sys_seconds base{seconds(1740820500)};  // 2025-03-01T09:15:00Z
  struct Case {
    nanoseconds extra;
    const char* text;
  } cases[] = {
      {0ns, "2025-03-01T09:15:00+00:00"},
      {120ms, "2025-03-01T09:15:00.120+00:00"},
      {1us, "2025-03-01T09:15:00.000001+00:00"},
      {123456789ns, "2025-03-01T09:15:00.123456789+00:00"},
      {500000010ns, "2025-03-01T09:15:00.500000010+00:00"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(vault::manifest_time(system_clock::time_point(base) +
                                   duration_cast<system_clock::duration>(c.extra)),
              c.text);
}

TEST_F(VaultTest, SetReplaceListAndDelete) {
  EXPECT_EQ(vault::vault_manifest(), json::array());
  EXPECT_EQ(vault::vault_set("", "").error(), "key name must not be empty");
  EXPECT_EQ(vault::vault_set("A", "").error(), "secret value must not be empty");
  EXPECT_FALSE(fs::exists(manifest())) << "refused calls write nothing";

  ASSERT_TRUE(vault::vault_set("A", "first"));
  EXPECT_EQ(kc->get(vault::kService, "A").value(), "first");
  const auto first = vault::load_manifest().at("A").updated_at;
  const std::string text = read_file(manifest());
  EXPECT_EQ(text, "{\n  \"keys\": {\n    \"A\": {\n      \"updated_at\": \"" + first +
                      "\"\n    }\n  }\n}");
  EXPECT_TRUE(first.ends_with("+00:00"));

  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(vault::vault_set("A", "   "));  // blanks are a value
  ASSERT_TRUE(vault::vault_set("B.token", "b"));
  EXPECT_EQ(vault::get_value("A"), "   ");
  EXPECT_GT(vault::load_manifest().at("A").updated_at, first);
  EXPECT_EQ(kc->size(), 2u);

  const auto listing = vault::vault_manifest();
  ASSERT_EQ(listing.size(), 2u);
  EXPECT_EQ(listing[0]["name"], "A");
  EXPECT_EQ(listing[0]["has_value"], true);
  EXPECT_EQ(listing[1]["name"], "B.token");

  // Lost behind the vault's back: still listed, without a value. Unlisted items stay unlisted.
  ASSERT_TRUE(kc->remove(vault::kService, "A", std::chrono::seconds(1)));
  ASSERT_TRUE(kc->set(vault::kService, "UNLISTED", "x", std::chrono::seconds(1)));
  EXPECT_EQ(vault::vault_manifest()[0], (json{{"has_value", false},
                                              {"name", "A"},
                                              {"updated_at", vault::load_manifest().at("A").updated_at}}));
  EXPECT_EQ(vault::vault_manifest().size(), 2u);

  ASSERT_TRUE(vault::vault_delete("A"));  // no item: still fine, entry dropped
  ASSERT_TRUE(vault::vault_delete("NEVER_SET"));
  ASSERT_TRUE(vault::vault_delete("B.token"));
  EXPECT_EQ(read_file(manifest()), "{\n  \"keys\": {}\n}");
  EXPECT_EQ(vault::get_value("B.token"), std::nullopt);
  EXPECT_EQ(vault::get_value(""), std::nullopt);
}

TEST_F(VaultTest, KeychainFailuresLeaveTheManifestAlone) {
  ASSERT_TRUE(vault::vault_set("A", "v"));
  const std::string before = read_file(manifest());
  kc->fail_with("no Secret Service: the default collection is locked");
  EXPECT_EQ(vault::vault_set("A", "w").error(),
            "keychain write failed: no Secret Service: the default collection is locked");
  EXPECT_EQ(vault::vault_delete("A").error(),
            "keychain delete failed: no Secret Service: the default collection is locked");
  EXPECT_EQ(read_file(manifest()), before);
  EXPECT_EQ(vault::get_value("A"), std::nullopt);
  EXPECT_EQ(vault::vault_manifest()[0]["has_value"], false);
  kc->fail_with(std::nullopt);

  // Nothing installed: the Part's errors, never a file holding the value.
  keychain::install(nullptr);
  EXPECT_EQ(vault::vault_set("C", "secret-c").error(),
            "keychain write failed: no Secret Service: not installed");
  EXPECT_EQ(read_file(manifest()), before);
}

TEST_F(VaultTest, MalformedManifestReadsEmptyAndIsSetAsideOnWrite) {
  const char* bad[] = {
      "not json",
      R"({"keys": {"A": {"updated_at": "t"}}} trailing)",
      R"({"other": 1})",
      R"({"keys": {"A": {}}})",
      R"({"keys": {"A": {"updated_at": 5}}})",
      R"({"keys": {}, "keys": {}})",
  };
  for (const char* text : bad) {
    write_file(manifest(), text);
    EXPECT_TRUE(vault::load_manifest().empty()) << text;
    EXPECT_EQ(vault::vault_manifest(), json::array()) << text;
  }
  // Keys beyond "keys" and "updated_at" are ignored.
  write_file(manifest(), R"({"keys": {"A": {"updated_at": "t", "x": 1}}, "v": 2})");
  EXPECT_EQ(vault::load_manifest().at("A").updated_at, "t");

  write_file(manifest(), "{\"keys\": {\"HAND\": {}}}");
  ASSERT_TRUE(vault::vault_set("NEW", "n"));
  std::vector<fs::path> aside;
  for (const auto& e : fs::directory_iterator(manifest().parent_path()))
    if (e.path().filename().string().starts_with("vault-manifest.json.unreadable-"))
      aside.push_back(e.path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_file(aside[0]), "{\"keys\": {\"HAND\": {}}}");
  EXPECT_EQ(vault::load_manifest().size(), 1u);
}

// A wedged daemon: every call waits out its bound.
class SilentKeychain final : public keychain::Keychain {
 public:
  std::expected<void, keychain::Failure> set(std::string_view, std::string_view, std::string_view,
                                             std::chrono::milliseconds) override {
    return std::unexpected(silence());
  }
  std::expected<std::string, keychain::Failure> lookup(std::string_view,
                                                       std::optional<std::string_view>,
                                                       std::chrono::milliseconds) override {
    return std::unexpected(silence());
  }
  std::expected<void, keychain::Failure> remove(std::string_view, std::string_view,
                                                std::chrono::milliseconds) override {
    return std::unexpected(silence());
  }
  std::atomic<int> calls{0};

 private:
  keychain::Failure silence() {
    ++calls;
    return {false, "Secret Service did not answer within 5000 ms", true};
  }
};

TEST_F(VaultTest, ASilentServiceIsAskedOncePerListing) {
  write_file(manifest(), R"({"keys": {"A": {"updated_at": "t"}, "B": {"updated_at": "t"}, "C": {"updated_at": "t"}}})");
  auto silent = std::make_shared<SilentKeychain>();
  keychain::install(silent);
  const json listing = vault::vault_manifest();
  ASSERT_EQ(listing.size(), 3u);
  for (const auto& e : listing) EXPECT_EQ(e["has_value"], false);
  EXPECT_EQ(silent->calls, 1);
  EXPECT_EQ(vault::vault_set("A", "v").error(),
            "keychain write failed: Secret Service did not answer within 5000 ms");
}

TEST_F(VaultTest, ConcurrentSetsKeepEveryName) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([i] { ASSERT_TRUE(vault::vault_set("K" + std::to_string(i), "v")); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(vault::load_manifest().size(), 8u);
}

}  // namespace
}  // namespace vault_test

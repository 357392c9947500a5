#include "platform/updater.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <thread>

#include "support/env_support.hpp"
#include "support/temp_home.hpp"

namespace {

using nlohmann::json;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// A minisign key pair made for the test, and signatures made with Debian's minisign.
class SigningKey {
 public:
  SigningKey() {
    auto r = env_support::run(env_support::child_spec(
        {"minisign", "-G", "-W", "-p", pub().string(), "-s", sec().string()}));
    if (!r || r->exit_code != 0) std::abort();
  }
  std::filesystem::path pub() const { return dir_.path() / "key.pub"; }
  std::filesystem::path sec() const { return dir_.path() / "key.sec"; }
  // What the configuration holds: the base64 of the public-key file.
  std::string pubkey() const { return base64(read_file(pub())); }

  // The base64 of the .minisig of `data`, as an update manifest carries it; `legacy` signs the
  // bytes themselves ("Ed") instead of their hash ("ED").
  std::string sign(const std::string& data, bool legacy = false) const {
    const auto file = dir_.path() / "package";
    write_file(file, data);
    std::vector<std::string> argv = {"minisign", "-S", "-s", sec().string(), "-m", file.string(),
                                     "-t", "plorin test release"};
    if (legacy) argv.push_back("-l");
    auto r = env_support::run(env_support::child_spec(argv));
    EXPECT_TRUE(r && r->exit_code == 0) << (r ? r->err : r.error());
    return base64(read_file(dir_.path() / "package.minisig"));
  }

 private:
  TempDir dir_;
};

// The update server: a manifest and a package on 127.0.0.1.
class UpdateServer {
 public:
  UpdateServer() {
    server_.Get("/latest.json", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      res.status = status_;
      if (status_ != 204) res.set_content(manifest_, "application/json");
    });
    server_.Get("/plorin", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      res.set_content(package_, "application/octet-stream");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~UpdateServer() {
    server_.stop();
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void serve(int status, std::string manifest, std::string package = {}) {
    std::lock_guard lock(mutex_);
    status_ = status;
    manifest_ = std::move(manifest);
    package_ = std::move(package);
  }
  // A manifest offering `version` with the package at /plorin.
  std::string manifest(const std::string& version, const std::string& signature,
                       const std::string& target = "linux-x86_64") const {
    return json{{"version", version},
                {"notes", "Faster panes"},
                {"pub_date", "2026-01-01T00:00:00Z"},
                {"platforms", {{target, {{"url", base() + "/plorin"}, {"signature", signature}}}}}}
        .dump();
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  int status_ = 200;
  std::string manifest_, package_;
};

class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(program(), kOld);
    ::chmod(program().c_str(), 0755);
  }
  std::filesystem::path program() const { return dir_.path() / "plorin"; }
  updater::Settings settings(std::vector<std::string> endpoints = {}) const {
    updater::Settings s;
    s.endpoints = endpoints.empty() ? std::vector{server_.base() + "/latest.json"} : endpoints;
    s.pubkey = key_.pubkey();
    s.current = *updater::parse_version("0.2.63");
    s.executable = program();
    s.allow_loopback_http = true;
    s.connect_timeout = std::chrono::milliseconds(2000);
    s.manifest_timeout = std::chrono::milliseconds(1500);
    s.download_timeout = std::chrono::milliseconds(5000);
    return s;
  }
  // The program file is exactly what it was, and no temp file is left beside it.
  void expect_untouched() const {
    EXPECT_EQ(read_file(program()), kOld);
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_.path()))
      ++entries;
    EXPECT_EQ(entries, 1u);
  }

  static constexpr const char* kOld = "#!/bin/sh\necho old\n";
  static constexpr const char* kNew = "#!/bin/sh\necho new\n";
  TempDir dir_;
  SigningKey key_;
  UpdateServer server_;
};

TEST(Versions, CompareBySemanticVersionPrecedence) {
  struct Case {
    const char *a, *b;
    int order;
  };
  for (const auto& c : std::vector<Case>{{"0.2.63", "0.2.63", 0},
                                         {"0.2.64", "0.2.63", 1},
                                         {"0.10.0", "0.9.9", 1},
                                         {"1.0.0", "0.99.99", 1},
                                         {"v0.3.0", "0.2.63", 1},
                                         {"1.0.0-rc.1", "1.0.0", -1},
                                         {"1.0.0-rc.2", "1.0.0-rc.10", -1},
                                         {"1.0.0-alpha", "1.0.0-1", 1},
                                         {"1.0.0-rc.1", "1.0.0-rc.1.1", -1},
                                         {"1.0.0+build.5", "1.0.0", 0}}) {
    auto a = updater::parse_version(c.a), b = updater::parse_version(c.b);
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    EXPECT_EQ(updater::compare(*a, *b), c.order) << c.a << " vs " << c.b;
    EXPECT_EQ(updater::compare(*b, *a), -c.order) << c.b << " vs " << c.a;
  }
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3-01"})
    EXPECT_FALSE(updater::parse_version(bad)) << bad;
}

TEST(Minisign, VerifiesBothFormsAndRefusesTampering) {
  SigningKey key, other;
  auto pk = updater::parse_public_key(key.pubkey());
  ASSERT_TRUE(pk) << pk.error();
  // The file's own text and the bare key line are accepted too.
  EXPECT_TRUE(updater::parse_public_key(read_file(key.pub())));
  const std::string data = "package bytes";
  for (bool legacy : {false, true}) {
    const auto sig = key.sign(data, legacy);
    EXPECT_TRUE(updater::verify_minisign(data, sig, *pk)) << "legacy=" << legacy;
    auto tampered = updater::verify_minisign(data + "!", sig, *pk);
    ASSERT_FALSE(tampered);
    EXPECT_EQ(tampered.error(), "the package signature does not verify");
  }
  auto foreign = updater::verify_minisign(data, other.sign(data), *pk);
  ASSERT_FALSE(foreign);
  EXPECT_NE(foreign.error().find("signed with another key"), std::string::npos) << foreign.error();
  EXPECT_FALSE(updater::verify_minisign(data, "bm90IGEgc2lnbmF0dXJl", *pk));  // "not a signature"
  EXPECT_FALSE(updater::parse_public_key("not base64 !"));
}

TEST(Minisign, RefusesAForgedTrustedComment) {
  SigningKey key;
  auto pk = updater::parse_public_key(key.pubkey());
  ASSERT_TRUE(pk);
  std::string file;
  {
    std::string out(4096, '\0');
    std::size_t len = 0;
    const auto b64 = key.sign("data");
    sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), b64.data(),
                      b64.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL);
    file = out.substr(0, len);
  }
  const auto at = file.find("plorin test release");
  ASSERT_NE(at, std::string::npos);
  file.replace(at, 6, "evil!!");
  auto r = updater::verify_minisign("data", file, *pk);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the trusted comment signature does not verify");
}

TEST_F(UpdaterTest, InstallsASignedNewerPackageInPlace) {
  for (bool legacy : {false, true}) {
    write_file(program(), kOld);
    server_.serve(200, server_.manifest("0.3.0", key_.sign(kNew, legacy)), kNew);
    updater::Updater u(settings());
    auto found = u.check();
    ASSERT_TRUE(found) << found.error();
    ASSERT_TRUE(*found);
    EXPECT_EQ((*found)->version, "0.3.0");
    EXPECT_EQ((*found)->current_version, "0.2.63");
    EXPECT_EQ((*found)->body, "Faster panes");
    EXPECT_EQ((*found)->date, "2026-01-01T00:00:00Z");
    auto done = u.download_and_install(**found);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(read_file(program()), kNew);
    struct stat st {};
    ASSERT_EQ(::stat(program().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
  }
}

TEST_F(UpdaterTest, OffersNothingForNoContentOrAVersionNotNewer) {
  for (const auto& [status, version] : std::vector<std::pair<int, std::string>>{
           {204, ""}, {200, "0.2.63"}, {200, "0.2.62"}, {200, "0.3.0-rc.1"}}) {
    // A pre-release of a later version is newer; everything else here is not.
    server_.serve(status, status == 204 ? "" : server_.manifest(version, key_.sign(kNew)), kNew);
    auto found = updater::Updater(settings()).check();
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->has_value(), version == "0.3.0-rc.1") << status << " " << version;
  }
}

TEST_F(UpdaterTest, RefusesBadAnswersAndLeavesTheProgramAlone) {
  SigningKey other;
  struct Case {
    const char* name;
    int status;
    std::string manifest;
    std::string package;
    const char* error;  // part of the message
  };
  const std::string good_sig = key_.sign(kNew);
  const std::vector<Case> cases = {
      {"server error", 500, "{}", "", "answered HTTP 500"},
      {"not JSON", 200, "<html>oops</html>", "", "is not JSON"},
      {"not an object", 200, "[1,2]", "", "is not a JSON object"},
      {"no version", 200, R"({"platforms": {}})", "", "has no valid version"},
      {"no entry for this platform", 200, server_.manifest("0.3.0", good_sig, "darwin-aarch64"),
       kNew, "has no entry for linux-x86_64"},
      {"tampered package", 200, server_.manifest("0.3.0", good_sig), "#!/bin/sh\necho evil\n",
       "update 0.3.0 refused: the package signature does not verify"},
      {"signed with another key", 200, server_.manifest("0.3.0", other.sign(kNew)), kNew,
       "signed with another key"},
      {"signature not minisign", 200, server_.manifest("0.3.0", base64("garbage")), kNew,
       "not a minisign signature"},
  };
  for (const auto& c : cases) {
    server_.serve(c.status, c.manifest, c.package);
    updater::Updater u(settings());
    std::string error;
    auto found = u.check();
    if (!found) {
      error = found.error();
    } else {
      ASSERT_TRUE(*found) << c.name;
      auto done = u.download_and_install(**found);
      ASSERT_FALSE(done) << c.name;
      error = done.error();
    }
    EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
    expect_untouched();
  }
}

TEST_F(UpdaterTest, FailsOnASilentOrMissingServerInsteadOfReportingNoUpdate) {
  // Accepts connections (the kernel completes them) but never answers.
  const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(silent, 8), 0);
  socklen_t len = sizeof addr;
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string silent_url =
      "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/latest.json";

  for (const auto& endpoints : std::vector<std::vector<std::string>>{
           {silent_url}, {"http://127.0.0.1:9/latest.json"}}) {
    auto found = updater::Updater(settings(endpoints)).check();
    ASSERT_FALSE(found);
    EXPECT_NE(found.error().find("could not fetch the update manifest"), std::string::npos)
        << found.error();
  }
  ::close(silent);
  auto s = settings();
  s.endpoints.clear();
  EXPECT_EQ(updater::Updater(s).check().error(), "no update endpoint is configured");
  expect_untouched();
}

TEST_F(UpdaterTest, FetchesOnlyHttpsUnlessLoopbackHttpIsAllowed) {
  server_.serve(200, server_.manifest("0.3.0", key_.sign(kNew)), kNew);
  auto s = settings();
  s.allow_loopback_http = false;
  auto found = updater::Updater(s).check();
  ASSERT_FALSE(found);
  EXPECT_NE(found.error().find("only https is allowed"), std::string::npos) << found.error();
  s.allow_loopback_http = true;
  s.endpoints = {"http://localhost.example/latest.json"};
  EXPECT_NE(updater::Updater(s).check().error().find("only https is allowed"), std::string::npos);
}

TEST_F(UpdaterTest, AFailedInstallLeavesNoTempFileAndTheTargetWhole) {
  // The rename cannot replace a folder: the step after the temp file is written fails.
  const auto target = dir_.path() / "in-the-way";
  std::filesystem::create_directory(target);
  write_file(target / "keep", "kept");
  auto s = settings();
  s.executable = target;
  auto done = updater::Updater(s).install(kNew);
  ASSERT_FALSE(done);
  EXPECT_NE(done.error().find("cannot install the update: rename"), std::string::npos)
      << done.error();
  EXPECT_EQ(read_file(target / "keep"), "kept");
  std::filesystem::remove_all(target);
  expect_untouched();

  s.executable = dir_.path() / "no-such-folder" / "plorin";
  done = updater::Updater(s).install(kNew);
  ASSERT_FALSE(done);
  EXPECT_NE(done.error().find("cannot write the update next to"), std::string::npos);
}

}  // namespace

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

namespace updater_test {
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

// A real Debian package, built by dpkg-deb from a control file and one payload file.
std::string debian_package(const std::string& version) {
  TempDir dir;
  const auto root = dir.path() / "root";
  std::filesystem::create_directories(root / "DEBIAN");
  std::filesystem::create_directories(root / "usr" / "share" / "plorin-test");
  write_file(root / "DEBIAN" / "control",
             "Package: plorin-test\nVersion: " + version +
                 "\nArchitecture: all\nMaintainer: Test <t@example.invalid>\n"
                 "Description: test package\n");
  write_file(root / "usr" / "share" / "plorin-test" / "VERSION", version + "\n");
  const auto out = dir.path() / "out.deb";
  auto r = env_support::run(env_support::child_spec(
      {"dpkg-deb", "--root-owner-group", "--build", root.string(), out.string()}));
  if (!r || !r->success()) std::abort();
  return read_file(out);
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
    write_file(installer(), "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args\"\nexit \"${EXIT:-0}\"\n");
  }
  std::filesystem::path program() const { return dir_.path() / "plorin"; }
  std::filesystem::path updates() const { return kept_.path() / "updates"; }
  std::filesystem::path kept_package() const { return updates() / "plorin_0.3.0_amd64.deb"; }
  // Stands in for pkexec + apt-get: records its arguments, exits with $EXIT.
  std::filesystem::path installer() const { return tools_.path() / "install"; }
  std::string installer_args() const {
    std::error_code ec;
    if (!std::filesystem::exists(installer().string() + ".args", ec)) return "(not run)";
    return read_file(installer().string() + ".args");
  }
  updater::Settings settings(std::vector<std::string> endpoints = {}) const {
    updater::Settings s;
    s.endpoints = endpoints.empty() ? std::vector{server_.base() + "/latest.json"} : endpoints;
    s.pubkey = key_.pubkey();
    s.current = *updater::parse_version("0.2.63");
    s.executable = program();
    s.packaged_executable = dir_.path() / "elsewhere" / "plorin";
    s.download_dir = updates();
    s.install_command = {"/bin/sh", installer().string(), "install"};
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
  const std::string kNew = debian_package("0.3.0");
  TempDir dir_, kept_, tools_;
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

TEST_F(UpdaterTest, KeepsAVerifiedPackageAndSaysWhatToRunWhenThisIsNotThePackagedProgram) {
  for (bool legacy : {false, true}) {
    std::filesystem::remove_all(updates());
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
    EXPECT_FALSE(done->installed);
    EXPECT_EQ(done->package, kept_package());
    EXPECT_EQ(done->command, "sudo apt install " + kept_package().string());
    EXPECT_NE(done->reason.find("not from"), std::string::npos) << done->reason;
    EXPECT_EQ(read_file(kept_package()), kNew);
    EXPECT_EQ(installer_args(), "(not run)");  // nothing privileged for another copy
    expect_untouched();
    struct stat st {};
    ASSERT_EQ(::stat(updates().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);  // nobody else can swap the file before it installs
    ASSERT_EQ(::stat(kept_package().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
  }
}

TEST_F(UpdaterTest, ThePackagedProgramIsInstalledByThePackageManagerOrToldTheCommand) {
  server_.serve(200, server_.manifest("0.3.0", key_.sign(kNew)), kNew);
  struct Case {
    const char* name;
    std::vector<std::string> command;  // empty: the stand-in installer
    const char* exit;
    bool installed;
    const char* reason;
  };
  for (const auto& c : std::vector<Case>{
           {"the password is given", {}, "0", true, ""},
           {"the prompt is dismissed", {}, "126", false, "exited with status 126"},
           {"no pkexec", {"/nonexistent/pkexec", "apt-get"}, "0", false, "could not be started"},
       }) {
    std::filesystem::remove(installer().string() + ".args");
    auto s = settings();
    s.packaged_executable = program();
    if (!c.command.empty()) s.install_command = c.command;
    test_support::ScopedEnv exit_status("EXIT", c.exit);
    updater::Updater u(s);
    auto found = u.check();
    ASSERT_TRUE(found && *found) << c.name;
    auto done = u.download_and_install(**found);
    ASSERT_TRUE(done) << c.name << ": " << done.error();
    EXPECT_EQ(done->installed, c.installed) << c.name;
    EXPECT_NE(done->reason.find(c.reason), std::string::npos) << c.name << ": " << done->reason;
    EXPECT_EQ(done->command, "sudo apt install " + kept_package().string()) << c.name;
    EXPECT_EQ(read_file(kept_package()), kNew) << c.name;
    if (c.command.empty())  // the verified file, by its absolute path, is what is installed
      EXPECT_EQ(installer_args(), "install\n" + kept_package().string() + "\n") << c.name;
    expect_untouched();  // only the package manager changes the program, never this process
  }
}

TEST(UpdaterText, ACommandQuotesAPathOnlyWhenTheShellNeedsIt) {
  for (const auto& [path, word] : std::vector<std::pair<std::string, std::string>>{
           {"/home/me/.local/share/VeskelAI/updates/plorin_0.3.0_amd64.deb",
            "/home/me/.local/share/VeskelAI/updates/plorin_0.3.0_amd64.deb"},
           {"/home/my name/u.deb", "'/home/my name/u.deb'"},
           {"/home/o'brien/$(x).deb", "'/home/o'\\''brien/$(x).deb'"},
           {"", "''"}})
    EXPECT_EQ(updater::shell_word(path), word) << path;
  const std::string deb = debian_package("1.0.0");
  EXPECT_TRUE(updater::is_debian_package(deb));
  for (const std::string& other : {std::string("#!/bin/sh\necho new\n"), std::string("!<arch>\n"),
                                   deb.substr(0, 40), std::string("\x7f" "ELF") + deb})
    EXPECT_FALSE(updater::is_debian_package(other));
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
      {"tampered package", 200, server_.manifest("0.3.0", good_sig), kNew + "x",
       "update 0.3.0 refused: the package signature does not verify"},
      {"signed but not a Debian package", 200, server_.manifest("0.3.0", key_.sign(kOld)), kOld,
       "is not a Debian package"},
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
    EXPECT_FALSE(std::filesystem::exists(kept_package())) << c.name;
    EXPECT_EQ(installer_args(), "(not run)") << c.name;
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

TEST_F(UpdaterTest, AFailedKeepLeavesNoTempFileAndRunsNothing) {
  updater::Update update;
  update.version = "0.3.0";
  // The rename cannot replace a folder: the step after the temp file is written fails.
  std::filesystem::create_directories(kept_package());
  write_file(kept_package() / "keep", "kept");
  auto s = settings();
  s.packaged_executable = program();
  auto done = updater::Updater(s).install(update, kNew);
  ASSERT_FALSE(done);
  EXPECT_NE(done.error().find("cannot keep the update: rename"), std::string::npos)
      << done.error();
  EXPECT_EQ(read_file(kept_package() / "keep"), "kept");
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(updates())) ++entries;
  EXPECT_EQ(entries, 1u);  // no temp file beside it
  EXPECT_EQ(installer_args(), "(not run)");

  // A folder that cannot be made (its parent is a file).
  write_file(kept_.path() / "a-file", "x");
  s.download_dir = kept_.path() / "a-file" / "updates";
  done = updater::Updater(s).install(update, kNew);
  ASSERT_FALSE(done);
  EXPECT_NE(done.error().find("cannot create"), std::string::npos) << done.error();
  EXPECT_EQ(installer_args(), "(not run)");
  expect_untouched();
}

}  // namespace
}  // namespace updater_test

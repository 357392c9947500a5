// The keychain interface, its in-memory backend, and the Secret Service module when there is no
// Secret Service to reach: the calls fail (never a fallback) and never wait past their bound.
#include "platform/keychain.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>

#include "support/temp_home.hpp"

namespace keychain_test {
namespace {

using namespace std::chrono_literals;
using test_support::ScopedEnv;

TEST(MemoryKeychain, StoresReplacesFindsByServiceAndDeletes) {
  keychain::MemoryKeychain kc;
  ASSERT_TRUE(kc.set("svc", "a", "one", 1s));
  ASSERT_TRUE(kc.set("svc", "a", "two", 1s));
  ASSERT_TRUE(kc.set("other", "b", "three", 1s));
  EXPECT_EQ(kc.size(), 2u);
  EXPECT_EQ(kc.get("svc", "a").value(), "two");
  EXPECT_EQ(kc.lookup("other", std::nullopt, 1s).value(), "three") << "any account";
  EXPECT_TRUE(kc.get("svc", "b").error().missing);
  ASSERT_TRUE(kc.remove("svc", "a", 1s));
  EXPECT_TRUE(kc.remove("svc", "a", 1s).error().missing);

  kc.fail_with("Secret Service: collection is locked");
  for (const auto& failure : {kc.set("svc", "a", "x", 1s).error(), kc.get("other", "b").error(),
                              kc.remove("other", "b", 1s).error()}) {
    EXPECT_FALSE(failure.missing);
    EXPECT_EQ(failure.message, "Secret Service: collection is locked");
  }
}

TEST(Keychain, InstalledOneIsCurrentAndNoneMeansNoSecretService) {
  keychain::install(nullptr);
  auto none = keychain::current()->get("svc", "a");
  ASSERT_FALSE(none);
  EXPECT_FALSE(none.error().missing);
  EXPECT_EQ(none.error().message, "no Secret Service: not installed");

  auto mem = std::make_shared<keychain::MemoryKeychain>();
  keychain::install(mem);
  ASSERT_TRUE(keychain::current()->set("svc", "a", "v", 1s));
  EXPECT_EQ(mem->get("svc", "a").value(), "v");
  keychain::install(nullptr);
}

TEST(SecretServiceModule, ModuleThatCannotLoadIsNoSecretService) {
  test_support::TempDir dir;
  test_support::write_file(dir.path() / "libnot-a-module.so", "not an ELF file");
  for (const auto& file : {dir.path() / "missing.so", dir.path() / "libnot-a-module.so"}) {
    ScopedEnv module("PLORIN_KEYCHAIN_MODULE", file.string());
    EXPECT_EQ(keychain::module_candidates(), std::vector<std::filesystem::path>{file});
    auto kc = keychain::secret_service();
    auto got = kc->get("svc", "a");
    ASSERT_FALSE(got);
    EXPECT_FALSE(got.error().missing);
    const std::string why = file.filename() == "missing.so"
                                ? "no Secret Service: libplorin-keychain.so not found (looked in " +
                                      file.string() + ")"
                                : "no Secret Service: cannot load " + file.string();
    EXPECT_TRUE(got.error().message.starts_with(why)) << got.error().message;
    EXPECT_FALSE(kc->set("svc", "a", "v", 1s));
  }
}

TEST(SecretServiceModule, NoSessionBusFailsAtOnce) {
  test_support::TempDir dir;
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir.path() / "no-bus").string());
  ScopedEnv display("DISPLAY", std::nullopt);
  auto kc = keychain::secret_service();
  const auto start = std::chrono::steady_clock::now();
  auto got = kc->get("VeskelAI.Vault", "A", 3s);
  ASSERT_FALSE(got);
  EXPECT_FALSE(got.error().missing) << "an unreachable service is not an absent item";
  EXPECT_TRUE(got.error().message.starts_with("Secret Service: ")) << got.error().message;
  EXPECT_FALSE(kc->set("VeskelAI.Vault", "A", "value", 3s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

// A bus that accepts the connection and then never says a word, as a wedged daemon would.
TEST(SecretServiceModule, SilentBusIsBoundedByTheWait) {
  test_support::TempDir dir;
  const auto socket_path = dir.path() / "silent-bus";
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + socket_path.string());

  auto kc = keychain::secret_service();
  const auto start = std::chrono::steady_clock::now();
  auto got = kc->get("VeskelAI.Vault", "A", 400ms);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "Secret Service did not answer within 400 ms");
  EXPECT_LT(took, 2s);
  ::close(fd);
}

}  // namespace
}  // namespace keychain_test

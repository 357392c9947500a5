// Real mail servers for the mail tests, each started on a free loopback port in a temp
// folder of its own: dovecot (IMAP over implicit TLS, Maildir, one passwd-file user) and a
// small aiosmtpd server (SMTP over implicit TLS) that records logins and messages. Plus the
// self-signed certificates they present and a listener that accepts and never answers.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/env_support.hpp"
#include "support/net.hpp"
#include "support/temp_home.hpp"

namespace test_support::mail {

namespace fs = std::filesystem;

// A self-signed certificate for "localhost" and 127.0.0.1 (EC P-256) and its key.
struct Certificate {
  fs::path cert;
  fs::path key;
};

inline Certificate make_certificate(const fs::path& dir, const std::string& name) {
  fs::create_directories(dir);
  Certificate c{dir / (name + ".pem"), dir / (name + ".key")};
  env_support::RunOptions options;
  options.timeout = std::chrono::seconds(30);
  auto r = env_support::run(
      env_support::child_spec({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                               "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", c.key.string(),
                               "-out", c.cert.string(), "-days", "2", "-subj", "/CN=localhost",
                               "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"}),
      options);
  if (!r || !r->success()) throw std::runtime_error("openssl req failed: " + (r ? r->err : r.error()));
  return c;
}

inline bool port_accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// A long-running child through the shared runner, ended (TERM to its group) on destruction.
class Child {
 public:
  explicit Child(std::vector<std::string> argv) {
    thread_ = std::jthread([argv = std::move(argv), this](std::stop_token stop) {
      env_support::RunOptions options;
      options.stop = stop;
      options.output_cap = 1 << 20;
      result_ = env_support::run(env_support::child_spec(argv), options);
    });
  }
  ~Child() {
    thread_.request_stop();
    thread_.join();
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

 private:
  std::optional<std::expected<env_support::RunResult, std::string>> result_;
  std::jthread thread_;
};

// Up to a minute: the peers are interpreters and daemons started on a loaded machine.
inline void wait_for_port(std::uint16_t port, const char* what) {
  for (int i = 0; i < 2400; ++i) {
    if (port_accepts(port)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  throw std::runtime_error(std::string(what) + " did not start listening");
}

// dovecot with one user and an empty INBOX.
class Dovecot {
 public:
  Dovecot(std::string user, std::string password)
      : user_(std::move(user)), password_(std::move(password)) {
    // A folder of its own that the mail user can walk: as root, mail is served as "nobody".
    std::string tmpl = (fs::temp_directory_path() / "plorin-dovecot-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    root_ = tmpl;
    fs::permissions(root_, fs::perms(0755));
    cert_ = make_certificate(root_ / "tls", "server");
    for (const char* d : {"Maildir/new", "Maildir/cur", "Maildir/tmp", "run", "state"})
      fs::create_directories(root_ / d);
    const bool root = ::geteuid() == 0;
    uid_ = root ? 65534 : ::geteuid();
    gid_ = root ? 65534 : ::getegid();
    if (root) chown_tree(root_ / "Maildir");
    write_file(root_ / "passwd", user_ + ":{PLAIN}" + password_ + "\n");
    port_ = unused_loopback_port();
    std::string users;
    if (!root) {
      const passwd* pw = ::getpwuid(::geteuid());
      const std::string me = pw ? pw->pw_name : std::to_string(::geteuid());
      users = "default_internal_user = " + me + "\ndefault_login_user = " + me + "\n";
    }
    const std::string r = root_.string();
    write_file(root_ / "dovecot.conf",
               "base_dir = " + r + "/run\n"
               "state_dir = " + r + "/state\n"
               "log_path = " + r + "/dovecot.log\n"
               "info_log_path = " + r + "/dovecot.log\n"
               "protocols = imap\n"
               "listen = 127.0.0.1\n"
               "ssl = required\n"
               "ssl_cert = <" + cert_.cert.string() + "\n"
               "ssl_key = <" + cert_.key.string() + "\n"
               "auth_mechanisms = plain login\n"
               "first_valid_uid = 1\n"
               "mail_location = maildir:" + r + "/Maildir\n" + users +
               "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN username_format=%u " + r +
               "/passwd\n}\n"
               "userdb {\n  driver = static\n  args = uid=" + std::to_string(uid_) +
               " gid=" + std::to_string(gid_) + " home=" + r + "/Maildir\n}\n"
               "service imap-login {\n  chroot =\n  inet_listener imap {\n    port = 0\n  }\n"
               "  inet_listener imaps {\n    port = " + std::to_string(port_) +
               "\n    ssl = yes\n  }\n}\n"
               "service anvil {\n  chroot =\n}\n");
    child_.emplace(std::vector<std::string>{"/usr/sbin/dovecot", "-F", "-c", (root_ / "dovecot.conf").string()});
    wait_for_port(port_, "dovecot");
  }
  ~Dovecot() {
    child_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  Dovecot(const Dovecot&) = delete;
  Dovecot& operator=(const Dovecot&) = delete;

  // Drops one message into new/; `n` orders it (dovecot numbers new mail by the time stamp
  // that starts the file name).
  void add(int n, const std::string& bytes) {
    const fs::path p = root_ / "Maildir" / "new" / (std::to_string(1700000000 + n) + ".M" +
                                                    std::to_string(n) + "P1.plorin-test");
    write_file(p, bytes);
    if (::geteuid() == 0) (void)::chown(p.c_str(), uid_, gid_);
  }

  // Drops one message into the Maildir++ folder `folder` (".Sent" is the mailbox "Sent"),
  // as a mail service files the copy of a mail it sent.
  void add_to(const std::string& folder, int n, const std::string& bytes) {
    const fs::path box = root_ / "Maildir" / folder;
    for (const char* d : {"new", "cur", "tmp"}) fs::create_directories(box / d);
    const fs::path p = box / "cur" / (std::to_string(1700000000 + n) + ".M" + std::to_string(n) +
                                      "P1.plorin-test:2,S");
    write_file(p, bytes);
    if (::geteuid() == 0) chown_tree(box);
  }

  std::uint16_t port() const { return port_; }
  const fs::path& ca_file() const { return cert_.cert; }
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }
  std::string log() const { return read_file(root_ / "dovecot.log"); }

 private:
  void chown_tree(const fs::path& dir) {
    (void)::chown(dir.c_str(), uid_, gid_);
    for (const auto& e : fs::recursive_directory_iterator(dir)) (void)::chown(e.path().c_str(), uid_, gid_);
  }

  std::string user_, password_;
  fs::path root_;
  Certificate cert_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  std::uint16_t port_ = 0;
  std::optional<Child> child_;
};

// aiosmtpd over implicit TLS, recording to a JSON Lines file.
class SmtpPeer {
 public:
  SmtpPeer(const fs::path& dir, std::string user, std::string password)
      : SmtpPeer(dir, std::move(user), std::move(password), std::chrono::seconds(0)) {}
  // A peer that records each message on arrival and sends its final "250" only after `hold`.
  SmtpPeer(const fs::path& dir, std::string user, std::string password, std::chrono::milliseconds hold)
      : record_(dir / "smtp-record.jsonl") {
    cert_ = make_certificate(dir / "smtp-tls", "smtp");
    port_ = unused_loopback_port();
    std::vector<std::string> argv{
        "/usr/bin/python3", (fs::path(PLORIN_TEST_SOURCE_DIR) / "support" / "mail" / "smtp_peer.py").string(),
        "--port", std::to_string(port_), "--cert", cert_.cert.string(), "--key", cert_.key.string(),
        "--user", user, "--password", password, "--record", record_.string()};
    if (hold.count() > 0) {
      argv.push_back("--hold-seconds");
      argv.push_back(std::to_string(static_cast<double>(hold.count()) / 1000.0));
    }
    child_.emplace(std::move(argv));
    wait_for_port(port_, "the SMTP peer");
  }
  ~SmtpPeer() { child_.reset(); }
  SmtpPeer(const SmtpPeer&) = delete;
  SmtpPeer& operator=(const SmtpPeer&) = delete;

  std::uint16_t port() const { return port_; }
  const fs::path& ca_file() const { return cert_.cert; }

  // Every recorded entry of that event ("auth" or "data"), in order.
  std::vector<nlohmann::json> entries(const std::string& event) const {
    std::vector<nlohmann::json> out;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);) {
      if (line.empty()) continue;
      auto j = nlohmann::json::parse(line);
      if (j["event"] == event) out.push_back(std::move(j));
    }
    return out;
  }

 private:
  fs::path record_;
  Certificate cert_;
  std::uint16_t port_ = 0;
  std::optional<Child> child_;
};

// A TCP listener that completes connections (the kernel's backlog) and never sends a byte.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 16) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      std::abort();
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace test_support::mail

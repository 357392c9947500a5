/*
 * Keeps the digest of the owner password in one file of the application folder. digest_get returns
 * the stored digest, and digest_set replaces it after comparing the caller's current digest with
 * the stored one. Both read through read_digest, where an empty string means that no password has
 * been set and damaged content is an error. digest_set holds a file lock from before that read
 * until after the write.
 */
#include "tools/owner_unlock.hpp"

#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include <fmt/format.h>

#include "support/locked_file.hpp"

namespace owner_unlock {
namespace {

constexpr const char* kFileName = "owner-unlock.sha256";

// Compares without an early exit, so the time taken says nothing about where they differ.
bool same_digest(const std::string& a, const std::string& b) {
  // The early return depends on the lengths alone. digest_set passes a stored digest of 64
  // characters.
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // A differing pair leaves bits in diff that later equal pairs cannot clear: 'a' ^ 'b' is 3, and
  // diff stays non-zero to the end.
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::expected<std::string, std::string> read_digest(const std::filesystem::path& file) {
  std::error_code ec;
  // A missing file sets no error code and means "not set". A failed lookup does set one and must
  // not pass for a missing file, or digest_set would accept a new password without the current
  // one.
  if (!std::filesystem::exists(file, ec)) {
    if (ec) return std::unexpected(fmt::format("owner password file could not be read: {}", ec.message()));
    return std::string();
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected(std::string("owner password file could not be read"));
  std::ostringstream buf;
  buf << in.rdbuf();
  std::string text = buf.str();
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  // An empty file fails here too, so an empty result can only come from a missing file.
  if (!is_digest(text))
    return std::unexpected(fmt::format(
        "owner password file {} is not a password digest; delete it to set the password again",
        file.string()));
  return text;
}

}  // namespace

std::filesystem::path digest_file(const std::filesystem::path& dir) { return dir / kFileName; }

// Upper-case digits are refused because same_digest compares characters: the same digest in
// another case would not match.
bool is_digest(const std::string& text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::expected<std::string, std::string> digest_get(const std::filesystem::path& dir) {
  return read_digest(digest_file(dir));
}

std::expected<void, std::string> digest_set(const std::filesystem::path& dir,
                                            const std::string& digest,
                                            const std::optional<std::string>& current) {
  if (!is_digest(digest))
    return std::unexpected(std::string("the password digest must be 64 lower-case hexadecimal characters"));
  // An empty or relative folder would put the file under the current working directory.
  if (!dir.is_absolute())
    return std::unexpected(std::string("no application folder to keep the owner password in"));
  const auto file = digest_file(dir);
  locked_file::LockOptions options;
  options.subject = "owner password file";
  // Taken before the stored digest is read, so that check and replacement form one step. Of two
  // first-time calls, the second finds the digest of the first and has to supply it.
  auto lock = locked_file::acquire(file, options);
  if (!lock) return std::unexpected(lock.error());
  auto stored = read_digest(file);
  if (!stored) return std::unexpected(stored.error());
  // With nothing stored, current is ignored. Once a digest exists, leaving current out fails in
  // the same way as a wrong one.
  if (!stored->empty() && !(current && same_digest(*current, *stored)))
    return std::unexpected(std::string("Wrong password"));
  // The line break added here is stripped again by read_digest.
  auto written = locked_file::replace_atomically(file, digest + "\n", 0600);
  if (!written) return std::unexpected(fmt::format("owner password could not be saved: {}", written.error()));
  // A umask may have taken bits off the temporary file's mode: the owner must keep read and write.
  ::chmod(file.c_str(), 0600);
  return {};
}

}  // namespace owner_unlock

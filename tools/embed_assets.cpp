// Build-time embedder: packs the front-end build folder into the program's file table.
//
//   embed_assets <dist dir> <out dir>
//
// Writes <out>/embedded_assets.bin (every brotli stream, concatenated), embedded_assets_blob.S
// (places the .bin in a read-only section) and embedded_assets_data.cpp (the entries). A file
// whose content is unchanged is left untouched, so an unchanged front end rebuilds nothing.

#include <cstdio>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "platform/asset_pack.hpp"
#include "platform/embedded_assets.hpp"

namespace fs = std::filesystem;
namespace assets = platform::assets;

namespace {

constexpr std::string_view kBlobSymbol = "plorin_embedded_assets_blob";

// Replaces `file` only when its content differs; through a temp file and a rename, so an
// interrupted build never leaves a half-written source that a later build takes as current.
std::expected<void, std::string> write_if_changed(const fs::path& file, std::string_view content) {
  {
    std::ifstream in(file, std::ios::binary);
    if (in) {
      std::string old((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (old == content) return {};
    }
  }
  fs::path tmp = file;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    out.close();
    if (!out) return std::unexpected(fmt::format("cannot write {}", tmp.string()));
  }
  std::error_code ec;
  fs::rename(tmp, file, ec);
  if (ec) return std::unexpected(fmt::format("cannot replace {}: {}", file.string(), ec.message()));
  return {};
}

std::expected<void, std::string> run(const fs::path& dist, const fs::path& out_dir) {
  auto pack = assets::pack_folder(dist);
  if (!pack) return std::unexpected(pack.error());
  const assets::Table table = pack->table();
  if (assets::find(table, "/index.html") == nullptr) {
    return std::unexpected(fmt::format("{} has no index.html: the page would be missing", dist.string()));
  }
  // The program must never hold a stream it cannot serve.
  for (const auto& entry : table.entries) {
    if (!assets::decompress(table, entry)) {
      return std::unexpected(fmt::format("{}: the compressed stream does not round-trip", entry.path));
    }
  }

  std::error_code ec;
  fs::create_directories(out_dir, ec);
  if (ec) return std::unexpected(fmt::format("cannot create {}: {}", out_dir.string(), ec.message()));
  const fs::path bin = fs::absolute(out_dir / "embedded_assets.bin");
  if (auto r = write_if_changed(bin, pack->blob()); !r) return r;
  if (auto r = write_if_changed(out_dir / "embedded_assets_blob.S", assets::render_blob_asm(bin, kBlobSymbol)); !r) {
    return r;
  }
  if (auto r = write_if_changed(out_dir / "embedded_assets_data.cpp",
                                assets::render_table_source(*pack, kBlobSymbol));
      !r) {
    return r;
  }

  std::uint64_t raw = 0;
  for (const auto& entry : table.entries) raw += entry.raw_size;
  fmt::print("embed_assets: {} files, {} bytes packed into {} bytes\n", table.entries.size(), raw,
             pack->blob().size());
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fmt::print(stderr, "usage: embed_assets <dist dir> <out dir>\n");
    return 2;
  }
  if (auto r = run(argv[1], argv[2]); !r) {
    fmt::print(stderr, "embed_assets: {}\n", r.error());
    return 1;
  }
  return 0;
}

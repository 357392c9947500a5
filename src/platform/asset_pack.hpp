// Packing a front-end build folder into an embedded file table: shared by the build-time embedder
// (tools/embed_assets) and the tests, so both produce tables the same way.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/embedded_assets.hpp"

namespace platform::assets {

// Brotli settings of the embedded streams: the build runs once per front-end change, so the
// densest setting is worth its seconds.
inline constexpr int kBrotliQuality = 11;
inline constexpr int kBrotliWindowBits = 22;

// One brotli stream of `raw`.
std::expected<std::string, std::string> compress(std::string_view raw);

// A packed folder: every stream concatenated in `blob`, and the entries over it sorted by path.
// Move-only: `table()` hands out views into the pack's own strings.
class Pack {
 public:
  Pack() = default;
  Pack(Pack&&) = default;
  Pack& operator=(Pack&&) = default;
  Pack(const Pack&) = delete;
  Pack& operator=(const Pack&) = delete;

  // Appends one compressed stream whose file had `raw_size` bytes; `path` is its table path
  // ("/index.html"). Paths must come in strictly increasing byte order.
  std::expected<void, std::string> add(std::string path, std::string_view stream,
                                       std::uint32_t raw_size);

  const std::vector<Entry>& entries() const { return entries_; }
  const std::string& blob() const { return blob_; }
  // Valid while the pack lives and is not added to.
  Table table() const { return Table{entries_, reinterpret_cast<const unsigned char*>(blob_.data())}; }

 private:
  std::vector<std::unique_ptr<std::string>> paths_;  // stable addresses for the entries' views
  std::vector<Entry> entries_;
  std::string blob_;
};

// Packs every regular file under `dist` (symbolic links and other kinds are skipped), as
// "/<relative path>" in byte order. Fails when the folder cannot be read, a file cannot be read
// or the blob outgrows 32-bit offsets.
std::expected<Pack, std::string> pack_folder(const std::filesystem::path& dist);

// The generated sources: a C++ file defining `platform::assets::embedded()` over the pack's
// entries and `blob_symbol`, and an assembler file placing `bin_path` (absolute) under that symbol
// in a read-only section.
std::string render_table_source(const Pack& pack, std::string_view blob_symbol);
std::string render_blob_asm(const std::filesystem::path& bin_path, std::string_view blob_symbol);

}  // namespace platform::assets

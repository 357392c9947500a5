#include "platform/asset_pack.hpp"

#include <brotli/encode.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

namespace platform::assets {

std::expected<std::string, std::string> compress(std::string_view raw) {
  std::string out(BrotliEncoderMaxCompressedSize(raw.size()), '\0');
  if (out.empty()) return std::unexpected(fmt::format("{} bytes are too many to compress", raw.size()));
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(kBrotliQuality, kBrotliWindowBits, BROTLI_MODE_GENERIC, raw.size(),
                             reinterpret_cast<const std::uint8_t*>(raw.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    return std::unexpected("brotli compression failed");
  }
  out.resize(size);
  return out;
}

std::expected<void, std::string> Pack::add(std::string path, std::string_view stream,
                                           std::uint32_t raw_size) {
  if (!entries_.empty() && !(entries_.back().path < path)) {
    return std::unexpected(fmt::format("{}: added out of path order", path));
  }
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  if (stream.size() > kMax || blob_.size() > kMax - stream.size()) {
    return std::unexpected(fmt::format("{}: the file table outgrows 4 GiB", path));
  }
  const auto offset = static_cast<std::uint32_t>(blob_.size());
  blob_.append(stream);
  paths_.push_back(std::make_unique<std::string>(std::move(path)));
  entries_.push_back(Entry{*paths_.back(), offset, static_cast<std::uint32_t>(stream.size()), raw_size});
  return {};
}

namespace {

std::expected<std::string, std::string> read_all(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("cannot open {}", file.string()));
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(fmt::format("cannot read {}", file.string()));
  return data;
}

// A C++ string literal of arbitrary bytes: octal escapes for anything but plain printable ASCII
// (three digits always, so a following digit is never taken into the escape).
std::string cpp_literal(std::string_view bytes) {
  std::string out = "\"";
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("\\{:03o}", c);
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::expected<Pack, std::string> pack_folder(const std::filesystem::path& dist) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::is_directory(dist, ec)) {
    return std::unexpected(fmt::format("{} is not a folder", dist.string()));
  }
  std::vector<std::pair<std::string, fs::path>> files;
  fs::recursive_directory_iterator it(dist, ec), end;
  if (ec) return std::unexpected(fmt::format("cannot read {}: {}", dist.string(), ec.message()));
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    // symlink_status: a link is neither followed nor packed, so the table holds only what the
    // build itself wrote into the folder.
    const auto status = it->symlink_status(ec);
    if (ec) break;
    if (!fs::is_regular_file(status)) continue;
    files.emplace_back("/" + it->path().lexically_relative(dist).generic_string(), it->path());
  }
  if (ec) return std::unexpected(fmt::format("cannot read {}: {}", dist.string(), ec.message()));

  std::sort(files.begin(), files.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });

  // Quality 11 is slow (about a megabyte a second), so the files are compressed in parallel;
  // the pack is then assembled in path order.
  std::vector<std::string> raw(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    auto data = read_all(files[i].second);
    if (!data) return std::unexpected(data.error());
    if (data->size() > std::numeric_limits<std::uint32_t>::max()) {
      return std::unexpected(fmt::format("{}: larger than 4 GiB", files[i].first));
    }
    raw[i] = std::move(*data);
  }
  std::vector<std::expected<std::string, std::string>> streams(files.size());
  std::atomic<std::size_t> next{0};
  {
    const std::size_t workers =
        std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, std::max<std::size_t>(files.size(), 1));
    std::vector<std::jthread> pool;
    for (std::size_t w = 0; w < workers; ++w) {
      pool.emplace_back([&] {
        for (std::size_t i; (i = next.fetch_add(1)) < files.size();) streams[i] = compress(raw[i]);
      });
    }
  }  // the pool joins here

  Pack pack;
  for (std::size_t i = 0; i < files.size(); ++i) {
    std::string& path = files[i].first;
    if (!streams[i]) return std::unexpected(fmt::format("{}: {}", path, streams[i].error()));
    auto added = pack.add(std::move(path), *streams[i], static_cast<std::uint32_t>(raw[i].size()));
    if (!added) return std::unexpected(added.error());
  }
  return pack;
}

std::string render_table_source(const Pack& pack, std::string_view blob_symbol) {
  std::string out = fmt::format(
      "// Generated by embed_assets from the front-end build. Do not edit.\n"
      "#include <string_view>\n\n"
      "#include \"platform/embedded_assets.hpp\"\n\n"
      "extern \"C\" const unsigned char {}[];\n\n"
      "namespace platform::assets {{\n",
      blob_symbol);
  if (pack.entries().empty()) {
    out += fmt::format(
        "const Table& embedded() {{\n"
        "  static const Table table{{{{}}, {}}};\n"
        "  return table;\n"
        "}}\n",
        blob_symbol);
  } else {
    out += "namespace {\nconstexpr Entry kEntries[] = {\n";
    for (const auto& e : pack.entries()) {
      out += fmt::format("    {{std::string_view({}, {}), {}u, {}u, {}u}},\n", cpp_literal(e.path),
                         e.path.size(), e.offset, e.size, e.raw_size);
    }
    out += fmt::format(
        "}};\n}}  // namespace\n\n"
        "const Table& embedded() {{\n"
        "  static const Table table{{kEntries, {}}};\n"
        "  return table;\n"
        "}}\n",
        blob_symbol);
  }
  out += "}  // namespace platform::assets\n";
  return out;
}

std::string render_blob_asm(const std::filesystem::path& bin_path, std::string_view blob_symbol) {
  std::string quoted;
  for (char c : bin_path.string()) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return fmt::format(
      "/* Generated by embed_assets from the front-end build. Do not edit. */\n"
      "    .section .rodata.{0},\"a\",@progbits\n"
      "    .global {0}\n"
      "    .type {0}, @object\n"
      "    .balign 16\n"
      "{0}:\n"
      "    .incbin \"{1}\"\n"
      "    .size {0}, . - {0}\n"
      "    .section .note.GNU-stack,\"\",@progbits\n",
      blob_symbol, quoted);
}

}  // namespace platform::assets

// Build tool: turns the front-end root into the built-in catalogue.
//
//   catalogue_gen <root> <out.cpp> <out.bin> [--cache DIR] [--embed SYMBOL FILE]...
//
// Every regular file below <root> becomes a Brotli block keyed by its path with a
// leading "/"; identical files share one block. Keys are sorted in byte order so the
// shell can binary-search them. Scripts (.js, .mjs) get a 'sha256-…' digest.
// A dot-file anywhere in the tree is refused: the catalogue must be exactly the tree.
#include <brotli/encode.h>
#include <glib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_if_changed(const fs::path &p, const std::string &data) {
  std::error_code ec;
  if (fs::exists(p, ec) && read_file(p) == data) return;
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

std::string sha256_hex(const std::string &data) {
  g_autofree gchar *hex = g_compute_checksum_for_data(
      G_CHECKSUM_SHA256, reinterpret_cast<const guchar *>(data.data()), data.size());
  return hex;
}

std::string sha256_source_expression(const std::string &data) {
  GChecksum *sum = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(sum, reinterpret_cast<const guchar *>(data.data()), static_cast<gssize>(data.size()));
  guint8 digest[32];
  gsize len = sizeof digest;
  g_checksum_get_digest(sum, digest, &len);
  g_checksum_free(sum);
  g_autofree gchar *b64 = g_base64_encode(digest, len);
  return std::string("'sha256-") + b64 + "'";
}

std::string compress(const std::string &data) {
  std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 64, '\0');
  size_t out_size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const uint8_t *>(data.data()), &out_size,
                             reinterpret_cast<uint8_t *>(out.data())))
    throw std::runtime_error("brotli compression failed");
  out.resize(out_size);
  return out;
}

// Compressing the wasm build at the highest quality takes seconds; keep blocks by content hash.
std::string compress_cached(const std::string &data, const fs::path &cache) {
  if (cache.empty()) return compress(data);
  fs::path file = cache / (sha256_hex(data) + ".br");
  std::error_code ec;
  if (fs::exists(file, ec)) return read_file(file);
  std::string block = compress(data);
  fs::create_directories(cache);
  write_if_changed(file, block);
  return block;
}

std::string c_string(const std::string &s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') { out += '\\'; out += static_cast<char>(c); }
    else if (c >= 0x20 && c < 0x7f) out += static_cast<char>(c);
    else { char buf[8]; std::snprintf(buf, sizeof buf, "\\%03o", c); out += buf; }
  }
  return out + "\"";
}

std::string byte_array(const std::string &data) {
  std::string out;
  out.reserve(data.size() * 5);
  int col = 0;
  for (unsigned char c : data) {
    out += std::to_string(c) + ",";
    if (++col % 24 == 0) out += "\n";
  }
  return out + "0";
}

} // namespace

int main(int argc, char **argv) {
  if (argc < 4) {
    std::cerr << "usage: catalogue_gen <root> <out.cpp> <out.bin> [--cache DIR] [--embed SYMBOL FILE]...\n";
    return 2;
  }
  try {
    fs::path root = argv[1], out_cpp = argv[2], out_bin = argv[3], cache;
    std::vector<std::pair<std::string, fs::path>> embeds;
    for (int i = 4; i < argc; ++i) {
      std::string a = argv[i];
      if (a == "--cache" && i + 1 < argc) cache = argv[++i];
      else if (a == "--embed" && i + 2 < argc) { embeds.emplace_back(argv[i + 1], argv[i + 2]); i += 2; }
      else throw std::runtime_error("unknown argument " + a);
    }

    std::vector<std::pair<std::string, fs::path>> files;  // key, path
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
      const fs::path rel = fs::relative(it->path(), root);
      if (it->path().filename().string().starts_with("."))
        throw std::runtime_error("refusing dot-file in the front-end root: " + rel.generic_string());
      if (it->is_directory()) continue;
      if (!it->is_regular_file()) throw std::runtime_error("not a regular file: " + rel.generic_string());
      files.emplace_back("/" + rel.generic_string(), it->path());
    }
    std::sort(files.begin(), files.end());

    std::string blob;
    std::map<std::string, std::pair<size_t, size_t>> blocks;  // content hash -> offset, size
    std::ostringstream table, digests;
    for (const auto &[key, path] : files) {
      const std::string data = read_file(path);
      const std::string hash = sha256_hex(data);
      auto found = blocks.find(hash);
      if (found == blocks.end()) {
        const std::string block = compress_cached(data, cache);
        found = blocks.emplace(hash, std::make_pair(blob.size(), block.size())).first;
        blob += block;
      }
      table << "  {" << c_string(key) << ", " << found->second.first << ", " << found->second.second << "},\n";
      if (key.ends_with(".js") || key.ends_with(".mjs"))
        digests << "  " << c_string(sha256_source_expression(data)) << ",\n";
    }

    std::ostringstream cpp;
    cpp << "// Generated by catalogue_gen from the front-end root. Do not edit.\n"
        << "#include \"shell/catalogue_data.h\"\n\n"
        << "// blob sha256 " << sha256_hex(blob) << " (a changed blob must recompile this file)\n"
        << "asm(\".section .rodata\\n\"\n"
        << "    \".balign 16\\n\"\n"
        << "    \".globl fern_catalogue_blob\\n\"\n"
        << "    \".hidden fern_catalogue_blob\\n\"\n"
        << "    \"fern_catalogue_blob:\\n\"\n"
        << "    \".incbin \\\"" << fs::absolute(out_bin).string() << "\\\"\\n\"\n"
        << "    \".byte 0\\n\"\n"
        << "    \".previous\\n\");\n"
        << "extern \"C\" const unsigned char fern_catalogue_blob[];\n\n"
        << "namespace shell::generated {\n\n"
        << "const unsigned char *const catalogue_blob = fern_catalogue_blob;\n"
        << "const std::size_t catalogue_blob_size = " << blob.size() << ";\n\n"
        << "const CatalogueRow catalogue_rows[] = {\n" << table.str() << "};\n"
        << "const std::size_t catalogue_row_count = " << files.size() << ";\n\n"
        << "const char *const catalogue_digests[] = {\n" << digests.str() << "  nullptr};\n\n";
    for (const auto &[symbol, path] : embeds) {
      const std::string data = read_file(path);
      cpp << "static const unsigned char " << symbol << "_bytes[] = {\n" << byte_array(data) << "};\n"
          << "const std::string_view " << symbol << "(reinterpret_cast<const char *>(" << symbol
          << "_bytes), " << data.size() << ");\n\n";
    }
    cpp << "} // namespace shell::generated\n";

    write_if_changed(out_bin, blob);
    write_if_changed(out_cpp, cpp.str());
  } catch (const std::exception &e) {
    std::cerr << "catalogue_gen: " << e.what() << "\n";
    return 1;
  }
  return 0;
}

// Shape of the generated catalogue tables (see tools/catalogue_gen.cpp).
#pragma once
#include <cstddef>
#include <string_view>

namespace shell {

struct CatalogueRow {
  const char *key;     // "/index.html"
  std::size_t offset;  // into the block blob
  std::size_t size;    // Brotli stream length
};

namespace generated {
extern const unsigned char *const catalogue_blob;
extern const std::size_t catalogue_blob_size;
extern const CatalogueRow catalogue_rows[];       // sorted by key, byte order
extern const std::size_t catalogue_row_count;
extern const char *const catalogue_digests[];     // null-terminated
extern const std::string_view app_config_json;    // config/app.json
extern const std::string_view capabilities_json;  // config/capabilities/default.json (window "main")
extern const std::string_view link_capabilities_json;  // config/capabilities/link.json (window "plaid-link")
} // namespace generated

} // namespace shell

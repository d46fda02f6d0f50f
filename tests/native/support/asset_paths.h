// The case table of request paths that every server of the built-in files
// answers alike (tests/support/asset_paths.json), with its files as a catalogue.
#pragma once
#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/native/support/test_catalogue.h"

namespace fern_test {

struct AssetPathCase {
  std::string path, key, type;
};

struct AssetPaths {
  nlohmann::json table;
  std::vector<AssetPathCase> cases;
  std::unique_ptr<TestCatalogue> files;

  AssetPaths() {
    std::ifstream in(FERN_SOURCE_DIR "/tests/support/asset_paths.json");
    table = nlohmann::json::parse(in);
    std::vector<std::pair<std::string, shell::Bytes>> blocks;
    for (const auto &[key, text] : table.at("files").items())
      blocks.emplace_back(key, compress(text.get<std::string>()));
    std::sort(blocks.begin(), blocks.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    files = std::make_unique<TestCatalogue>(std::move(blocks));
    for (const auto &c : table.at("cases"))
      cases.push_back({c.at("path"), c.at("key"), c.at("type")});
  }

  // The text the file under key holds.
  std::string text(const std::string &key) const { return table.at("files").at(key).get<std::string>(); }
};

inline const AssetPaths &asset_paths() {
  static const AssetPaths paths;
  return paths;
}

} // namespace fern_test

// The bridge's decoding of a message's argument text: whatever it accepts is
// JSON within the nesting limit, which the commands can copy and print.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/bridge.h"

namespace {

int depth_of(const nlohmann::json &root) {
  int deepest = 0;
  std::vector<std::pair<const nlohmann::json *, int>> todo{{&root, 0}};
  while (!todo.empty()) {
    auto [v, d] = todo.back();
    todo.pop_back();
    if (!v->is_structured()) continue;
    deepest = std::max(deepest, d + 1);
    for (const auto &child : *v) todo.emplace_back(&child, d + 1);
  }
  return deepest;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char *>(data), size);
  const auto args = shell::decode_args(text, "plugin:sql|select");
  if (!args) {
    if (args.error().empty()) std::abort();
    return 0;
  }
  if (depth_of(*args) > shell::kMaxArgsDepth) std::abort();
  const nlohmann::json copy = *args; // what the event command does
  if (copy.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).empty()) std::abort();
  return 0;
}

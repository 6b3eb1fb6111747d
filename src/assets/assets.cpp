/*
 * Turns the embedded table into one sorted vector of views, built on first use and shared by every
 * query after that. Exact and prefix lookups binary-search it, so they depend on its byte order,
 * and results point at the embedded bytes rather than at copies.
 */
#include "assets/assets.hpp"

#include <algorithm>
#include <vector>

#include "assets/table.hpp"

namespace vorlan_app::assets {
namespace {

std::vector<File> build() {
  std::vector<File> files;
  files.reserve(detail::table_size);
  for (std::size_t i = 0; i < detail::table_size; ++i) {
    const detail::Entry& e = detail::table[i];
    files.push_back({e.path, std::string_view(e.begin, static_cast<std::size_t>(e.end - e.begin))});
  }
  // The generator sorts already; sorting again keeps lookups right even if
  // its collation ever differed from byte order.
  std::ranges::sort(files, {}, &File::path);
  return files;
}

const std::vector<File>& files() {
  static const std::vector<File> table = build();
  return table;
}

}  // namespace

std::span<const File> all() { return files(); }

std::optional<std::string_view> file(std::string_view relative_path) {
  const auto& table = files();
  // The search lands on the first path not below the requested one, which on a miss is a neighbour
  // or the end, hence both tests.
  auto it = std::ranges::lower_bound(table, relative_path, {}, &File::path);
  if (it == table.end() || it->path != relative_path) return std::nullopt;
  return it->content;
}

std::span<const File> under(std::string_view prefix) {
  const auto& table = files();
  auto first = std::ranges::lower_bound(table, prefix, {}, &File::path);
  // Paths sharing a prefix sit together in byte order, so the first mismatch ends the run.
  auto last = std::find_if(first, table.end(), [&](const File& f) { return !f.path.starts_with(prefix); });
  return {first, last};
}

}  // namespace vorlan_app::assets

/*
 * Compares the embedded assets with the assets directory in both directions, then checks ordering,
 * prefix queries and exact lookup. The disk is the reference: each file found there must be
 * retrievable by its relative path with equal bytes, and the full listing may name nothing else.
 */
#include "assets/assets.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

namespace fs = std::filesystem;
namespace assets = vorlan_app::assets;

namespace {

const fs::path root = fs::path(VORLAN_TEST_DATA) / ".." / ".." / ".." / "assets";

std::string read(const fs::path& path) {
  // Binary mode stops platforms that translate line endings from changing bytes before the
  // comparison.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

TEST(Assets, EveryFileOnDiskIsEmbeddedByteForByte) {
  std::set<std::string> on_disk;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    std::string rel = fs::relative(entry.path(), root).generic_string();
    // Editor leftovers are left out of the set, so one that had been embedded would still fail the
    // comparison with the listing.
    if (rel.ends_with("~") || rel.ends_with(".swp")) continue;
    on_disk.insert(rel);
    auto embedded = assets::file(rel);
    ASSERT_TRUE(embedded.has_value()) << rel;
    EXPECT_EQ(*embedded, read(entry.path())) << rel;
  }
  std::set<std::string> listed;
  for (const auto& f : assets::all()) listed.insert(std::string(f.path));
  EXPECT_EQ(listed, on_disk);
  EXPECT_TRUE(on_disk.contains("web/index.html"));
}

TEST(Assets, ListingIsSortedAndPrefixIsExact) {
  auto all = assets::all();
  EXPECT_TRUE(std::ranges::is_sorted(all, {}, &assets::File::path));
  auto web = assets::under("web/");
  ASSERT_FALSE(web.empty());
  for (const auto& f : web) EXPECT_TRUE(f.path.starts_with("web/")) << f.path;
  auto count = std::ranges::count_if(all, [](const auto& f) { return f.path.starts_with("web/"); });
  EXPECT_EQ(static_cast<std::ptrdiff_t>(web.size()), count);
  EXPECT_TRUE(assets::under("no-such-prefix/").empty());
  // Every path starts with the empty prefix, so nothing may be filtered out.
  EXPECT_EQ(assets::under("").size(), all.size());
}

TEST(Assets, UnknownOrPartialPathsAreAbsent) {
  // These are near misses of a real path, such as one letter short or one slash too many.
  for (const char* path : {"", "web", "web/", "/web/index.html", "web/index.htm", "web/index.html/", "../assets/web/index.html"}) {
    EXPECT_FALSE(assets::file(path).has_value()) << path;
  }
}

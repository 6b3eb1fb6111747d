// The checker's open-addressed name table against std::map, through growth
// and removals that must move later keys of a probe run back.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "vorlan_hir/hir.hpp"

namespace {

using vorlan_hir::application02::NameTable;

// Runs the same inserts and erases on a NameTable and on a std::map used as the model, then
// compares the two. The comparison looks up the full universe of names rather than just the stored
// ones, so a key that an erase failed to drop shows up as well as one that was lost. ASSERT_NE
// guards the dereference, and it leaves this helper alone, not the calling test.
void expect_same(const NameTable<int>& table, const std::map<std::string, int>& model,
                 const std::vector<std::string>& universe) {
    ASSERT_EQ(table.size(), model.size());
    for (const std::string& name : universe) {
        const int* found = table.find(name);
        const auto it = model.find(name);
        if (it == model.end()) {
            EXPECT_EQ(found, nullptr) << name;
        } else {
            ASSERT_NE(found, nullptr) << name;
            EXPECT_EQ(*found, it->second) << name;
        }
    }
}

TEST(NameTable, RandomInsertsAndErasesAgreeWithAMap) {
    // Names of every length around the 8-byte word boundaries, some sharing
    // long prefixes and suffixes.
    std::vector<std::string> universe;
    for (int i = 0; i < 300; ++i) {
        universe.push_back("n" + std::to_string(i));
        universe.push_back("customer_total_" + std::to_string(i) + "_value");
        universe.push_back(std::string(static_cast<std::size_t>(i % 20), 'x') + std::to_string(i));
    }
    // The fixed seed makes a failure repeat with the same steps.
    std::mt19937 rng(7);
    for (int round = 0; round < 20; ++round) {
        NameTable<int> table;
        std::map<std::string, int> model;
        for (int step = 0; step < 3000; ++step) {
            const std::string& name = universe[rng() % universe.size()];
            if (rng() % 3 != 0) {
                const bool inserted = table.insert(name, step);
                // 3000 steps over 900 names bring many repeats. emplace keeps the old value for a
                // known name, so the table must also return false and leave its value alone.
                EXPECT_EQ(inserted, model.emplace(name, step).second) << name;
            } else if (model.erase(name) != 0) {
                // Reached only when the model held the name, so erase is not exercised on absent
                // keys.
                table.erase(name);
            }
        }
        expect_same(table, model, universe);
        table.clear();
        model.clear();
        expect_same(table, model, universe);
    }
}

TEST(NameTable, LastInFirstOutRemovalLeavesTheEarlierNames) {
    // The checker's pattern: a block's bindings are removed newest first.
    NameTable<int> table;
    std::vector<std::string> names;
    for (int i = 0; i < 200; ++i) names.push_back("v" + std::to_string(i));
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(table.insert(names[static_cast<std::size_t>(i)], i));
    EXPECT_FALSE(table.insert("v17", 99));
    // Removes v199 down to v50, 150 names, so v0 to v49 must survive with their values; v17 must
    // still hold 17 after the refused insert of 99.
    for (int i = 199; i >= 50; --i) table.erase(names[static_cast<std::size_t>(i)]);
    EXPECT_EQ(table.size(), 50u);
    for (int i = 0; i < 200; ++i) {
        const int* found = table.find(names[static_cast<std::size_t>(i)]);
        if (i < 50) {
            ASSERT_NE(found, nullptr);
            EXPECT_EQ(*found, i);
        } else {
            EXPECT_EQ(found, nullptr);
        }
    }
}

}  // namespace

// The radix tree's shape at the keys where its height changes, and the
// block index's look-ups and order against a plain map.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <vector>

#include "OrvaneDiskAPI/virtualdisk/RadixTree.h"

namespace
{
using Node = CRadixTree::radix_tree_node;

TEST(RadixTree, HeightGrowsWithTheKeyAndOldItemsMoveUnderSlotZero)
{
    int a = 0, b = 0, c = 0;
    CRadixTree tree;
    // An empty tree finds nothing. The first key 0 fits at height 0, where the root is the item
    // itself and not a node.
    EXPECT_EQ(tree.lookup(0), nullptr);
    ASSERT_EQ(tree.insert(0, &a), 0);
    EXPECT_EQ(tree.height(), 0u);
    EXPECT_EQ(tree.root(), &a);
    // Inserting a key that is already present returns -2 and leaves the first item in place.
    EXPECT_EQ(tree.insert(0, &b), -2);
    EXPECT_EQ(tree.lookup(1), nullptr);

    // maxindex(1) is 63, so key 64 needs height 2. 64 = 1·64 + 0 lands in top slot 1, lower slot
    // 0. The old item at key 0 moves under top slot 0.
    ASSERT_EQ(tree.insert(64, &b), 0);
    ASSERT_EQ(tree.height(), 2u);
    auto* top = static_cast<Node*>(tree.root());
    ASSERT_NE(top->slots[0], nullptr);
    ASSERT_NE(top->slots[1], nullptr);
    EXPECT_EQ(top->count, 2u);
    EXPECT_EQ(static_cast<Node*>(top->slots[0])->slots[0], &a);
    EXPECT_EQ(static_cast<Node*>(top->slots[1])->slots[0], &b);
    EXPECT_EQ(tree.insert(64, &c), -2);
    EXPECT_EQ(tree.lookup(64), &b);
    EXPECT_EQ(tree.lookup(65), nullptr);
    EXPECT_EQ(tree.lookup(4096), nullptr);

    // 0xFFFFFFFF exceeds maxindex(5) = 1073741823, so the height jumps straight to 6, and keys 0
    // and 64 stay reachable.
    ASSERT_EQ(tree.insert(0xFFFFFFFFu, &c), 0);
    EXPECT_EQ(tree.height(), 6u);
    EXPECT_EQ(tree.lookup(0xFFFFFFFFu), &c);
    EXPECT_EQ(tree.lookup(0), &a);
    EXPECT_EQ(tree.lookup(64), &b);
    EXPECT_EQ(tree.lookup(0xFFFFFFFEu), nullptr);
    // radix_tree_destroy empties the tree and sets the height back to 0.
    tree.radix_tree_destroy();
    EXPECT_EQ(tree.height(), 0u);
    EXPECT_EQ(tree.lookup(0), nullptr);

    // A first key far out sets the height at once.
    ASSERT_EQ(tree.insert(0xFFFFFFFFu, &c), 0);
    EXPECT_EQ(tree.height(), 6u);
    EXPECT_EQ(tree.lookup(0xFFFFFFFFu), &c);

    // Each level adds 6 bits to the reachable key range: maxindex(h) = 2^(6h) - 1, for example
    // 4095 for h = 2. For h = 6 it is capped at the full 32 bits.
    const uint32_t expected[] = {0, 63, 4095, 262143, 16777215, 1073741823, 0xFFFFFFFFu};
    for (uint32_t h = 0; h <= 6; ++h)
        EXPECT_EQ(CRadixTree::maxindex(h), expected[h]) << h;
}

TEST(RadixListTree, LooksUpLikeAMapAndWalksInInsertionOrder)
{
    CRadixListTree<std::shared_ptr<uint32_t>> index;
    std::map<uint32_t, uint32_t> model;
    std::vector<uint32_t> order;
    std::mt19937 rng(7);
    for (uint32_t i = 0; i < 5000; ++i)
    {
        // Two keys in three fall below 100000, so duplicates occur and the -2 path is exercised.
        // Every third key spans the whole 32-bit range and makes the tree tall.
        const uint32_t key = i % 3 ? rng() % 100000 : rng();
        const int result = index.insert(key, std::make_shared<uint32_t>(i));
        if (model.count(key))
        {
            ASSERT_EQ(result, -2);
            continue;
        }
        ASSERT_EQ(result, 0);
        model[key] = i;
        order.push_back(key);
    }
    ASSERT_EQ(index.size(), model.size());
    for (const auto& [key, value] : model)
    {
        auto found = index.lookup(key);
        ASSERT_TRUE(found);
        ASSERT_EQ(*found, value);
        // The neighbouring key is checked only when the model lacks it, which shows that look-ups
        // miss absent keys.
        if (!model.count(key + 1))
        {
            ASSERT_FALSE(index.lookup(key + 1));
        }
    }
    size_t at = 0;
    // for_each is compared against `order`, so values must come back in insertion order, not key
    // order.
    index.for_each([&](const std::shared_ptr<uint32_t>& value) {
        EXPECT_EQ(*value, model[order[at]]);
        ++at;
        return true;
    });
    EXPECT_EQ(at, order.size());
    index.clear();
    EXPECT_EQ(index.size(), 0u);
    EXPECT_FALSE(index.lookup(order[0]));
}
}  // namespace

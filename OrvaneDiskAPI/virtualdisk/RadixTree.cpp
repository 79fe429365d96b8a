/*
 * The largest key each tree height can hold is built once into a function-local static table. An
 * insert first grows the tree upward until the key fits, then walks down one six-bit digit per
 * level, creating nodes on the way. A lookup walks the same way and stops at the first empty slot.
 * At level 1 the slots hold the caller's items, not nodes, so destroy recurses only above that
 * level and never frees items.
 */
#include "OrvaneDiskAPI/virtualdisk/RadixTree.h"

namespace
{
struct MaxIndexTable
{
    uint32_t value[CRadixTree::kMaxHeight + 1];

    MaxIndexTable()
    {
        for (uint32_t h = 0; h <= CRadixTree::kMaxHeight; ++h)
        {
            const uint32_t bits = h * CRadixTree::kMapShift;
            // Height 1 gives 6 bits and a largest key of 63, height 2 gives 4095; height 6 would
            // be 36 bits, so it is capped at 0xFFFFFFFF.
            value[h] = bits >= 32 ? 0xFFFFFFFFu : uint32_t((uint64_t(1) << bits) - 1);
        }
    }
};

const MaxIndexTable& init_maxindex()
{
    // A function-local static is built on first use, and C++ makes that first use thread-safe.
    static const MaxIndexTable table;
    return table;
}
}  // namespace

CRadixTree::CRadixTree()
{
    // Building the table here keeps the first lookup from paying for it.
    init_maxindex();
}

uint32_t CRadixTree::maxindex(uint32_t height)
{
    return init_maxindex().value[height > kMaxHeight ? kMaxHeight : height];
}

CRadixTree::radix_tree_node* CRadixTree::node_alloc()
{
    return new (std::nothrow) radix_tree_node;
}

void CRadixTree::node_free(radix_tree_node* node)
{
    delete node;
}

int CRadixTree::extend(uint32_t key)
{
    uint32_t height = m_nHeight + 1;
    // Key 100 in an empty tree: height 1 holds up to 63, too small, and height 2 holds up to 4095,
    // so the height becomes 2.
    while (key > maxindex(height))
        ++height;
    // An empty tree needs no nodes: only the height is raised, and insert builds the path later.
    if (!m_pRoot)
    {
        m_nHeight = height;
        return 0;
    }
    while (m_nHeight < height)
    {
        radix_tree_node* node = node_alloc();
        if (!node)
            return -1;
        // Every key the old root held has zero high digits, so the old root becomes slot 0 of the
        // new root.
        node->slots[0] = m_pRoot;
        node->count = 1;
        m_pRoot = node;
        ++m_nHeight;
    }
    return 0;
}

int CRadixTree::insert(uint32_t key, void* item)
{
    if (!item)
        return -1;
    if (key > maxindex(m_nHeight))
    {
        const int result = extend(key);
        if (result != 0)
            return result;
    }
    if (m_nHeight == 0)
    {
        // Only key 0 gets here: the root holds the item itself.
        if (m_pRoot)
            return -2;
        m_pRoot = item;
        return 0;
    }
    void** slot = &m_pRoot;
    radix_tree_node* parent = nullptr;
    for (uint32_t level = m_nHeight; level > 0; --level)
    {
        if (!*slot)
        {
            radix_tree_node* node = node_alloc();
            if (!node)
                return -1;
            *slot = node;
            if (parent)
                ++parent->count;
        }
        parent = static_cast<radix_tree_node*>(*slot);
        // Key 100 at height 2 takes slot (100 >> 6) & 63 = 1 at level 2, then 100 & 63 = 36 at
        // level 1.
        slot = &parent->slots[(key >> (kMapShift * (level - 1))) & (kMapSize - 1)];
    }
    if (*slot)
        return -2;
    *slot = item;
    // count tracks occupied slots, both child nodes and items.
    ++parent->count;
    return 0;
}

void* CRadixTree::__lookup(uint32_t key) const
{
    if (key > maxindex(m_nHeight))
        return nullptr;
    if (m_nHeight == 0)
        return m_pRoot;
    void* at = m_pRoot;
    for (uint32_t level = m_nHeight; level > 0 && at; --level)
        at = static_cast<radix_tree_node*>(at)->slots[(key >> (kMapShift * (level - 1))) & (kMapSize - 1)];
    return at;
}

void* CRadixTree::lookup(uint32_t key) const
{
    return __lookup(key);
}

void CRadixTree::radix_tree_node_destroy(radix_tree_node* node, uint32_t level)
{
    // Level-1 slots hold items rather than nodes, so the recursion stops above them.
    if (level > 1)
        for (void* child : node->slots)
            if (child)
                radix_tree_node_destroy(static_cast<radix_tree_node*>(child), level - 1);
    node_free(node);
}

void CRadixTree::radix_tree_destroy()
{
    if (m_pRoot && m_nHeight > 0)
        radix_tree_node_destroy(static_cast<radix_tree_node*>(m_pRoot), m_nHeight);
    m_pRoot = nullptr;
    m_nHeight = 0;
}

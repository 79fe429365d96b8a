// A radix tree from 32-bit keys to item pointers, 64 slots per node (six
// key bits per level), and the block index built on it: the same tree over
// the nodes of a list kept in insertion order, so that look-ups are a few
// steps of the tree and walks follow the order in which keys came.
#pragma once

#include <cstdint>
#include <cstddef>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <utility>

class CRadixTree
{
public:
    static constexpr uint32_t kMapShift = 6;
    static constexpr uint32_t kMapSize = 1u << kMapShift;
    static constexpr uint32_t kMaxHeight = 6;  // 36 bits: past the key width

    struct radix_tree_node
    {
        uint32_t count = 0;
        void* slots[kMapSize] = {};
    };

    CRadixTree();
    ~CRadixTree() { radix_tree_destroy(); }
    CRadixTree(const CRadixTree&) = delete;
    CRadixTree& operator=(const CRadixTree&) = delete;

    // 0; -1 when a node cannot be allocated; -2 when the key is present.
    // A null item cannot be stored (it reads as an empty slot): -1.
    int insert(uint32_t key, void* item);
    // The item stored under the key, or null.
    void* lookup(uint32_t key) const;
    // Frees every node; the items are the caller's.
    void radix_tree_destroy();

    uint32_t height() const { return m_nHeight; }
    void* root() const { return m_pRoot; }
    // Largest key a tree of that height holds (height at most kMaxHeight).
    static uint32_t maxindex(uint32_t height);

private:
    int extend(uint32_t key);
    static radix_tree_node* node_alloc();
    static void node_free(radix_tree_node* node);
    static void radix_tree_node_destroy(radix_tree_node* node, uint32_t level);
    void* __lookup(uint32_t key) const;

    uint32_t m_nHeight = 0;
    void* m_pRoot = nullptr;
};

// The block index: keys to list nodes holding T, the list in insertion
// order. Look-ups and walks take the lock shared, inserts and clear take it
// exclusive.
template <class T>
class CRadixListTree
{
public:
    struct ListNode
    {
        ListNode* next = nullptr;
        ListNode* previous = nullptr;
        T value;
    };

    CRadixListTree() = default;
    ~CRadixListTree() { clear_(); }
    CRadixListTree(const CRadixListTree&) = delete;
    CRadixListTree& operator=(const CRadixListTree&) = delete;

    // 0, or the tree's refusal (-1 no memory, -2 key present); nothing is kept then.
    int insert(uint32_t key, T value)
    {
        ListNode* node = new (std::nothrow) ListNode;
        if (!node)
            return -1;
        node->value = std::move(value);
        std::unique_lock<std::shared_mutex> lock(m_Lock);
        const int result = m_Tree.insert(key, node);
        if (result != 0)
        {
            lock.unlock();
            delete node;
            return result;
        }
        node->previous = m_pLast;
        if (m_pLast)
            m_pLast->next = node;
        else
            m_pFirst = node;
        m_pLast = node;
        ++m_nCount;
        return 0;
    }

    // A copy of the value under the key; a default T when absent.
    T lookup(uint32_t key) const
    {
        std::shared_lock<std::shared_mutex> lock(m_Lock);
        auto* node = static_cast<ListNode*>(m_Tree.lookup(key));
        return node ? node->value : T();
    }

    size_t size() const
    {
        std::shared_lock<std::shared_mutex> lock(m_Lock);
        return m_nCount;
    }

    // Calls f(value) in insertion order under the shared lock while it returns true.
    template <class F>
    void for_each(F&& f) const
    {
        std::shared_lock<std::shared_mutex> lock(m_Lock);
        for (ListNode* node = m_pFirst; node; node = node->next)
            if (!f(node->value))
                return;
    }

    void clear()
    {
        std::unique_lock<std::shared_mutex> lock(m_Lock);
        clear_();
    }

private:
    void clear_()
    {
        m_Tree.radix_tree_destroy();
        for (ListNode* node = m_pFirst; node;)
        {
            ListNode* next = node->next;
            delete node;
            node = next;
        }
        m_pFirst = m_pLast = nullptr;
        m_nCount = 0;
    }

    CRadixTree m_Tree;
    ListNode* m_pFirst = nullptr;
    ListNode* m_pLast = nullptr;
    size_t m_nCount = 0;
    mutable std::shared_mutex m_Lock;
};

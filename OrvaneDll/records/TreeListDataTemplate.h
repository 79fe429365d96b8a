// A tree of element handles addressed by dotted ID paths ("3.17.21"),
// a thin layer over boost::property_tree.
//
// A node's key is its element's ID in decimal ("%u"); a node's children are
// kept in insertion order and in key-text order (so key 10 sorts before 2);
// the root holds no element. Nodes on the way to a deeper path are created
// without element ("placeholders") until an element is put at their own
// path. IDs are meant to be unique over the whole tree; where a key occurs
// twice, look-ups return the first node in walk order.
//
// Walks are depth first, pre-order, siblings in key-text order, and take a
// stop value: with true a walk stops at the first node the callback
// accepts, with false it visits everything until a callback refuses; the
// result is (stopped-with-this-value flag or its negation, element).
// for_each_all_sub_ret hands callbacks only nodes that hold an element
// (placeholders are passed over, their children are still walked);
// for_each_node_sub_ret also hands them placeholders, for callbacks that
// read only keys and paths.
//
// No lock: the owner serialises all use, and callbacks must not add or
// remove nodes of the tree being walked.
#pragma once

#include <cstdint>
#include <cwchar>
#include <set>
#include <string>
#include <utility>

#include <boost/property_tree/ptree.hpp>

// Deepest level a tree may reach. Building, walking and destroying a tree
// recurse once per level, so paths and nested input from outside stop
// here; real trees (a disk with its restore points) stay far below it.
constexpr int kMaxTreeDepth = 256;

template <class T>
class CTreeListDataTemplate
{
public:
    typedef boost::property_tree::basic_ptree<std::wstring, T, std::less<std::wstring>> tree_type;
    typedef typename tree_type::path_type path_type;
    typedef std::pair<bool, T> result_type;

    // ---- walks

    // Walk below `node` (itself not visited), `path` being its path.
    // F is called as f(key, element, path) and its result taken as a truth
    // value. Nodes without element are not handed to f.
    template <class F>
    result_type for_each_all_sub_ret(const tree_type& node, F f, const path_type& path, bool stop) const
    {
        return Walk(node, f, path, stop, false);
    }
    // The same walk, placeholders included (f may get an empty handle).
    template <class F>
    result_type for_each_node_sub_ret(const tree_type& node, F f, const path_type& path, bool stop) const
    {
        return Walk(node, f, path, stop, true);
    }
    // Whole tree, stop value false.
    template <class F>
    result_type for_each_all(F f) const
    {
        return for_each_all_sub_ret(m_Root, f, path_type(), false);
    }

    // ---- look-ups

    // The node keyed with the ID's "%u" text anywhere in the tree
    // (placeholders included: the element may be empty). On success sets
    // `path` to the node's path, otherwise leaves it unchanged.
    result_type find_tree(uint32_t id, path_type& path) const
    {
        const std::wstring wanted = std::to_wstring(id);
        return for_each_node_sub_ret(
            m_Root,
            [&wanted, &path](const std::wstring& key, const T&, const path_type& nodePath) {
                return find_tree_callback(key, nodePath, wanted, path);
            },
            path_type(), true);
    }
    static bool find_tree_callback(const std::wstring& key, const path_type& nodePath, const std::wstring& wanted,
                                   path_type& path)
    {
        if (key != wanted)
            return false;
        path = nodePath;
        return true;
    }

    // The element at exactly this path; false when there is none (also
    // for a placeholder).
    result_type get_item_all(const path_type& path) const
    {
        return for_each_all_sub_ret(
            m_Root,
            [&path](const std::wstring&, const T&, const path_type& nodePath) {
                return get_item_all_callback(nodePath, path);
            },
            path_type(), true);
    }
    // Paths compared by their whole texts, narrowed as the library does.
    static bool get_item_all_callback(const path_type& nodePath, const path_type& wanted)
    {
        return nodePath.dump() == wanted.dump();
    }

    // The node (with its sub-tree) keyed with the ID; null when absent, and
    // `path` then keeps its value.
    std::pair<bool, const tree_type*> get_value_all(uint32_t id, path_type& path) const
    {
        path_type found;
        if (!find_tree(id, found).first)
            return std::make_pair(false, static_cast<const tree_type*>(nullptr));
        const tree_type* node = NodeAt(found);
        if (node == nullptr)
            return std::make_pair(false, static_cast<const tree_type*>(nullptr));
        path = found;
        return std::make_pair(true, node);
    }
    std::pair<bool, tree_type*> get_value_all(uint32_t id, path_type& path)
    {
        auto found = static_cast<const CTreeListDataTemplate*>(this)->get_value_all(id, path);
        return std::make_pair(found.first, const_cast<tree_type*>(found.second));
    }

    // Smallest ID from 1 upward that is no key at any depth; 0 when every
    // 32-bit value is taken. Nothing is reserved.
    uint32_t GetNewID() const
    {
        std::set<uint32_t> ids;
        for_each_node_sub_ret(
            m_Root, [&ids](const std::wstring& key, const T&, const path_type&) { return GetNewID_Callback(key, ids); },
            path_type(), false);
        return LowestFreeID(ids);
    }
    // Smallest ID from 1 upward that is not in the set; 0 when none is left.
    static uint32_t LowestFreeID(const std::set<uint32_t>& ids)
    {
        uint32_t candidate = 1;
        for (uint32_t id : ids)
        {
            if (id < candidate)
                continue;
            if (id != candidate)
                break;
            if (candidate == UINT32_MAX)
                return 0;
            ++candidate;
        }
        return candidate;
    }
    // Adds the key read as a number ("0x.." hexadecimal when longer than
    // two characters, else decimal; leading digits count) to the set.
    static bool GetNewID_Callback(const std::wstring& key, std::set<uint32_t>& ids)
    {
        int base = 10;
        if (key.size() > 2 && key[0] == L'0' && (key[1] == L'x' || key[1] == L'X'))
            base = 16;
        ids.insert(static_cast<uint32_t>(std::wcstoul(key.c_str(), nullptr, base)));
        return true;
    }

    // Number of nodes below the ID's node at every depth (placeholders
    // included); 0 for a leaf or an absent ID.
    int HaveChild(uint32_t id) const
    {
        path_type path;
        if (!find_tree(id, path).first)
            return 0;
        const tree_type* node = NodeAt(path);
        if (node == nullptr)
            return 0;
        int counter = 0;
        for_each_node_sub_ret(
            *node, [&counter](const std::wstring&, const T&, const path_type&) { return HaveChild_callback(counter); },
            path, false);
        return counter;
    }
    static bool HaveChild_callback(int& counter)
    {
        ++counter;
        return true;
    }

    // Puts the element at the path, creating placeholders for missing
    // nodes on the way. An element-holding node already at the path is
    // replaced with its whole sub-tree; a placeholder there takes the
    // element and keeps its children (they were put before their parent).
    // A path deeper than kMaxTreeDepth is refused: (false, empty).
    result_type Put_Child(const path_type& path, const T& element)
    {
        if (PathTooDeep(path))
            return result_type(false, T());
        if (tree_type* existing = NodeAt(path))
        {
            if (!existing->data())
            {
                existing->data() = element;
                return result_type(true, element);
            }
        }
        m_Root.put_child(path, tree_type(element));
        return result_type(true, element);
    }

    // The node at a path, null when there is none.
    const tree_type* NodeAt(const path_type& path) const
    {
        if (path.empty())
            return &m_Root;
        auto child = m_Root.get_child_optional(path);
        return child ? &*child : nullptr;
    }
    tree_type* NodeAt(const path_type& path)
    {
        return const_cast<tree_type*>(static_cast<const CTreeListDataTemplate*>(this)->NodeAt(path));
    }

    // ---- path operations (separator ".")

    // All components but the last; a single path is returned unchanged.
    static path_type GetParentPath(const path_type& path)
    {
        if (path.single())
            return path;
        path_type rest(path);
        path_type parent;
        std::wstring last = rest.reduce();
        while (!rest.empty())
        {
            parent /= path_type(last);
            last = rest.reduce();
        }
        return parent;
    }
    // More components than a tree may have levels.
    static bool PathTooDeep(const path_type& path) { return GetPathLevel(path) > kMaxTreeDepth; }
    // Number of components, 0 for the empty path.
    static int GetPathLevel(const path_type& path)
    {
        path_type rest(path);
        int level = 0;
        while (!rest.empty())
        {
            rest.reduce();
            ++level;
        }
        return level;
    }
    // The first component; a single path is returned unchanged.
    static path_type GetRootSingle(const path_type& path)
    {
        if (path.single())
            return path;
        path_type rest(path);
        return path_type(rest.reduce());
    }
    // The component before the last; empty for a single path.
    static path_type GetParentSingle(const path_type& path)
    {
        if (path.single())
            return path_type();
        path_type rest(path);
        std::wstring previous = rest.reduce();
        std::wstring current = rest.reduce();
        while (!rest.empty())
        {
            previous = current;
            current = rest.reduce();
        }
        return path_type(previous);
    }
    // True when a component of `full` equals the single path's text.
    static bool CheckFullPathIncludeSinglePath(const path_type& full, const path_type& single)
    {
        if (full.empty() || !single.single())
            return false;
        const std::string wanted = single.dump();
        path_type rest(full);
        while (!rest.empty())
        {
            if (path_type(rest.reduce()).dump() == wanted)
                return true;
        }
        return false;
    }

    // Removes every node; the root's own value is reset.
    void clear()
    {
        m_Root.clear();
        m_Root.data() = T();
    }

    tree_type& GetRoot() { return m_Root; }
    const tree_type& GetRoot() const { return m_Root; }

    // The root node; its own value stays an empty handle.
    tree_type m_Root;

private:
    template <class F>
    result_type Walk(const tree_type& node, F& f, const path_type& path, bool stop, bool placeholders) const
    {
        for (auto it = node.ordered_begin(); it != node.not_found(); ++it)
        {
            path_type childPath(path);
            childPath /= path_type(it->first);
            const T& element = it->second.data();
            if (element || placeholders)
            {
                const std::wstring key(it->first);
                const T handle(element);
                if (static_cast<bool>(f(key, handle, childPath)) == stop)
                    return result_type(stop, handle);
            }
            result_type below = Walk(it->second, f, childPath, stop, placeholders);
            if (below.first == stop)
                return below;
        }
        return result_type(!stop, T());
    }
};

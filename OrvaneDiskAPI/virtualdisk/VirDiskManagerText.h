// Small text and path helpers of the disk manager's files.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cwchar>
#include <string>

#include "OrvaneDll/records/TreeListDataTemplate.h"

namespace VirDiskText
{
using Path = boost::property_tree::wpath;

// Copies into a fixed record text, cut to fit, always terminated.
template <size_t N>
void CopyFixed(wchar_t (&out)[N], const std::wstring& text)
{
    const size_t n = text.size() < N - 1 ? text.size() : N - 1;
    std::wmemcpy(out, text.data(), n);
    out[n] = 0;
}
// The text of a fixed record text (up to its terminator or its end).
template <size_t N>
std::wstring FixedText(const wchar_t (&in)[N])
{
    size_t n = 0;
    while (n < N && in[n] != 0)
        ++n;
    return std::wstring(in, n);
}

inline uint32_t KeyID(const std::wstring& key)
{
    return static_cast<uint32_t>(std::wcstoul(key.c_str(), nullptr, 10));
}
inline uint32_t KeyID(const std::string& key)
{
    return static_cast<uint32_t>(std::strtoul(key.c_str(), nullptr, 10));
}
// The dotted text of a tree path (its keys are decimal IDs).
inline std::wstring PathText(const Path& path)
{
    const std::string text = path.dump();
    return std::wstring(text.begin(), text.end());
}
// The ID of the parent of the node at `path`; 0 for a base disk.
inline uint32_t ParentIDOf(const Path& path)
{
    using Tree = CTreeListDataTemplate<int>;
    if (path.single())
        return 0;
    return KeyID(Tree::GetParentSingle(path).dump());
}
// The ID of the base disk of the node at `path`.
inline uint32_t RootIDOf(const Path& path)
{
    using Tree = CTreeListDataTemplate<int>;
    return KeyID(Tree::GetRootSingle(path).dump());
}
inline Path IDPath(uint32_t id)
{
    return Path(std::to_wstring(id), L'.');
}
}  // namespace VirDiskText

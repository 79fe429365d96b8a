// The text helpers of the personal users. They come from stringformat.h,
// whose GUID record clashes with the disk images' own (DiskGuid.h), and the
// personal code always sees the disk headers: the few helpers it uses are
// declared here as that header declares them.
#pragma once

#include <cstdint>
#include <string>

#include "OrvaneDll/foundation/stringconvert.h"
#include "OrvaneDll/foundation/stringlist.h"

int stringicmp(const std::string& text, const char* other);
int wstringicmp(const std::wstring& text, const wchar_t* other);
int wstring2icmp(const std::wstring& a, const std::wstring& b);
template <class StringT>
bool string_contains(const StringT& text, const StringT& part);
extern template bool string_contains<std::wstring>(const std::wstring&, const std::wstring&);
wchar_t* wstringcopy(wchar_t* field, uint64_t capacity, const std::wstring& text);
bool HexStr2CharStrA(const std::string& hex, unsigned char* buffer, int capacity);
bool CharStr2HexStrA(const unsigned char* data, int length, std::string& out);

// The order of the personal-user name index: CCaseInsensitive's (ASCII
// letters folded, whole texts compared).
struct CPersonalNameLess
{
    bool operator()(const std::wstring& a, const std::wstring& b) const { return wstring2icmp(a, b) < 0; }
};

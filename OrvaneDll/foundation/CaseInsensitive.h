// The comparator of name indexes (host names, personal-user names), apart
// from the rest of the text helpers so that index headers can use it alone.
#pragma once

#include <string>

// Case-insensitive comparison over the longer length (wcsncasecmp); < 0,
// 0 (equal) or > 0.
int wstring2icmp(const std::wstring& a, const std::wstring& b);

// Ordering of wide strings ignoring ASCII letter case, compared over the
// longer length so that a name that is a prefix of another sorts first.
struct CCaseInsensitive {
    bool operator()(const std::wstring& a, const std::wstring& b) const
    {
        return wstring2icmp(a, b) < 0;
    }
};

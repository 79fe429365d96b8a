// Splitting separated text into IDs or strings, and joining them back.
#include "OrvaneDll/foundation/stringlist.h"

#include "OrvaneDll/foundation/stringformat.h"

#include <cstdlib>
#include <cwchar>

namespace {

// Calls `onToken(token)` for every token of `text`, empty ones included.
// An empty text has no tokens; an empty separator never matches.
template <class StringT, class OnToken>
void ForEachToken(const StringT& text, const StringT& separator, bool separatorIsSet, OnToken onToken)
{
    // An empty text returns before any callback, so "" gives no tokens, while a text made only of
    // separators still gives empty ones: ";" split by ";" gives "" and "".
    if (text.empty())
        return;
    size_t start = 0;
    while (true) {
        size_t match = StringT::npos;
        size_t matchLength = 0;
        // An empty separator leaves `match` at npos, so the whole text comes back as one token.
        if (!separator.empty()) {
            // In set mode each single character of the separator ends a token and is skipped
            // alone, so "a,;b" with the set ",;" gives "a", "" and "b".
            if (separatorIsSet) {
                match = text.find_first_of(separator, start);
                matchLength = 1;
            } else {
                // The search starts after the previous match, so matches never overlap: "a;;;b"
                // split by ";;" matches at 1, finds nothing from 3, and gives "a" and ";b".
                match = text.find(separator, start);
                matchLength = separator.size();
            }
        }
        // The last token runs to the end; when the text ends in a separator, `start` equals
        // text.size() and substr gives an empty final token.
        if (match == StringT::npos) {
            onToken(text.substr(start));
            return;
        }
        // match - start is the token length; since a found match has length 1 or more, `start`
        // always moves forward and the loop ends.
        onToken(text.substr(start, match - start));
        start = match + matchLength;
    }
}

template <class ContainerT, class ValueT>
void AddTo(ContainerT& container, ValueT&& value)
{
    // Inserting at end() appends in order for vector and list; for a set, end() is only a hint and
    // a duplicate is dropped.
    container.insert(container.end(), std::forward<ValueT>(value));
}

template <class StringT, class ContainerT>
StringT JoinStrings_Function(const ContainerT& items, const StringT& separator)
{
    StringT out;
    for (const auto& item : items) {
        // The test looks at the text built so far, not at the position, so {"", "a", "b"} with ","
        // gives "a,b", but an empty item in the middle keeps its separator: {"a", "", "b"} gives
        // "a,,b".
        if (!out.empty())
            out += separator;
        out += item;
    }
    return out;
}

}  // namespace

// ---- ID splitting ------------------------------------------------------------

template <class StringT, class ContainerT, class ConvertT>
void SplitIDs_Function(const StringT& text, ContainerT& out, const StringT& separator, ConvertT convert)
{
    ForEachToken(text, separator, false, [&](const StringT& token) {
        // Empty tokens are dropped before conversion, so "1;;2" gives 1 and 2 with no 0 between
        // them; a non-empty token without digits, like "x", still becomes 0.
        if (!token.empty())
            AddTo(out, convert(token));
    });
}

// This instantiation, for wide text into a list through a plain function pointer, is the one
// SplitIDs2List uses.
template void SplitIDs_Function(const std::wstring&, std::list<uint32_t>&, const std::wstring&,
                                uint32_t (*)(const std::wstring&));

// IDs are inserted into the caller's set, so existing entries stay and repeats collapse:
// "5;0x10;5" adds 5 and 16.
void SplitIDs(const std::string& text, std::set<uint32_t>& ids, std::string separator)
{
    ForEachToken(text, separator, false, [&](const std::string& token) {
        if (!token.empty())
            ids.insert(sting2DWORD(token));
    });
}

std::set<uint32_t> SplitIDs(const std::string& text, std::string separator)
{
    std::set<uint32_t> ids;
    SplitIDs(text, ids, std::move(separator));
    return ids;
}

void SplitIDs(const std::wstring& text, std::set<uint32_t>& ids, std::wstring separator)
{
    ForEachToken(text, separator, false, [&](const std::wstring& token) {
        if (!token.empty())
            ids.insert(wsting2DWORD(token));
    });
}

std::set<uint32_t> SplitIDs(const std::wstring& text, std::wstring separator)
{
    std::set<uint32_t> ids;
    SplitIDs(text, ids, std::move(separator));
    return ids;
}

std::list<uint32_t> SplitIDs2List(const std::wstring& text, std::wstring separator)
{
    std::list<uint32_t> ids;
    // wsting2DWORD decays to a function pointer, which matches the instantiation declared above.
    SplitIDs_Function(text, ids, separator, wsting2DWORD);
    return ids;
}

std::vector<uint32_t> wstring2DWORDArray(const std::wstring& text, std::wstring separator)
{
    std::vector<uint32_t> ids;
    // Unlike the set versions, the vector keeps text order and duplicates: "3;1;3" gives 3, 1, 3.
    ForEachToken(text, separator, false, [&](const std::wstring& token) {
        if (!token.empty())
            ids.push_back(wsting2DWORD(token));
    });
    return ids;
}

std::vector<int64_t> wstring2longArray(const std::wstring& text, std::wstring separator)
{
    std::vector<int64_t> values;
    ForEachToken(text, separator, false, [&](const std::wstring& token) {
        if (!token.empty())
            values.push_back(static_cast<int64_t>(std::wcstol(token.c_str(), nullptr, 10)));
    });
    return values;
}

std::vector<uint64_t> string2DWORD64Array(const std::string& text, std::string separator)
{
    std::vector<uint64_t> values;
    ForEachToken(text, separator, false, [&](const std::string& token) {
        if (!token.empty())
            values.push_back(static_cast<uint64_t>(std::strtoull(token.c_str(), nullptr, 10)));
    });
    return values;
}

// ---- String splitting ------------------------------------------------------------

template <class ContainerT, class StringT>
ContainerT SplitStrings_Function(const StringT& text, const StringT& separator, bool keepEmpty,
                                 bool separatorIsSet)
{
    ContainerT out;
    // The token is taken by value so it can be moved into the container rather than copied.
    ForEachToken(text, separator, separatorIsSet, [&](StringT token) {
        if (keepEmpty || !token.empty())
            AddTo(out, std::move(token));
    });
    return out;
}

// These six instantiations cover every container that the SplitStrings2 wrappers below request.
template std::set<std::string> SplitStrings_Function(const std::string&, const std::string&, bool, bool);
template std::vector<std::string> SplitStrings_Function(const std::string&, const std::string&, bool, bool);
template std::list<std::string> SplitStrings_Function(const std::string&, const std::string&, bool, bool);
template std::set<std::wstring> SplitStrings_Function(const std::wstring&, const std::wstring&, bool, bool);
template std::vector<std::wstring> SplitStrings_Function(const std::wstring&, const std::wstring&, bool, bool);
template std::list<std::wstring> SplitStrings_Function(const std::wstring&, const std::wstring&, bool, bool);

std::set<std::string> SplitStrings2Set(const std::string& text, std::string separator, bool keepEmpty,
                                       bool separatorIsSet)
{
    // The container type is given explicitly and the string type is deduced from the arguments.
    return SplitStrings_Function<std::set<std::string>>(text, separator, keepEmpty, separatorIsSet);
}

std::vector<std::string> SplitStrings2Vector(const std::string& text, std::string separator, bool keepEmpty,
                                             bool separatorIsSet)
{
    return SplitStrings_Function<std::vector<std::string>>(text, separator, keepEmpty, separatorIsSet);
}

std::list<std::string> SplitStrings2List(const std::string& text, std::string separator, bool keepEmpty,
                                         bool separatorIsSet)
{
    return SplitStrings_Function<std::list<std::string>>(text, separator, keepEmpty, separatorIsSet);
}

std::set<std::wstring> SplitStrings2Set(const std::wstring& text, std::wstring separator, bool keepEmpty,
                                        bool separatorIsSet)
{
    return SplitStrings_Function<std::set<std::wstring>>(text, separator, keepEmpty, separatorIsSet);
}

std::vector<std::wstring> SplitStrings2Vector(const std::wstring& text, std::wstring separator,
                                              bool keepEmpty, bool separatorIsSet)
{
    return SplitStrings_Function<std::vector<std::wstring>>(text, separator, keepEmpty, separatorIsSet);
}

std::list<std::wstring> SplitStrings2List(const std::wstring& text, std::wstring separator, bool keepEmpty,
                                          bool separatorIsSet)
{
    return SplitStrings_Function<std::list<std::wstring>>(text, separator, keepEmpty, separatorIsSet);
}

// ---- Joining -------------------------------------------------------------------------

std::wstring JoinStrings(const std::list<std::wstring>& items, std::wstring separator)
{
    return JoinStrings_Function(items, separator);
}

std::wstring JoinStrings(const std::vector<std::wstring>& items, std::wstring separator)
{
    return JoinStrings_Function(items, separator);
}

std::wstring JoinStrings(const std::set<std::wstring>& items, std::wstring separator)
{
    return JoinStrings_Function(items, separator);
}

std::string JoinStrings(const std::list<std::string>& items, std::string separator)
{
    return JoinStrings_Function(items, separator);
}

std::string JoinStrings(const std::vector<std::string>& items, std::string separator)
{
    return JoinStrings_Function(items, separator);
}

std::string JoinStrings(const std::set<std::string>& items, std::string separator)
{
    return JoinStrings_Function(items, separator);
}

std::wstring DWORD2wstring(uint32_t id)
{
    return wstring_format(L"%u", id);
}

template <class ContainerT>
std::wstring JoinIDs_Function(const ContainerT& ids, const std::wstring& separator)
{
    std::wstring out;
    // Each ID becomes non-empty decimal text, so every ID after the first gets a separator, zeros
    // included: {0, 0} gives "0;0".
    for (uint32_t id : ids) {
        if (!out.empty())
            out += separator;
        out += DWORD2wstring(id);
    }
    return out;
}

template std::wstring JoinIDs_Function(const std::vector<uint32_t>&, const std::wstring&);
template std::wstring JoinIDs_Function(const std::set<uint32_t>&, const std::wstring&);
template std::wstring JoinIDs_Function(const std::list<uint32_t>&, const std::wstring&);

std::wstring JoinIDs(const std::vector<uint32_t>& ids)
{
    return JoinIDs_Function(ids, L";");
}

std::wstring JoinIDs(const std::set<uint32_t>& ids)
{
    return JoinIDs_Function(ids, L";");
}

std::wstring JoinIDs(const std::list<uint32_t>& ids)
{
    return JoinIDs_Function(ids, L";");
}

std::wstring DWORDArrsy2wstring(const uint32_t* ids, int count, std::wstring separator)
{
    // A count of 0 or below returns before `ids` is read, so a null pointer with count 0 is
    // accepted.
    if (count <= 0)
        return std::wstring();
    // Copying into a vector lets raw arrays reuse the vector instantiation; `ids` must point to
    // `count` readable values.
    const std::vector<uint32_t> copy(ids, ids + count);
    return JoinIDs_Function(copy, separator);
}

// Lists as separated text: ID lists ("1;2;3"), name lists, lines of a file.
//
// Tokenising: the text is searched from the left for the separator (exact,
// case-sensitive, matches never overlap); the tokens are the pieces between
// matches, so a separator at either end or two in a row give empty tokens.
// An empty text gives no tokens at all; an empty separator never matches.
// With `separatorIsSet` every single character of the separator separates by
// itself (runs are not merged).
//
// Nothing here reports an error: an unreadable ID token becomes 0.
#pragma once

#include <cstdint>
#include <list>
#include <set>
#include <string>
#include <vector>

// ---- ID splitting (empty tokens always skipped) ---------------------------
// Tokens are read with sting2DWORD / wsting2DWORD: "0x" prefix hexadecimal,
// else decimal, trailing text ignored, no digits gives 0, low 32 bits kept.

// Adds the IDs of `text` to `ids`; removes nothing.
void SplitIDs(const std::string& text, std::set<uint32_t>& ids, std::string separator);
std::set<uint32_t> SplitIDs(const std::string& text, std::string separator);
void SplitIDs(const std::wstring& text, std::set<uint32_t>& ids, std::wstring separator);
std::set<uint32_t> SplitIDs(const std::wstring& text, std::wstring separator);

// Appends each converted non-empty token of `text` to `out` in text order
// (instantiated for wide text into a list with wsting2DWORD).
template <class StringT, class ContainerT, class ConvertT>
void SplitIDs_Function(const StringT& text, ContainerT& out, const StringT& separator,
                       ConvertT convert);

// IDs in text order, duplicates kept.
std::list<uint32_t> SplitIDs2List(const std::wstring& text, std::wstring separator);
std::vector<uint32_t> wstring2DWORDArray(const std::wstring& text, std::wstring separator);

// Decimal only (wcstol / strtoull base 10): "0x10" gives 0; out-of-range
// values saturate.
std::vector<int64_t> wstring2longArray(const std::wstring& text, std::wstring separator);
std::vector<uint64_t> string2DWORD64Array(const std::string& text, std::string separator);

// ---- String splitting -----------------------------------------------------
// keepEmpty true keeps empty tokens; a set collapses duplicates.

// Shared body of the string splitters (instantiated for the six containers).
template <class ContainerT, class StringT>
ContainerT SplitStrings_Function(const StringT& text, const StringT& separator, bool keepEmpty,
                                 bool separatorIsSet);

std::set<std::string> SplitStrings2Set(const std::string& text, std::string separator,
                                       bool keepEmpty = false, bool separatorIsSet = false);
std::vector<std::string> SplitStrings2Vector(const std::string& text, std::string separator,
                                             bool keepEmpty = false, bool separatorIsSet = false);
std::list<std::string> SplitStrings2List(const std::string& text, std::string separator,
                                         bool keepEmpty = false, bool separatorIsSet = false);
std::set<std::wstring> SplitStrings2Set(const std::wstring& text, std::wstring separator,
                                        bool keepEmpty = false, bool separatorIsSet = false);
std::vector<std::wstring> SplitStrings2Vector(const std::wstring& text, std::wstring separator,
                                              bool keepEmpty = false, bool separatorIsSet = false);
std::list<std::wstring> SplitStrings2List(const std::wstring& text, std::wstring separator,
                                          bool keepEmpty = false, bool separatorIsSet = false);

// ---- Joining --------------------------------------------------------------
// Elements in container order; the separator goes before an element only when
// the text built so far is not empty, so leading empty strings leave no
// separator. An empty container gives the empty string.

std::wstring JoinStrings(const std::list<std::wstring>& items, std::wstring separator);
std::wstring JoinStrings(const std::vector<std::wstring>& items, std::wstring separator);
std::wstring JoinStrings(const std::set<std::wstring>& items, std::wstring separator);
std::string JoinStrings(const std::list<std::string>& items, std::string separator);
std::string JoinStrings(const std::vector<std::string>& items, std::string separator);
std::string JoinStrings(const std::set<std::string>& items, std::string separator);

// An ID as decimal wide text ("%u").
std::wstring DWORD2wstring(uint32_t id);

// Shared body of the ID joiners (instantiated for vector, set and list).
template <class ContainerT>
std::wstring JoinIDs_Function(const ContainerT& ids, const std::wstring& separator);

// IDs in decimal separated by ";" (a set in ascending order).
std::wstring JoinIDs(const std::vector<uint32_t>& ids);
std::wstring JoinIDs(const std::set<uint32_t>& ids);
std::wstring JoinIDs(const std::list<uint32_t>& ids);

// `count` numbers (0 or more; a negative count gives the empty string) in
// decimal separated by `separator`, zeros included.
std::wstring DWORDArrsy2wstring(const uint32_t* ids, int count, std::wstring separator);

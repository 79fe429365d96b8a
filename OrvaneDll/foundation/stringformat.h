// printf-style formatting, byte counts, GUID and hex text, numbers read from
// text, character-class tests and case-insensitive comparisons.
//
// Nothing here sets a locale: character classes and case folding cover ASCII
// only. Failure is reported by the result (an empty string, false or 0);
// nothing throws except on exhausted memory.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cwchar>
#include <cwctype>
#include <string>

#include "OrvaneDll/foundation/CaseInsensitive.h"

// The GUID record printed by wstring_formatguid reads its numbers in machine
// byte order.
#include "OrvaneDll/foundation/Guid.h"

// ---- Formatting ----------------------------------------------------------

// printf into a narrow string. Empty for a null format, and when ten attempts
// (buffer from 512 bytes, grown to the reported length or doubled on an
// output error) give no complete text. A wide "%ls"/"%S" argument with a
// character the process locale cannot convert makes every attempt fail.
std::string string_format(const char* format, ...) __attribute__((format(printf, 1, 2)));

// printf into a wide string ("%S" or "%ls" takes a wide string, "%s" a narrow
// one converted with the process locale). Empty for a null format and after
// ten failed attempts (buffer 512 ... 262,144 characters), so a text of
// 262,144 characters or more, or a narrow argument the locale cannot
// convert, gives the empty string. Pass wide arguments for names.
std::wstring wstring_format(const wchar_t* format, ...);

// Byte count with two decimals and a unit: "0Byte" ... "1023Byte", "1.50KB",
// "1KB" (".00" trimmed), up to "EB". The count is rounded to single precision.
std::wstring wstring_formatbytes(uint64_t bytes);

// Byte count in whole units, rounded down: "1023B", "1KB", ... "15EB".
std::wstring wstring_formatbytesshort(uint64_t bytes);

// "{XXXXXXXX-XXXX-xxxx-XXXX-XXXXXXXXXXXX}" (38 characters; the third group
// is lower-case). A null pointer gives the empty string.
std::wstring wstring_formatguid(const _GUID* guid);

// ---- Hex text and bytes --------------------------------------------------

// Lenient: each of the length/2 pairs is read with strtol base 16 (blanks and
// a sign accepted, a pair without hex digits gives 0, the low 8 bits kept).
// True when every pair fitted; false as soon as the buffer is full with pairs
// left (the earlier bytes stay written). A length below 2 gives true.
bool HexToByte(const char* text, int length, unsigned char* buffer, int capacity);

// Bytes to upper-case hex pairs, high nibble first. The output is emptied
// first; false (with an empty output) only for a negative length.
bool CharStr2HexStrA(const unsigned char* data, int length, std::string& out);
bool CharStr2HexStrW(const unsigned char* data, int length, std::wstring& out);

// Strict: decodes pairs of hex digits (either case) from the start until the
// first non-hex character, a single character left, or a full buffer. True
// exactly when the whole text was decoded; the bytes of earlier pairs stay
// written on false. An empty text gives true; a capacity below 1 with a
// non-empty text gives false.
bool HexStr2CharStrA(const std::string& hex, unsigned char* buffer, int capacity);

// ---- Numbers from text ---------------------------------------------------

// strtoul rules: blanks skipped, a sign accepted, stops at the first non-digit,
// 0 when there is no digit, low 32 bits kept. Base 16 when the text is longer
// than two characters and starts "0x"/"0X", else base 10 (leading zeros are
// not octal; "0x" alone gives 0).
uint32_t sting2DWORD(const std::string& text);
uint32_t wsting2DWORD(const std::wstring& text);

// Digit value of an ASCII decimal digit, 0 for any other character.
uint32_t wchar2DWORD(wchar_t c);

// ---- Character tests -----------------------------------------------------
// A text is in a class when every character is: an empty text (or a length
// of 0) is in every class. Lengths must not be negative. Only ASCII
// characters belong to any class.

// Shared body of the class tests: copies the character or text into a string
// and tests every character with `Pred` (an ASCII classification).
template <class CharT, class Pred>
bool char_is_something(const CharT* text, int length, Pred pred)
{
    std::basic_string<CharT> copy(text, text + length);
    return std::all_of(copy.begin(), copy.end(), pred);
}
template <class CharT, class Pred>
bool char_is_something(CharT c, Pred pred)
{
    return char_is_something(&c, 1, pred);
}

bool char_is_print(char c);                        // 0x20-0x7E
bool char_is_print(const char* text, int length);
bool char_is_cntrl(char c);                        // 0x00-0x1F, 0x7F
bool char_is_digit(char c);
bool char_is_digit(const char* text, int length);
bool char_is_alphanumeric(char c);
bool char_is_hexdigit(char c);                     // 0-9 A-F a-f
bool wchar_is_print(const wchar_t* text, int length);
bool wchar_is_digit(wchar_t c);
bool wchar_is_digit(const wchar_t* text, int length);
bool wchar_is_alphanumeric(wchar_t c);
bool wchar_is_alphanumeric(const wchar_t* text, int length);
bool wchar_is_alpha(wchar_t c);
bool wchar_is_hexdigit(wchar_t c);
bool string_is_digit(const std::string& text);
bool wstring_is_digit(const std::wstring& text);
bool char_is_ascii(char c);                        // below 0x80
bool wchar_is_ascii(const wchar_t* text, int length);
bool wchar_is_ascii(const std::wstring& text);

// ---- Comparison and copying ----------------------------------------------
// The comparisons fold ASCII letters only and compare whole texts (over the
// longer length); the result is negative, 0 or positive like strcasecmp.

// A null `other` gives text.size() (0, equal, only for an empty text).
int stringicmp(const std::string& text, const char* other);
int wstringicmp(const std::wstring& text, const wchar_t* other);
// Null pointers: (p, null) gives wcslen(p), (null, p) gives -wcslen(p),
// (null, null) gives 0.
int wstringicmp(const wchar_t* a, const wchar_t* b);
int wstring2icmp(const std::wstring& a, const std::wstring& b);


// True when `part` occurs in `text` ignoring ASCII letter case; an empty part
// always occurs.
template <class StringT>
bool string_contains(const StringT& text, const StringT& part);
extern template bool string_contains<std::wstring>(const std::wstring&, const std::wstring&);
extern template bool string_contains<std::string>(const std::string&, const std::string&);

// Copies the text and its terminator into a field of `capacity` characters;
// a text that does not fit is cut to capacity - 1 characters, so the field is
// always terminated. Writes nothing for a capacity of 0. Returns the field.
wchar_t* wstringcopy(wchar_t* field, uint64_t capacity, const std::wstring& text);

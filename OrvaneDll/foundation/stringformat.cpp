// Formatting, hex text, number parsing and ASCII-only character tests and
// comparisons. Case folding and classes are done here by hand on ASCII so the
// result never depends on a locale a window toolkit might set.
#include "OrvaneDll/foundation/stringformat.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// string_format and wstring_format try at most this many buffer sizes, starting at
// kFormatFirstSize characters.
constexpr int kFormatAttempts = 10;
constexpr size_t kFormatFirstSize = 512;

// Gives the code unit as an unsigned number. char goes through unsigned char, so a byte such as
// 0xE9 tests as 233 rather than a negative value and never matches an ASCII range.
template <class CharT>
uint32_t Unit(CharT c)
{
    if constexpr (sizeof(CharT) == 1)
        return static_cast<unsigned char>(c);
    else
        return static_cast<uint32_t>(c);
}

template <class CharT>
bool IsAsciiDigit(CharT c)
{
    const uint32_t u = Unit(c);
    return u >= '0' && u <= '9';
}

template <class CharT>
bool IsAsciiAlpha(CharT c)
{
    const uint32_t u = Unit(c);
    return (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z');
}

template <class CharT>
bool IsAsciiHex(CharT c)
{
    const uint32_t u = Unit(c);
    return IsAsciiDigit(c) || (u >= 'A' && u <= 'F') || (u >= 'a' && u <= 'f');
}

// Printable means space through tilde only; tab, newline and every non-ASCII unit fail.
template <class CharT>
bool IsAsciiPrint(CharT c)
{
    const uint32_t u = Unit(c);
    return u >= 0x20 && u <= 0x7E;
}

template <class CharT>
bool IsAsciiAlnum(CharT c)
{
    return IsAsciiDigit(c) || IsAsciiAlpha(c);
}

// Only A-Z and a-z are mapped. Every other unit, including accented letters, comes back unchanged.
uint32_t FoldLower(uint32_t u)
{
    return (u >= 'A' && u <= 'Z') ? u + ('a' - 'A') : u;
}

uint32_t FoldUpper(uint32_t u)
{
    return (u >= 'a' && u <= 'z') ? u - ('a' - 'A') : u;
}

// strncasecmp semantics (stops at a terminator of either text) with ASCII
// folding; gives -1, 0 or 1.
template <class CharT>
int AsciiNCaseCmp(const CharT* a, const CharT* b, size_t n)
{
    // Example: "abc" against "ABD" folds to equal units until 'c' < 'd', giving -1. "ab" against
    // "abc" meets the terminator 0 against 'c' and also gives -1.
    for (size_t i = 0; i < n; ++i) {
        const uint32_t ca = FoldLower(Unit(a[i]));
        const uint32_t cb = FoldLower(Unit(b[i]));
        if (ca != cb)
            return ca < cb ? -1 : 1;
        // Both units are equal at this point, so a 0 means both texts ended together and the rest
        // of n is not read.
        if (ca == 0)
            return 0;
    }
    return 0;
}

// Gives the value of one hex digit in either case, or -1 for anything else. HexStr2CharStrA treats
// -1 as the end of the valid input.
int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

template <class StringT>
bool CharStr2HexStr(const unsigned char* data, int length, StringT& out)
{
    static const char kDigits[] = "0123456789ABCDEF";
    // The output is cleared first, so a false return for a negative length leaves it empty. A
    // length of 0 gives an empty text and true.
    out.clear();
    if (length < 0)
        return false;
    out.reserve(static_cast<size_t>(length) * 2);
    for (int i = 0; i < length; ++i) {
        out.push_back(static_cast<typename StringT::value_type>(kDigits[data[i] >> 4]));
        out.push_back(static_cast<typename StringT::value_type>(kDigits[data[i] & 0x0F]));
    }
    return true;
}

// Requires at least one character after the 0x, so "0x" alone is not treated as hex.
template <class CharT>
bool HasHexPrefix(const std::basic_string<CharT>& text)
{
    return text.size() > 2 && text[0] == CharT('0') && (text[1] == CharT('x') || text[1] == CharT('X'));
}

}  // namespace

// ---- Formatting ------------------------------------------------------------

std::string string_format(const char* format, ...)
{
    if (format == nullptr)
        return std::string();
    std::vector<char> buffer(kFormatFirstSize, '\0');
    // vsnprintf returns the length it needed, so a second attempt normally fits. Example: 600
    // characters of output return 600, which is not less than 512, so the buffer becomes 601 and
    // the next call fits. A negative result doubles the buffer. va_start runs on every attempt
    // because each call consumes the argument list.
    for (int attempt = 0; attempt < kFormatAttempts; ++attempt) {
        va_list args;
        va_start(args, format);
        const int length = std::vsnprintf(buffer.data(), buffer.size(), format, args);
        va_end(args);
        if (length < 0) {
            buffer.assign(buffer.size() * 2, '\0');
        } else if (static_cast<size_t>(length) < buffer.size()) {
            return std::string(buffer.data(), static_cast<size_t>(length));
        } else {
            buffer.assign(static_cast<size_t>(length) + 1, '\0');
        }
    }
    // Reached only when every attempt failed, in which case the caller gets an empty text.
    return std::string();
}

std::wstring wstring_format(const wchar_t* format, ...)
{
    if (format == nullptr)
        return std::wstring();
    // The wide printf cannot tell "too small" from an output error, so the
    // buffer only doubles; the attempt limit bounds it at 262,144 characters.
    std::vector<wchar_t> buffer(kFormatFirstSize, L'\0');
    for (int attempt = 0; attempt < kFormatAttempts; ++attempt) {
        va_list args;
        va_start(args, format);
        const int length = std::vswprintf(buffer.data(), buffer.size(), format, args);
        va_end(args);
        // On success vswprintf returns the number of characters written, not counting the
        // terminator.
        if (length >= 0)
            return std::wstring(buffer.data(), static_cast<size_t>(length));
        if (attempt + 1 < kFormatAttempts)
            buffer.assign(buffer.size() * 2, L'\0');
    }
    return std::wstring();
}

std::wstring wstring_formatbytes(uint64_t bytes)
{
    struct ByteUnit {
        int shift;
        const wchar_t* format;
    };
    static const ByteUnit kUnits[] = {
        {60, L"%.2fEB"}, {50, L"%.2fPB"}, {40, L"%.2fTB"},
        {30, L"%.2fGB"}, {20, L"%.2fMB"}, {10, L"%.2fKB"},
    };
    // Units are tried from the largest down, so the first shift that leaves a nonzero quotient
    // picks the unit. Example: 1536 bytes gives 1.5 and "1.50KB"; 2048 gives "2.00KB", from which
    // ".00" is removed to leave "2KB".
    for (const ByteUnit& unit : kUnits) {
        if (bytes >> unit.shift == 0)
            continue;
        // Single precision on purpose: 1073741823 shows as 1024MB.
        const float scale = 1.0f / static_cast<float>(uint64_t(1) << unit.shift);
        const float value = static_cast<float>(bytes) * scale;
        std::wstring text = wstring_format(unit.format, static_cast<double>(value));
        // Only an exact ".00" is removed, so "1.50KB" keeps both decimals.
        const size_t dot = text.find(L".00");
        if (dot != std::wstring::npos)
            text.erase(dot, 3);
        return text;
    }
    // Values below 1024 print as a whole count, such as "500Byte".
    return wstring_format(L"%lldByte", static_cast<long long>(bytes));
}

std::wstring wstring_formatbytesshort(uint64_t bytes)
{
    struct ByteUnit {
        int shift;
        const wchar_t* format;
    };
    static const ByteUnit kUnits[] = {
        {60, L"%lldEB"}, {50, L"%lldPB"}, {40, L"%lldTB"},
        {30, L"%lldGB"}, {20, L"%lldMB"}, {10, L"%lldKB"},
    };
    // The quotient is truncated, not rounded: 1536 gives "1KB" and 1023 gives "1023B".
    for (const ByteUnit& unit : kUnits) {
        if (bytes >> unit.shift != 0)
            return wstring_format(unit.format, static_cast<long long>(bytes >> unit.shift));
    }
    return wstring_format(L"%lldB", static_cast<long long>(bytes));
}

std::wstring wstring_formatguid(const _GUID* guid)
{
    if (guid == nullptr)
        return std::wstring();
    // The eight bytes of Data4 are printed as two pairs, then six, after the three leading fields.
    const uint8_t* d = guid->Data4;
    return wstring_format(L"{%08X-%04X-%04x-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                          static_cast<unsigned>(guid->Data1), static_cast<unsigned>(guid->Data2),
                          static_cast<unsigned>(guid->Data3), d[0], d[1], d[2], d[3], d[4], d[5],
                          d[6], d[7]);
}

// ---- Hex text and bytes ------------------------------------------------------

bool HexToByte(const char* text, int length, unsigned char* buffer, int capacity)
{
    // Fewer than two characters convert nothing and succeed. An odd final character is ignored,
    // since only length / 2 pairs are read.
    if (length < 2)
        return true;
    const int pairs = length / 2;
    for (int i = 0; i < pairs; ++i) {
        // Fails as soon as a pair would go past capacity; the pairs before it have already been
        // written.
        if (i >= capacity)
            return false;
        // Each pair is copied into its own terminated text so that strtol reads just those two
        // characters.
        const char pair[3] = {text[2 * i], text[2 * i + 1], '\0'};
        buffer[i] = static_cast<unsigned char>(std::strtol(pair, nullptr, 16) & 0xFF);
    }
    return true;
}

bool CharStr2HexStrA(const unsigned char* data, int length, std::string& out)
{
    return CharStr2HexStr(data, length, out);
}

bool CharStr2HexStrW(const unsigned char* data, int length, std::wstring& out)
{
    return CharStr2HexStr(data, length, out);
}

// Empty input succeeds without writing anything; any other input needs room for at least one byte.
bool HexStr2CharStrA(const std::string& hex, unsigned char* buffer, int capacity)
{
    if (hex.empty())
        return true;
    if (capacity < 1)
        return false;
    size_t pos = 0;
    int written = 0;
    // Stops at the first character that is not a hex digit, at a lone last character, or when
    // capacity is full.
    while (hex.size() - pos >= 2 && written < capacity) {
        const int high = HexValue(hex[pos]);
        const int low = HexValue(hex[pos + 1]);
        if (high < 0 || low < 0)
            break;
        buffer[written++] = static_cast<unsigned char>((high << 4) | low);
        pos += 2;
    }
    // True only if every character was consumed. Example: "0A1" writes 0x0A, stops with one
    // character left and returns false; "0A1B" with capacity 1 writes 0x0A and returns false.
    return pos == hex.size();
}

// ---- Numbers from text ---------------------------------------------------------

uint32_t sting2DWORD(const std::string& text)
{
    // Example: "0x1F" gives 31 and "12abc" gives 12. In base 16 strtoul itself skips the 0x
    // prefix, and it returns 0 when no digits parse.
    const int base = HasHexPrefix(text) ? 16 : 10;
    return static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, base));
}

uint32_t wsting2DWORD(const std::wstring& text)
{
    const int base = HasHexPrefix(text) ? 16 : 10;
    return static_cast<uint32_t>(std::wcstoul(text.c_str(), nullptr, base));
}

uint32_t wchar2DWORD(wchar_t c)
{
    // Only '0' to '9' give a value; any other character, a hex letter included, gives 0.
    return IsAsciiDigit(c) ? static_cast<uint32_t>(c - L'0') : 0;
}

// ---- Character tests -------------------------------------------------------------

bool char_is_print(char c) { return char_is_something(c, IsAsciiPrint<char>); }
bool char_is_print(const char* text, int length) { return char_is_something(text, length, IsAsciiPrint<char>); }
bool char_is_cntrl(char c)
{
    // Control means any unit below 0x20, plus DEL (0x7F).
    return char_is_something(c, [](char x) { return Unit(x) < 0x20 || Unit(x) == 0x7F; });
}
bool char_is_digit(char c) { return char_is_something(c, IsAsciiDigit<char>); }
bool char_is_digit(const char* text, int length) { return char_is_something(text, length, IsAsciiDigit<char>); }
bool char_is_alphanumeric(char c) { return char_is_something(c, IsAsciiAlnum<char>); }
bool char_is_hexdigit(char c) { return char_is_something(c, IsAsciiHex<char>); }
bool wchar_is_print(const wchar_t* text, int length)
{
    return char_is_something(text, length, IsAsciiPrint<wchar_t>);
}
bool wchar_is_digit(wchar_t c) { return char_is_something(c, IsAsciiDigit<wchar_t>); }
bool wchar_is_digit(const wchar_t* text, int length)
{
    return char_is_something(text, length, IsAsciiDigit<wchar_t>);
}
bool wchar_is_alphanumeric(wchar_t c) { return char_is_something(c, IsAsciiAlnum<wchar_t>); }
bool wchar_is_alphanumeric(const wchar_t* text, int length)
{
    return char_is_something(text, length, IsAsciiAlnum<wchar_t>);
}
bool wchar_is_alpha(wchar_t c) { return char_is_something(c, IsAsciiAlpha<wchar_t>); }
bool wchar_is_hexdigit(wchar_t c) { return char_is_something(c, IsAsciiHex<wchar_t>); }

bool string_is_digit(const std::string& text)
{
    for (char c : text)
        if (!IsAsciiDigit(c))
            return false;
    return true;
}

bool wstring_is_digit(const std::wstring& text)
{
    for (wchar_t c : text)
        if (!IsAsciiDigit(c))
            return false;
    return true;
}

// Bytes 0x80 and above are not ASCII, whatever the signedness of char.
bool char_is_ascii(char c)
{
    return Unit(c) < 0x80;
}

bool wchar_is_ascii(const wchar_t* text, int length)
{
    for (int i = 0; i < length; ++i)
        if (Unit(text[i]) >= 0x80)
            return false;
    return true;
}

bool wchar_is_ascii(const std::wstring& text)
{
    return wchar_is_ascii(text.data(), static_cast<int>(text.size()));
}

// ---- Comparison and copying --------------------------------------------------------

int stringicmp(const std::string& text, const char* other)
{
    // A null other gives the length of text as the result.
    if (other == nullptr)
        return static_cast<int>(text.size());
    // n is the longer of the two lengths, so the comparison always reaches the terminator of the
    // shorter text.
    return AsciiNCaseCmp(text.c_str(), other, std::max(text.size(), std::strlen(other)));
}

int wstringicmp(const std::wstring& text, const wchar_t* other)
{
    if (other == nullptr)
        return static_cast<int>(text.size());
    return AsciiNCaseCmp(text.c_str(), other, std::max(text.size(), std::wcslen(other)));
}

int wstringicmp(const wchar_t* a, const wchar_t* b)
{
    if (a == nullptr && b == nullptr)
        return 0;
    // With one side null, the result is the other side's length, negated when a is the null one.
    if (b == nullptr)
        return static_cast<int>(std::wcslen(a));
    if (a == nullptr)
        return -static_cast<int>(std::wcslen(b));
    return AsciiNCaseCmp(a, b, std::max(std::wcslen(a), std::wcslen(b)));
}

int wstring2icmp(const std::wstring& a, const std::wstring& b)
{
    return AsciiNCaseCmp(a.c_str(), b.c_str(), std::max(a.size(), b.size()));
}

// Case-insensitive substring test by brute force, folding with FoldUpper on ASCII only. An empty
// part is found in any text.
template <class StringT>
bool string_contains(const StringT& text, const StringT& part)
{
    if (part.empty())
        return true;
    if (part.size() > text.size())
        return false;
    // Each start position compares part unit by unit; i reaching part.size() means a full match.
    for (size_t start = 0; start + part.size() <= text.size(); ++start) {
        size_t i = 0;
        while (i < part.size() && FoldUpper(Unit(text[start + i])) == FoldUpper(Unit(part[i])))
            ++i;
        if (i == part.size())
            return true;
    }
    return false;
}

template bool string_contains<std::wstring>(const std::wstring&, const std::wstring&);
template bool string_contains<std::string>(const std::string&, const std::string&);

// Example: capacity 4 and the text "hello" store "hel" plus a terminator. Capacity 0 writes
// nothing and returns field unchanged.
wchar_t* wstringcopy(wchar_t* field, uint64_t capacity, const std::wstring& text)
{
    if (capacity == 0)
        return field;
    // Cut to capacity - 1 so the field always stays a terminated text.
    const size_t count = static_cast<size_t>(std::min<uint64_t>(text.size(), capacity - 1));
    std::wmemcpy(field, text.data(), count);
    field[count] = L'\0';
    return field;
}

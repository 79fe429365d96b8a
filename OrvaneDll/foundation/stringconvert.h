// Conversions between the wide text every program holds (32-bit wchar_t, one
// code point per character) and the narrow, UTF-8 and UTF-16 forms met at
// the edges: system calls, messages and files, VHD parent-name fields.
//
// None of these functions throws. The locale conversions give the empty
// string on any failure (never a partial text); the UTF conversions never
// fail but drop what they cannot decode:
//   - out of the wide form, a unit above 0x10FFFF or in 0xD800-0xDFFF is dropped;
//   - UTF-8 in: a byte 0x80-0xC1 or 0xF5-0xFF where a character starts is
//     dropped alone; a broken sequence is dropped together with the byte that
//     broke it (which is not decoded again); a truncated tail ends the text;
//     overlong forms, surrogates and values above 0x10FFFF are dropped;
//     a byte-order mark stays in the text as U+FEFF;
//   - UTF-16 in: a lone low surrogate is dropped alone, a high surrogate at
//     the end is dropped, a high surrogate followed by anything but a low
//     surrogate is dropped together with that unit.
#pragma once

#include <string>

// Wide text to the process-locale encoding (the environment's locale, as the
// file-system path class resolves it once per process). Empty when any
// character cannot be represented or the locale cannot be created.
std::string ws2s(const std::wstring& text);

// Process-locale encoding to wide text. Empty when any byte sequence is
// invalid or truncated in that encoding, or the locale cannot be created.
std::wstring s2ws(const std::string& text);

// UTF-32 to UTF-8 (shortest forms, no byte-order mark; U+0000 gives a 0 byte).
std::string ws2utf8(const std::wstring& text);

// UTF-8 to UTF-32, dropping undecodable input as described above.
std::wstring utf82ws(const std::string& text);

// The conversion behind both to_utf16 overloads: decodes the input (UTF-8 for
// narrow, UTF-32 for wide) and encodes UTF-16 in machine byte order, with
// surrogate pairs for code points above 0xFFFF.
template <class StringT>
std::u16string to_utf16_(StringT text);

// UTF-8 to UTF-16.
std::u16string to_utf16(const std::string& text);

// UTF-32 to UTF-16.
std::u16string to_utf16(const std::wstring& text);

// UTF-16 (machine byte order) to UTF-32.
std::wstring utf16_to_wstring(const std::u16string& text);

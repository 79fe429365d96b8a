// The small text functions of the web router: percent coding, the content
// type of a served file, and the file path of a request target under the
// document root. Narrow byte strings (UTF-8 as received), no state.
#pragma once

#include <string>
#include <string_view>

unsigned char ToHex(unsigned char x);
unsigned char FromHex(unsigned char c);
std::string UrlEncode(const std::string& text);
// A '%' with fewer than two characters after it is kept as it stands.
std::string UrlDecode(const std::string& text);
std::string_view mime_type(std::string_view path);
// The decoded target cut at '?', with every "/../" step removed (never
// followed), appended to the base less one trailing '/'.
std::string path_cat(std::string_view base, std::string_view target);

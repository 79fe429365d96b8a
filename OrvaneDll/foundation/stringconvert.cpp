// Wide text to and from the locale, UTF-8 and UTF-16 forms. The UTF forms go
// through boost.locale's header-only converter with its skipping method, so
// every program drops undecodable input the same way.
#include "OrvaneDll/foundation/stringconvert.h"

#include <boost/filesystem/path.hpp>
#include <boost/locale/encoding_utf.hpp>

#include <algorithm>
#include <cwchar>
#include <locale>

namespace {

using Codecvt = std::codecvt<wchar_t, char, std::mbstate_t>;

// The path class resolves the environment's locale once and keeps it; using
// its facet keeps file names and every other locale text consistent.
const Codecvt& LocaleFacet()
{
    return boost::filesystem::path::codecvt();
}

}  // namespace

std::string ws2s(const std::wstring& text)
{
    if (text.empty())
        return std::string();
    try {
        const Codecvt& facet = LocaleFacet();
        std::string out(text.size() * static_cast<size_t>(std::max(facet.max_length(), 1)), '\0');
        std::mbstate_t state{};
        const wchar_t* fromNext = nullptr;
        char* toNext = nullptr;
        const auto result = facet.out(state, text.data(), text.data() + text.size(), fromNext,
                                      out.data(), out.data() + out.size(), toNext);
        // Anything short of a complete conversion gives no text at all: a
        // partial name would silently point at a different file.
        if (result != Codecvt::ok || fromNext != text.data() + text.size())
            return std::string();
        // Stateful encodings need their shift state reset at the end.
        if (!std::mbsinit(&state)) {
            std::string tail(16, '\0');
            char* tailNext = nullptr;
            if (facet.unshift(state, tail.data(), tail.data() + tail.size(), tailNext) != Codecvt::ok)
                return std::string();
            out.resize(static_cast<size_t>(toNext - out.data()));
            out.append(tail.data(), tailNext);
            return out;
        }
        out.resize(static_cast<size_t>(toNext - out.data()));
        return out;
    } catch (...) {
        return std::string();
    }
}

std::wstring s2ws(const std::string& text)
{
    if (text.empty())
        return std::wstring();
    try {
        const Codecvt& facet = LocaleFacet();
        // Every output character consumes at least one input byte.
        std::wstring out(text.size(), L'\0');
        std::mbstate_t state{};
        const char* fromNext = nullptr;
        wchar_t* toNext = nullptr;
        const auto result = facet.in(state, text.data(), text.data() + text.size(), fromNext,
                                     out.data(), out.data() + out.size(), toNext);
        // A truncated sequence at the end is "consumed" into the state, so a
        // complete conversion must also end in the initial state.
        if (result != Codecvt::ok || fromNext != text.data() + text.size() || !std::mbsinit(&state))
            return std::wstring();
        out.resize(static_cast<size_t>(toNext - out.data()));
        return out;
    } catch (...) {
        return std::wstring();
    }
}

std::string ws2utf8(const std::wstring& text)
{
    try {
        return boost::locale::conv::utf_to_utf<char>(text, boost::locale::conv::skip);
    } catch (...) {
        return std::string();
    }
}

std::wstring utf82ws(const std::string& text)
{
    try {
        return boost::locale::conv::utf_to_utf<wchar_t>(text, boost::locale::conv::skip);
    } catch (...) {
        return std::wstring();
    }
}

template <class StringT>
std::u16string to_utf16_(StringT text)
{
    try {
        return boost::locale::conv::utf_to_utf<char16_t>(text, boost::locale::conv::skip);
    } catch (...) {
        return std::u16string();
    }
}

template std::u16string to_utf16_<std::string>(std::string);
template std::u16string to_utf16_<std::wstring>(std::wstring);

std::u16string to_utf16(const std::string& text)
{
    return to_utf16_<std::string>(text);
}

std::u16string to_utf16(const std::wstring& text)
{
    return to_utf16_<std::wstring>(text);
}

std::wstring utf16_to_wstring(const std::u16string& text)
{
    try {
        return boost::locale::conv::utf_to_utf<wchar_t>(text, boost::locale::conv::skip);
    } catch (...) {
        return std::wstring();
    }
}

// Names of an image in transfer.
#include "OrvaneInstall/transfer/ImageName.h"

#include <algorithm>
#include <cwctype>
#include <vector>

#include "OrvaneDll/foundation/stringconvert.h"
#include "OrvaneDll/foundation/stringlist.h"

namespace fs = boost::filesystem;

namespace
{
// The fixed file names of the local VHD set: an outside name must never
// replace one of them.
constexpr const wchar_t* kReservedNames[] = {L"child.vhd", L"child1.vhd", L"child_bak.vhd", L"super.vhd",
                                              L"restore.vhd"};

// Lowercases each wide character with towlower, which follows the current C locale, so the suffix
// and reserved-name tests below ignore letter case.
std::wstring Lower(std::wstring text)
{
    for (auto& c : text)
        c = wchar_t(std::towlower(wint_t(c)));
    return text;
}
}  // namespace

fs::path IMAGE_DETAIL_::GenVersionFilePath(const fs::path& path, int64_t version)
{
    // For example, "d:/img/win.vhd" with version 132 becomes "win_132.vhd" in "d:/img". The stem
    // and extension are split at the last dot only.
    const std::string name = path.stem().string() + "_" + std::to_string(version) + path.extension().string();
    return path.parent_path() / name;
}

fs::path IMAGE_DETAIL_::GenTempFilePath() const
{
    fs::path p = GenVersionFilePath();
    // The ".tmp" is added after the whole name, so "win_132.vhd" becomes "win_132.vhd.tmp" and the
    // ".vhd" is kept.
    p += ".tmp";
    return p;
}

fs::path IMAGE_DETAIL_::GenNoVersionFilePath(const fs::path& path, uint64_t* version)
{
    const std::wstring stem = utf82ws(path.stem().string());
    std::vector<std::wstring> pieces = SplitStrings2Vector(stem, L"_", true);
    if (pieces.size() >= 2)
    {
        const std::wstring& last = pieces.back();
        // Nineteen digits stay below 10^19, which is under the uint64_t maximum, so the sum below
        // cannot wrap. An empty last piece passes this all_of test, so a trailing bare "_" is
        // dropped with version 0.
        if (std::all_of(last.begin(), last.end(), [](wchar_t c) { return c >= L'0' && c <= L'9'; }) &&
            last.size() <= 19)
        {
            uint64_t value = 0;
            for (wchar_t c : last)
                value = value * 10 + uint64_t(c - L'0');
            if (version)
                *version = value;
            pieces.pop_back();
            // The other pieces are joined again with "_", so only the last underscore goes:
            // "my_win_7.vhd" becomes "my_win.vhd" with version 7.
            return path.parent_path() / (ws2utf8(JoinStrings(pieces, L"_")) + path.extension().string());
        }
    }
    if (version)
        *version = 0;
    return path;
}

bool IsSafeImageName(const std::wstring& name)
{
    if (name.empty() || name == L"." || name == L"..")
        return false;
    // The limit is measured in UTF-8 bytes, not characters, so a name in a non-Latin script
    // reaches it with fewer letters.
    if (ws2utf8(name).size() > 255)
        return false;
    for (wchar_t c : name)
    {
        // This refuses C0 control characters, DEL and the C1 range 0x80–0x9F.
        if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0))
            return false;
        // A separator would let the name reach another folder, and each of the other characters is
        // also refused.
        if (c == L'/' || c == L'\\' || c == L'"' || c == L';' || c == L'$' || c == L'`')
            return false;
    }
    const std::wstring lower = Lower(name);
    if (lower.size() < 4 || lower.compare(lower.size() - 4, 4, L".vhd") != 0)
        return false;
    for (const wchar_t* reserved : kReservedNames)
        if (lower == reserved)
            return false;
    return true;
}

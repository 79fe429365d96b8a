/*
 * Installs boot files onto a boot volume: it copies the message, bootmgr, menu, vboot, grub2 and
 * Linux menu trees from a source folder, turns a grub4dos menu's timeout to 0, and has CVHDBootMng
 * create or fix child and super VHD files. Each step returns its own success, and on failure
 * Report writes that step's install error code through the optional error pointer. The steps share
 * no state, and the code here sets no order among them.
 */
#include "OrvaneInstall/bootvol/BootInstall.h"

#include <algorithm>
#include <cwctype>
#include <list>

#include <boost/filesystem/operations.hpp>

#include "OrvaneDll/foundation/filesystem.h"
#include "OrvaneInstall/bootvol/VHDBootMng.h"

namespace fs = boost::filesystem;

namespace
{
// The code is written only on failure and only through a non-null pointer; success leaves *error
// as it was, so after several steps it holds the code of the last one that failed.
bool Report(bool ok, unsigned* error, unsigned code)
{
    if (!ok && error != nullptr)
        *error = code;
    return ok;
}

// Matches "timeout" in any letter case anywhere in the line, so a line such as "#Timeout 5" also
// counts.
bool HasTimeout(const std::wstring& line)
{
    std::wstring lower(line);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](wchar_t c) { return wchar_t(std::towlower(c)); });
    return lower.find(L"timeout") != std::wstring::npos;
}
}  // namespace

// True when the presence of the regular file matches `on`; a filesystem error reads as "not a
// regular file".
bool ChangeToDisklessMode_MBR(bool on, const std::wstring& name, const fs::path& folder)
{
    boost::system::error_code ec;
    return fs::is_regular_file(folder / name, ec) == on;
}

bool HideGrub4DosMenu(const fs::path& menu)
{
    std::list<std::wstring> lines;
    if (!IsFile(menu) || !ReadTxtFile_List(menu, lines, true) || lines.empty())
        return false;
    // Only the first line that mentions a timeout is replaced, and it is replaced whole; a menu
    // with no such line is left unwritten and gives false.
    const auto line = std::find_if(lines.begin(), lines.end(), HasTimeout);
    if (line == lines.end())
        return false;
    *line = L"timeout 0";
    return WriteTextFile_List(menu, lines, L"\n");
}

bool CopyMessage(const fs::path& source, const fs::path& target, unsigned* error)
{
    return Report(Copy_File(source / "message", target / "message", true), error, kInstallErrorMessage);
}

bool CopyBootmgr(const fs::path& source, const std::wstring& volume, unsigned* error)
{
    const fs::path root(volume);
    // The DLL is copied only after bootmgr copied, so a failure of either gives
    // kInstallErrorBootmgr.
    bool ok = Copy_File(source / L"win10x64\\bootmgr", root / L"bootmgr", false);
    if (ok)
        ok = Copy_File(source / L"win10x64\\Boot\\bootvhd.dll", root / L"Boot\\bootvhd.dll", false);
    return Report(ok, error, kInstallErrorBootmgr);
}

bool CopyMenu(const fs::path& source, const std::wstring& volume, unsigned* error)
{
    return Report(Copy_File(source / "menu.lst", fs::path(volume) / "menu.lst", true), error, kInstallErrorMenu);
}

bool CopyVboot(const fs::path& source, const std::wstring& volume, const fs::path& image, unsigned* error)
{
    // The outcome of the directory copy is not checked; only the grub.cfg update decides the
    // result.
    Copy_Directory(source / "vbootmenu", fs::path(volume));
    const bool ok = CVHDBootMng::UpdateGrubConfig(image, fs::path(volume) / L"vboot\\grub\\grub.cfg", true);
    return Report(ok, error, kInstallErrorVboot);
}

bool CopyUbuntu18Menu(bool enabled, const fs::path& source, const std::wstring& volume, unsigned* error)
{
    if (!enabled)
        return true;
    return Report(Copy_Directory(source / "ubuntu18x64", fs::path(volume)), error, kInstallErrorUbuntu18);
}

bool CopyDeepInMenu(bool enabled, const fs::path& source, const std::wstring& volume, unsigned* error)
{
    if (!enabled)
        return true;
    return Report(Copy_Directory(source / "deepin", fs::path(volume)), error, kInstallErrorDeepIn);
}

bool CopyGrub2(const fs::path& source, const std::wstring& volume, bool hideMenu, unsigned* error)
{
    const bool ok = Copy_Directory(source, fs::path(volume));
    if (hideMenu)
    {
        // Hiding the menus does not change the result, which comes only from the directory copy.
        HideGrub4DosMenu(fs::path(volume) / "menu.lst");
        HideGrub4DosMenu(fs::path(volume) / L"EFI\\grub" / "menu.lst");
    }
    return Report(ok, error, kInstallErrorMenu);
}

bool CreateChildVHDFile(const fs::path& base, bool child1, unsigned* error)
{
    return Report(CVHDBootMng::CreateChildVHDFile(base, child1), error, kInstallErrorChild);
}

bool FixChild1VHDFile(const fs::path& path, unsigned* error)
{
    return Report(CVHDBootMng::FixChild1VHDFile(path), error, kInstallErrorChild);
}

bool CreateSuperVHDFile(const fs::path& base, unsigned* error)
{
    return Report(CVHDBootMng::CreateSuperVHDFile(base), error, kInstallErrorSuper);
}

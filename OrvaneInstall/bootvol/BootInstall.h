// Steps that prepare a boot volume for local VHD boot from a folder of
// installation files: boot loader files and menus copied on, the GRUB4DOS
// menu hidden, the VHD set built beside a base image. A failing step writes
// its install error through the optional pointer. No installation file is
// shipped with this program.
#pragma once

#include <string>

#include <boost/filesystem/path.hpp>

enum InstallError : unsigned
{
    kInstallErrorMenu = 3,
    kInstallErrorMessage = 4,
    kInstallErrorBootmgr = 5,
    kInstallErrorVboot = 6,
    kInstallErrorChild = 10,
    kInstallErrorSuper = 11,
    kInstallErrorUbuntu18 = 13,
    kInstallErrorDeepIn = 14,
};

bool ChangeToDisklessMode_MBR(bool on, const std::wstring& name, const boost::filesystem::path& folder);
bool HideGrub4DosMenu(const boost::filesystem::path& menu);

bool CopyMessage(const boost::filesystem::path& source, const boost::filesystem::path& target,
                 unsigned* error = nullptr);
bool CopyBootmgr(const boost::filesystem::path& source, const std::wstring& volume, unsigned* error = nullptr);
bool CopyMenu(const boost::filesystem::path& source, const std::wstring& volume, unsigned* error = nullptr);
bool CopyVboot(const boost::filesystem::path& source, const std::wstring& volume,
               const boost::filesystem::path& image, unsigned* error = nullptr);
bool CopyUbuntu18Menu(bool enabled, const boost::filesystem::path& source, const std::wstring& volume,
                      unsigned* error = nullptr);
bool CopyDeepInMenu(bool enabled, const boost::filesystem::path& source, const std::wstring& volume,
                    unsigned* error = nullptr);
bool CopyGrub2(const boost::filesystem::path& source, const std::wstring& volume, bool hideMenu,
               unsigned* error = nullptr);

bool CreateChildVHDFile(const boost::filesystem::path& base, bool child1, unsigned* error);
bool FixChild1VHDFile(const boost::filesystem::path& path, unsigned* error);
bool CreateSuperVHDFile(const boost::filesystem::path& base, unsigned* error);

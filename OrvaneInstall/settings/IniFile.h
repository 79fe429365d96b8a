// CIniFile: an INI text held in memory as wide text. Sections and keys are
// ordered maps whose names compare without regard to case over the longer
// length, so set, Set and SET name one section. Keys before the first header
// live in the section with the empty name. Written back as UTF-8 with a
// byte-order mark (COptionFile::SaveTextFile). A plain value object: callers
// serialise access.
//
// Values written from outside never carry CR, LF or NUL: a line break inside
// a key or value would add lines of its own to the file, and as keys are
// written sorted and the first value of a key wins, such a line can replace
// another key (the password digest) on the next read.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include <boost/filesystem/path.hpp>

#include "OrvaneDll/foundation/CaseInsensitive.h"

// The ordering of the names of sections and keys.
using less_wstring_no_case = CCaseInsensitive;

// The text without blanks (space, tab, CR, LF, VT, FF) at either end, as the
// INI reading trims lines, names and values.
std::wstring TrimBlanks(const std::wstring& text);

class CIniFile
{
public:
    using KeyMap = std::map<std::wstring, std::wstring, less_wstring_no_case>;
    using SectionMap = std::map<std::wstring, KeyMap, less_wstring_no_case>;

    explicit CIniFile(bool splitInTheMiddle = false, std::wstring lineEnd = L"\r\n");

    // Clears the model and parses the text; false only for an empty text.
    bool Open(const std::wstring& text);
    // Clears the model and reads the file (".set": the settings-file form,
    // rewritten compressed when it held plain UTF-8). False for a missing,
    // unreadable or empty file.
    bool Open(const boost::filesystem::path& path);
    bool Open(const wchar_t* path) { return Open(boost::filesystem::path(path)); }

    std::wstring Save() const;
    // EF BB BF and the text in UTF-8, replacing the file as a whole (0600).
    // False for an empty model; the file is then untouched.
    bool Save(const boost::filesystem::path& path) const;
    std::wstring SaveSection(const std::wstring& section, const std::wstring& lineEnd) const;
    bool ExportJson(const boost::filesystem::path& path) const;
    // The JSON text ExportJson writes.
    std::string ToJson() const;
    static bool IsNotEmpty(const boost::filesystem::path& path);

    bool CheckSectionExist(const std::wstring& section) const;
    bool CheckKeyExist(const std::wstring& section, const std::wstring& key) const;
    bool GetValue(const std::wstring& section, const std::wstring& key, std::wstring& value) const;
    // All decimal digits (the empty value gives 0); else false, out unchanged.
    bool GetValue(const std::wstring& section, const std::wstring& key, uint64_t& value) const;
    bool GetValue(const std::wstring& section, const std::wstring& key, std::string& value) const;
    const KeyMap* GetSection(const std::wstring& section) const;
    bool EnumSection(const std::function<bool(const std::wstring&)>& callback) const;
    bool EnumKeyOfSection(const std::wstring& section,
                          const std::function<bool(const std::wstring&, const std::wstring&)>& callback) const;

    // False (nothing changed, logged without the texts) for an empty key or
    // a section, key or value holding CR, LF or NUL.
    bool SetValue(const std::wstring& section, const std::wstring& key, const std::wstring& value);
    bool SetValue(const std::wstring& section, const std::wstring& key, const std::string& value);
    bool SetValue(const std::wstring& section, const std::wstring& key, const wchar_t* value);
    bool SetValue(const std::wstring& section, const std::wstring& key, const char* value);
    bool SetValue(const std::wstring& section, const std::wstring& key, unsigned char value);
    bool SetValue(const std::wstring& section, const std::wstring& key, int value);  // "%u": -1 is 4294967295
    bool SetValue(const std::wstring& section, const std::wstring& key, unsigned int value);
    bool SetValue(const std::wstring& section, const std::wstring& key, unsigned long long value);
    bool SetValue(const std::wstring& section, const std::wstring& key, unsigned long value);
    bool SetValue(const std::wstring& section, const std::wstring& key, wchar_t value);  // the code, "%u"

    bool SetSection(const std::wstring& section, const std::wstring& text, const std::wstring& lineEnd);
    bool CopySection(const std::wstring& from, const std::wstring& to, bool overwrite);
    bool RenameSection(const std::wstring& oldName, const std::wstring& newName);

    const SectionMap& Sections() const { return m_Sections; }

private:
    void ParseLine(const std::wstring& line, KeyMap*& current);

    SectionMap m_Sections;
    bool m_bSplitInTheMiddle;
    std::wstring m_sLineEnd;
};

// The client settings file: one section and its keys.
namespace set_ini
{
inline constexpr const wchar_t* kFileName = L"set.ini";
inline constexpr const wchar_t* kSection = L"set";
inline constexpr const wchar_t* kBootMode = L"BootMode";
inline constexpr const wchar_t* kMustLogin = L"MustLogin";
inline constexpr const wchar_t* kCacheSize = L"CacheSize";
inline constexpr const wchar_t* kFileCacheSize = L"FileCacheSize";
inline constexpr const wchar_t* kKeepMode = L"KeepMode";
inline constexpr const wchar_t* kDenyUsbDisk = L"DenyUsbDisk";
inline constexpr const wchar_t* kMutilServerIP = L"MutilServerIP";
inline constexpr const wchar_t* kDefaultPrinter = L"DefaultPrinter";
inline constexpr const wchar_t* kScreen = L"Screen";
inline constexpr const wchar_t* kPersonalServerIP = L"PersonalServerIP";
inline constexpr const wchar_t* kShareFolder = L"ShareFolder";
inline constexpr const wchar_t* kLoginName = L"LoginName";
inline constexpr const wchar_t* kLoginPassword = L"LoginPassword";  // secret
inline constexpr const wchar_t* kMapDiskLetter = L"MapDiskLetter";
inline constexpr const wchar_t* kDefaultIME = L"DefaultIME";
inline constexpr const wchar_t* kWindowsKey = L"WindowsKey";  // secret
inline constexpr const wchar_t* kPassword = L"Password";      // digest of the super-user password

// The login form of a boot mode when "MustLogin" is set: 3 and 5 become 5;
// 0, 2 and 4 become 2; others stay.
int32_t MustLoginBootMode(int32_t bootMode);
// 1 for the boot modes that require a log-in (2 and 5).
inline int MustLoginOf(int32_t bootMode) { return bootMode == 2 || bootMode == 5 ? 1 : 0; }
}  // namespace set_ini

// Parsing and writing of INI text; see IniFile.h.
#include "OrvaneInstall/settings/IniFile.h"

#include <cwchar>

#include <boost/json.hpp>

#include "OrvaneDll/foundation/LogSystem.h"
#include "OrvaneDll/foundation/filesystem.h"
#include "OrvaneDll/foundation/stringconvert.h"
#include "OrvaneDll/foundation/stringformat.h"
#include "OrvaneDll/platform/Markup.h"
#include "OrvaneDll/records/SettingsFile.h"

namespace fs = boost::filesystem;

namespace
{
// The six blanks, used as a set. TrimBlanks searches for them with find_first_not_of and
// find_last_not_of. EdgedWithBlank uses std::wcschr, which also finds the terminating NUL, so it
// counts a NUL at either end as a blank.
const wchar_t* const kBlank = L" \t\r\n\v\f";

// The needle is built with length 3 so that the NUL is part of the set; a plain literal would end
// at the NUL, and only CR and LF would be searched for.
bool HoldsLineBreak(const std::wstring& text)
{
    return text.find_first_of(std::wstring(L"\r\n\0", 3)) != std::wstring::npos;
}

// Reading trims a blank at either end, so such a text would not come back unchanged. The empty
// text has no ends and passes.
bool EdgedWithBlank(const std::wstring& text)
{
    return !text.empty() && (std::wcschr(kBlank, text.front()) || std::wcschr(kBlank, text.back()));
}

// Whether "key=value" reads back as this key and value: reading trims both,
// splits at the first "=", drops the empty part of "k==v", and takes lines
// starting with ";" or "[" for comments or headers.
bool ReadsBackEqual(const std::wstring& key, const std::wstring& value)
{
    // The key must not be empty, because front() is read here; SetValue refuses empty keys before
    // calling this. Reading skips a line starting with ";", and a line starting with "[" can read
    // as a header.
    if (EdgedWithBlank(key) || key.find(L'=') != std::wstring::npos || key.front() == L';' || key.front() == L'[')
        return false;
    // A value starting with "=" is lost on reading. Key "k" with value "=v" writes "k==v", which
    // splits into "k", "" and "v"; JoinParts drops the empty part and gives "v".
    return !EdgedWithBlank(value) && (value.empty() || value.front() != L'=');
}

// Joins parts [first, last) with "=", putting a sign only after a non-empty text.
std::wstring JoinParts(const std::vector<std::wstring>& parts, size_t first, size_t last)
{
    // Only empty parts before the first non-empty one are dropped, and later empty parts keep
    // their signs. So "a", "" and "b" give "a==b", while "", "" and "v" give "v".
    std::wstring joined;
    for (size_t i = first; i < last; ++i)
    {
        if (!joined.empty())
            joined += L'=';
        joined += parts[i];
    }
    return joined;
}
}  // namespace

// For an empty or all-blank text, find_first_not_of gives npos and the result is empty; "  a b\t"
// gives "a b".
std::wstring TrimBlanks(const std::wstring& text)
{
    size_t first = text.find_first_not_of(kBlank);
    if (first == std::wstring::npos)
        return std::wstring();
    size_t last = text.find_last_not_of(kBlank);
    return text.substr(first, last - first + 1);
}

int32_t set_ini::MustLoginBootMode(int32_t bootMode)
{
    switch (bootMode)
    {
    case 3:
    case 5:
        return 5;
    case 0:
    case 2:
    case 4:
        return 2;
    default:
        return bootMode;
    }
}

// The line end serves two ways: Open treats it as a set of single characters to split at, and Save
// appends it whole after every line.
CIniFile::CIniFile(bool splitInTheMiddle, std::wstring lineEnd)
    : m_bSplitInTheMiddle(splitInTheMiddle), m_sLineEnd(std::move(lineEnd))
{
}

bool CIniFile::Open(const std::wstring& text)
{
    m_Sections.clear();
    if (text.empty())
        return false;
    KeyMap* current = nullptr;
    size_t pos = 0;
    while (pos < text.size())
    {
        // find_first_of stops at any one of the line-end characters. With "\r\n", "a\r\nb" splits
        // at the CR; the next step finds the LF right at pos, and the empty piece between is
        // skipped. An empty line end makes the whole text one line.
        size_t next = m_sLineEnd.empty() ? std::wstring::npos : text.find_first_of(m_sLineEnd, pos);
        if (next == std::wstring::npos)
            next = text.size();
        if (next > pos)
            ParseLine(TrimBlanks(text.substr(pos, next - pos)), current);
        // After the last line, next equals the size, so pos passes it and the loop ends.
        pos = next + 1;
    }
    return true;
}

void CIniFile::ParseLine(const std::wstring& line, KeyMap*& current)
{
    if (line.empty())
        return;
    // The line is already trimmed, so only a line that both starts with "[" and ends with "]" is a
    // header. "[]" names the empty section, the one that keys before any header use. "[abc" is no
    // header and is read as a key.
    if (line.size() >= 2 && line.front() == L'[' && line.back() == L']')
    {
        std::wstring name = TrimBlanks(line.substr(1, line.size() - 2));
        // A header naming a section already present switches back to it.
        current = &m_Sections[name];
        return;
    }
    if (line.front() == L';')
        return;
    // The unnamed section is made only when a key line comes before any header, so a text of
    // headers alone has no empty-named section.
    if (!current)
        current = &m_Sections[std::wstring()];
    // Splits at every "=": "a=b=c" gives "a", "b" and "c"; "a" gives one part; "a=" gives "a" and
    // "".
    std::vector<std::wstring> parts;
    size_t start = 0;
    for (;;)
    {
        size_t eq = line.find(L'=', start);
        parts.push_back(line.substr(start, eq == std::wstring::npos ? std::wstring::npos : eq - start));
        if (eq == std::wstring::npos)
            break;
        start = eq + 1;
    }
    size_t keyParts = 1;
    // In split-in-the-middle mode, an even count of parts is cut in half, so "a=b=c=d" gives key
    // "a=b" and value "c=d". An odd count, or the mode off, keeps the first part alone as the key,
    // so "a=b=c" gives key "a" and value "b=c".
    if (m_bSplitInTheMiddle && parts.size() % 2 == 0)
        keyParts = parts.size() / 2;
    std::wstring key = TrimBlanks(JoinParts(parts, 0, keyParts));
    std::wstring value = TrimBlanks(JoinParts(parts, keyParts, parts.size()));
    // A line such as "=v" or "=" has no key and is dropped.
    if (key.empty())
        return;
    // Names compare without case, so "KEY=2" after "key=1" in one section is dropped here, while
    // SetValue would overwrite the value.
    current->emplace(std::move(key), std::move(value));  // the first value stays
}

bool CIniFile::Open(const fs::path& path)
{
    m_Sections.clear();
    std::wstring text;
    // The extension test compares bytes exactly, so ".SET" is read as plain text.
    if (path.extension().string() == ".set")
    {
        bool compressed = false;
        if (COptionFile::ReadTextFile(path, text, compressed) && !compressed)
            COptionFile::SaveTextFile(path, text, true);
    }
    else
    {
        CMarkup::ReadTextFile(path, text);
    }
    // A missing or unreadable file leaves text empty, and Open(text) then returns false with the
    // model cleared.
    return Open(text);
}

std::wstring CIniFile::Save() const
{
    std::wstring text;
    for (const auto& [name, keys] : m_Sections)
    {
        // The header is left out only when the unnamed section is the only one. Next to named
        // sections it is written as "[]", which reads back into the unnamed section. Sections and
        // keys come out in the maps' case-insensitive order, not the order read, and a section
        // without keys still gets its header.
        if (!name.empty() || m_Sections.size() > 1)
            text += L"[" + name + L"]" + m_sLineEnd;
        for (const auto& [key, value] : keys)
            text += key + L"=" + value + m_sLineEnd;
    }
    return text;
}

bool CIniFile::Save(const fs::path& path) const
{
    return COptionFile::SaveTextFile(path, Save(), false);
}

// Writes only the key lines of one section, without a header and with the given line end; a
// missing section gives the empty text. SetSection reads this form back.
std::wstring CIniFile::SaveSection(const std::wstring& section, const std::wstring& lineEnd) const
{
    std::wstring text;
    if (const KeyMap* keys = GetSection(section))
        for (const auto& [key, value] : *keys)
            text += key + L"=" + value + lineEnd;
    return text;
}

std::string CIniFile::ToJson() const
{
    auto keysOf = [](const KeyMap& keys) {
        boost::json::object object;
        for (const auto& [key, value] : keys)
            object[ws2utf8(key)] = ws2utf8(value);
        return object;
    };
    boost::json::object root;
    // A single section is written as a flat object of its keys, without its name. No sections or
    // several sections give an object keyed by section name, so an empty model serialises as "{}".
    if (m_Sections.size() == 1)
    {
        root = keysOf(m_Sections.begin()->second);
    }
    else
    {
        for (const auto& [name, keys] : m_Sections)
            root[ws2utf8(name)] = keysOf(keys);
    }
    return boost::json::serialize(root);
}

bool CIniFile::ExportJson(const fs::path& path) const
{
    std::string json = ToJson();
    // The JSON goes out as the bytes of its UTF-8 text; unlike Save(path), no byte-order mark is
    // added here.
    return WriteBinaryFile(path, json.data(), json.size());
}

bool CIniFile::IsNotEmpty(const fs::path& path)
{
    if (!IsFile(path))
        return false;
    // Any file with at least one header or key line counts as not empty; one with only comments
    // and blank lines parses to no sections. The result of Open is not needed, since Open clears
    // the model before reading.
    CIniFile ini(false, L"\r\n");
    ini.Open(path);
    return !ini.m_Sections.empty();
}

bool CIniFile::CheckSectionExist(const std::wstring& section) const
{
    return m_Sections.find(section) != m_Sections.end();
}

bool CIniFile::CheckKeyExist(const std::wstring& section, const std::wstring& key) const
{
    const KeyMap* keys = GetSection(section);
    return keys && keys->find(key) != keys->end();
}

bool CIniFile::GetValue(const std::wstring& section, const std::wstring& key, std::wstring& value) const
{
    const KeyMap* keys = GetSection(section);
    if (!keys)
        return false;
    auto found = keys->find(key);
    if (found == keys->end())
        return false;
    value = found->second;
    return true;
}

bool CIniFile::GetValue(const std::wstring& section, const std::wstring& key, uint64_t& value) const
{
    std::wstring text;
    if (!GetValue(section, key, text) || !wstring_is_digit(text))
        return false;
    uint64_t number = 0;
    // The bound is checked before each multiply. For 18446744073709551615, the last step has
    // number 1844674407370955161 and digit 5; (UINT64_MAX − 5) / 10 equals that number, so it
    // passes. A final 6 lowers the bound to 1844674407370955160, and the read fails.
    for (wchar_t c : text)
    {
        uint64_t digit = static_cast<uint64_t>(c - L'0');
        // Past 2^64 - 1 the value would wrap into a wrong small number.
        if (number > (UINT64_MAX - digit) / 10)
            return false;
        number = number * 10 + digit;
    }
    value = number;
    return true;
}

bool CIniFile::GetValue(const std::wstring& section, const std::wstring& key, std::string& value) const
{
    std::wstring text;
    if (!GetValue(section, key, text))
        return false;
    value = ws2utf8(text);
    return true;
}

// The pointer points into a map node. It stays valid through later insertions, but not past Open,
// RenameSection of that section, or the object's end.
const CIniFile::KeyMap* CIniFile::GetSection(const std::wstring& section) const
{
    auto found = m_Sections.find(section);
    return found == m_Sections.end() ? nullptr : &found->second;
}

// Sections come in case-insensitive name order. A callback returning false stops the walk and
// makes the result false.
bool CIniFile::EnumSection(const std::function<bool(const std::wstring&)>& callback) const
{
    for (const auto& entry : m_Sections)
        if (!callback(entry.first))
            return false;
    return true;
}

bool CIniFile::EnumKeyOfSection(const std::wstring& section,
                                const std::function<bool(const std::wstring&, const std::wstring&)>& callback) const
{
    // Returns false both for a missing section and for a callback that stops. An empty section
    // calls nothing and gives true.
    const KeyMap* keys = GetSection(section);
    if (!keys)
        return false;
    for (const auto& [key, value] : *keys)
        if (!callback(key, value))
            return false;
    return true;
}

// The section name may be empty, which means the unnamed section; a missing section is created.
bool CIniFile::SetValue(const std::wstring& section, const std::wstring& key, const std::wstring& value)
{
    if (key.empty() || HoldsLineBreak(section) || HoldsLineBreak(key) || HoldsLineBreak(value))
    {
        // Neither key nor value is written: either may be a secret.
        ORVANE_LOG(L"CIniFile::SetValue refused a key or value holding a line break or NUL, section length: "
                   << section.size() << L", key length: " << key.size());
        return false;
    }
    if (!ReadsBackEqual(key, value))
    {
        ORVANE_LOG(L"CIniFile::SetValue refused a key or value that would not read back as written, key length: "
                   << key.size() << L", value length: " << value.size());
        return false;
    }
    // operator[] keeps the spelling of an existing key: with "Key" present, setting "KEY" changes
    // its value, but the file still writes "Key". Unlike reading, which keeps the first value, the
    // value is replaced.
    m_Sections[section][key] = value;
    return true;
}

bool CIniFile::SetValue(const std::wstring& section, const std::wstring& key, const std::string& value)
{
    return SetValue(section, key, utf82ws(value));
}

bool CIniFile::SetValue(const std::wstring& section, const std::wstring& key, const wchar_t* value)
{
    // A null pointer is stored as the empty value instead of being read.
    return SetValue(section, key, std::wstring(value ? value : L""));
}

bool CIniFile::SetValue(const std::wstring& section, const std::wstring& key, const char* value)
{
    return SetValue(section, key, std::string(value ? value : ""));
}

bool CIniFile::SetValue(const std::wstring& section, const std::wstring& key, unsigned char value)
{
    // The byte is stored as its number, so 'A' becomes "65", not a letter.
    return SetValue(section, key, std::to_wstring(static_cast<unsigned>(value)));
}

bool CIniFile::SetValue(const std::wstring& section, const std::wstring& key, int value)
{
    return SetValue(section, key, std::to_wstring(static_cast<uint32_t>(value)));
}

bool CIniFile::SetValue(const std::wstring& section, const std::wstring& key, unsigned int value)
{
    return SetValue(section, key, std::to_wstring(value));
}

bool CIniFile::SetValue(const std::wstring& section, const std::wstring& key, unsigned long long value)
{
    return SetValue(section, key, std::to_wstring(value));
}

bool CIniFile::SetValue(const std::wstring& section, const std::wstring& key, unsigned long value)
{
    return SetValue(section, key, std::to_wstring(value));
}

bool CIniFile::SetValue(const std::wstring& section, const std::wstring& key, wchar_t value)
{
    return SetValue(section, key, std::to_wstring(static_cast<uint32_t>(value)));
}

bool CIniFile::SetSection(const std::wstring& section, const std::wstring& text, const std::wstring& lineEnd)
{
    // An empty text clears the keys of an existing section but keeps its header. A missing section
    // is not created, and true is still returned.
    if (text.empty())
    {
        auto found = m_Sections.find(section);
        if (found != m_Sections.end())
            found->second.clear();
        return true;
    }
    // The text is read with splitting off, and only keys before any header are taken.
    // "a=1\r\n[x]\r\nb=2" gives just a=1. A text whose keys all follow headers, or that holds only
    // comments, gives false.
    CIniFile parsed(false, lineEnd);
    parsed.Open(text);
    const KeyMap* keys = parsed.GetSection(std::wstring());
    if (!keys)
        return false;
    // The section's keys are replaced as a whole, so keys not in the text are gone.
    m_Sections[section] = *keys;
    return true;
}

bool CIniFile::CopySection(const std::wstring& from, const std::wstring& to, bool overwrite)
{
    const KeyMap* source = GetSection(from);
    if (!source)
        return false;
    auto target = m_Sections.find(to);
    if (target != m_Sections.end() && !overwrite)
        return false;
    // The copy is taken before assigning because from and to may name one section (names compare
    // without case); then source and target are the same map.
    KeyMap copy = *source;
    if (target != m_Sections.end())
        target->second = std::move(copy);
    else
        m_Sections.emplace(to, std::move(copy));
    return true;
}

bool CIniFile::RenameSection(const std::wstring& oldName, const std::wstring& newName)
{
    auto old = m_Sections.find(oldName);
    // Names that differ only in case find the old section as the new one, so renaming "set" to
    // "SET" fails and changes nothing.
    if (old == m_Sections.end() || m_Sections.find(newName) != m_Sections.end())
        return false;
    // The keys are moved out before erase, because erase destroys the node they live in.
    KeyMap keys = std::move(old->second);
    m_Sections.erase(old);
    m_Sections.emplace(newName, std::move(keys));
    return true;
}

// Text files as lists of wide lines, through the XML class's text-file
// reader (which detects the encoding) and writer (UTF-8, no byte-order mark).
#include "OrvaneDll/foundation/filesystem.h"
#include "OrvaneDll/foundation/stringsystem.h"
#include "OrvaneDll/platform/Markup.h"

bool ReadTxtFile_List(const boost::filesystem::path& path, std::list<std::wstring>& lines, bool keepEmpty)
{
    if (path.empty())
        return false;
    std::wstring text;
    if (!CMarkup::ReadTextFile(path.native(), text))
        return false;
    // CR and LF are each a separator of their own, so a CR LF pair gives an
    // empty piece between the two lines when empty pieces are kept.
    lines = SplitStrings2List(text, L"\r\n", keepEmpty, true);
    return true;
}

bool WriteTextFile_List(const boost::filesystem::path& path, const std::list<std::wstring>& lines,
                        const std::wstring& separator)
{
    if (path.empty())
        return false;
    int docFlags = 0;
    return CMarkup::WriteTextFile(path.native(), JoinStrings(lines, separator), nullptr, &docFlags);
}

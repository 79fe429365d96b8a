// Feeds arbitrary bytes to the settings-file reader as a file's content:
// both file forms are decoded, and a text that decodes is imported into a
// small settings tree with a flat and a tree section.
#include <cstddef>
#include <cstdint>
#include <string>

#include "OrvaneDll/platform/Markup.h"
#include "OrvaneDll/records/OptionTree.h"
#include "OrvaneDll/records/SettingsFile.h"

namespace
{
const t_TreeListItemMeta kSettings[] = {
    {1, 1, L"iSCSIPort", L"3260", 1}, {2, 1, L"ServerName", L"server", 0}, {3, 1, L"Password", L"", 0}};
const t_TreeListItemMeta kDisks[] = {{2, 1, L"TreePath", L"", 0}, {3, 1, L"Name", L"", 0}};
const t_TreeListItemMeta kUsers[] = {{3, 1, L"Name", L"", 0}, {4, 1, L"IP", L"0.0.0.0", 0}};
const t_OptionTreeMeta kSections[] = {
    {1, L"root", L"Settings", kSettings, 3, OPTIONTREE_KIND_ROOT},
    {2, L"Luns", L"LunsSub", kDisks, 2, OPTIONTREE_KIND_TREE},
    {4, L"Users", L"UsersSub", kUsers, 2, OPTIONTREE_KIND_FLAT},
};
// Texts beyond this are decoded but not parsed: parsing is not what is
// fuzzed here, and a 1032-fold stream would make each input slow.
constexpr size_t kMaxParsedChars = 1 << 20;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::wstring text;
    bool compressed = false;
    if (!COptionFile::DecodeText(data, size, text, compressed) || text.size() > kMaxParsedChars)
        return 0;
    CMarkup markup;
    if (!markup.SetDoc(text))
        return 0;
    COptionTree tree(kSections, 3, nullptr, false);
    {
        boost::mutex::scoped_lock lock(tree.m_Mutex);
        tree.Import_(markup, true);
        // What a save would write of it must be producible too.
        std::wstring again;
        tree.ExportText(again, true);
    }
    return 0;
}

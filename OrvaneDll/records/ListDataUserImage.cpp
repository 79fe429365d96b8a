// The computer image _userinfo: built from a computer record and read back
// into one. Images come from outside peers, so the reader never looks past
// the bytes received or the image's own length field.
#include <cwchar>

#include "OrvaneDll/foundation/LogSystem.h"
#include "OrvaneDll/records/ListDataBytes.h"
#include "OrvaneDll/records/ListDataUser.h"

using namespace listdata_bytes;

// Slot i's u16 offset lives at byte 120 + 2*i of the image; for example, slot 3 (IP) is at 126.
// Both the reader and the builder walk this table, so reordering it changes the wire layout of
// every text.
const uint32_t g_aUserTextMeta[_userinfo::kTextSlots] = {
    CListDataUser::kName,           CListDataUser::kSystemDisk,         CListDataUser::kDisks,
    CListDataUser::kIP,             CListDataUser::kMac,                CListDataUser::kPersonDisk,
    CListDataUser::kPersonDiskCopyFrom, CListDataUser::kScreen,         CListDataUser::kCPU,
    CListDataUser::kMemory,         CListDataUser::kNIC,                CListDataUser::kVGA,
    CListDataUser::kSystemVersion,  CListDataUser::kPrinters,           CListDataUser::kDefaultPrinter,
    CListDataUser::kComment,        CListDataUser::kShareFolder,        CListDataUser::kLoginName,
    CListDataUser::kLoginPassword,  CListDataUser::kMotherBoard,        CListDataUser::kVolumeList,
    CListDataUser::kUserProfileFolders, CListDataUser::kUserProfileFiles, CListDataUser::kIMEs,
    CListDataUser::kDefaultIME,     CListDataUser::kTargetIP,           CListDataUser::kWindowsKey,
    CListDataUser::kUpdateServerIPs,
};

namespace
{

// One number of the fixed part.
struct FixedField
{
    // Byte position inside the 248-byte fixed part; every entry lies below kFixedSize, so reads
    // never pass the received bytes checked by SetItemData.
    uint16_t offset;
    uint8_t width;      // 1, 4 or 8 bytes
    // A signed 4-byte value is reinterpreted as int32 on reading, so 0xFFFFFFFF is stored as -1,
    // not as 4294967295.
    bool isSigned;      // how the image value is written into the column
    bool isAddress;     // read from the column as dotted text or a number
    uint32_t column;
};

using U = CListDataUser;
using I = _userinfo;

// Column 1 is the record's key, the computer ID. Bytes 0, 30 and 31, 120 to 175, and 226 to 231
// have no entry: the builder leaves them zero (apart from the length and text offsets) and the
// reader ignores them.
const FixedField kFixed[] = {
    {I::kOffID, 4, false, false, 1},
    {I::kOffTypeID, 4, false, false, U::kTypeID},
    {I::kOffDisableBoot, 1, false, false, U::kDisableBoot},
    {I::kOffSaveData, 1, false, false, U::kSaveData},
    {I::kOffPxexBoot, 1, false, false, U::kPxexBoot},
    {I::kOffNewPersonDisk, 1, false, false, U::kNewPersonDisk},
    {I::kOffDravcel, 1, false, false, U::kDravcel},
    {I::kOffDenyUsbDisk, 1, false, false, U::kDenyUsbDisk},
    {I::kOffUnrestoreSystemImage, 1, false, false, U::kUnrestoreSystemImage},
    {I::kOffISOfile, 1, false, false, U::kISOfile},
    {I::kOffBootLun, 1, false, false, U::kBootLun},
    {I::kOffPersonDiskIndex, 1, false, false, U::kPersonDiskIndex},
    {I::kOffUpdateStatus, 1, false, false, U::kUpdateStatus},
    {I::kOffUserProfile, 1, false, false, U::kUserProfile},
    {I::kOffWriteBack, 1, false, false, U::kWriteBack},
    {I::kOffLocalDHCP, 1, false, false, U::kLocalDHCP},
    {I::kOffVHDUpdateMode, 1, false, false, U::kVHDUpdateMode},
    {I::kOffUserProfileSuper, 1, false, false, U::kUserProfileSuper},
    {I::kOffUserProfileDisableDefault, 1, false, false, U::kUserProfileDisableDefault},
    {I::kOffLocalKeepMode, 1, false, false, U::kLocalKeepMode},
    {I::kOffPersonDiskLetter, 4, true, false, U::kPersonDiskLetter},
    {I::kOffMapDiskLetter, 4, true, false, U::kMapDiskLetter},
    {I::kOffLastImageID, 4, false, false, U::kLastImageID},
    {I::kOffDHCPIP, 4, false, true, U::kDHCPIP},
    {I::kOffDHCPMask, 4, false, true, U::kDHCPMask},
    {I::kOffDHCPGateway, 4, false, true, U::kDHCPGateway},
    {I::kOffDHCPDns1, 4, false, true, U::kDHCPDns1},
    {I::kOffDHCPDns2, 4, false, true, U::kDHCPDns2},
    {I::kOffCacheSize, 8, true, false, U::kCacheSize},
    {I::kOffFileCacheSize, 8, true, false, U::kFileCacheSize},
    {I::kOffPersonDiskCapacity, 8, true, false, U::kPersonDiskCapacity},
    {I::kOffPersonDiskFileSize, 8, true, false, U::kPersonDiskFileSize},
    {I::kOffValiddataSize, 8, true, false, U::kValiddataSize},
    {I::kOffLastWriteTime, 8, true, false, U::kLastWriteTime},
    {I::kOffLastImageWriteTime, 8, true, false, U::kLastImageWriteTime},
    {I::kOffLastOfflineTime, 8, true, false, U::kLastOfflineTime},
    {I::kOffLastRebootTime, 8, true, false, U::kLastRebootTime},
    {I::kOffLastShutdownTime, 8, true, false, U::kLastShutdownTime},
    {I::kOffRebootCmdTime, 8, true, false, U::kRebootCmdTime},
    {I::kOffShutdownCmdTime, 8, true, false, U::kShutdownCmdTime},
    {I::kOffRebootDelay, 1, false, false, U::kRebootDelay},
    {I::kOffRebootStart, 1, false, false, U::kRebootStart},
    {I::kOffRebootEnd, 1, false, false, U::kRebootEnd},
    {I::kOffShutdownDelay, 1, false, false, U::kShutdownDelay},
    {I::kOffShutdownStart, 1, false, false, U::kShutdownStart},
    {I::kOffShutdownEnd, 1, false, false, U::kShutdownEnd},
    {I::kOffUpdateDelay, 1, false, false, U::kUpdateDelay},
    {I::kOffUpdateStart, 1, false, false, U::kUpdateStart},
    {I::kOffUpdateEnd, 1, false, false, U::kUpdateEnd},
    {I::kOffUpdateP2pMode, 1, false, false, U::kUpdateP2pMode},
    {I::kOffUpdateCmdTime, 8, true, false, U::kUpdateCmdTime},
    {I::kOffUpdateFinishTime, 8, true, false, U::kUpdateFinishTime},
};

// Texts that describe rather than identify; these may be shortened to keep
// an image inside its 16-bit offsets. Names, addresses, disk lists, paths
// and keys are never cut.
bool IsFreeFormText(uint32_t column)
{
    // Fourteen columns are cuttable; any column not listed here keeps its full text even when the
    // image then cannot be built.
    switch (column)
    {
    case U::kScreen: case U::kCPU: case U::kMemory: case U::kNIC: case U::kVGA: case U::kPrinters:
    case U::kDefaultPrinter: case U::kComment: case U::kMotherBoard: case U::kVolumeList:
    case U::kUserProfileFolders: case U::kUserProfileFiles: case U::kIMEs: case U::kDefaultIME:
        return true;
    default:
        return false;
    }
}

size_t TextBytes(const std::wstring& text)
{
    // Each character and the 0 terminator take 4 bytes, so "PC1" needs 16. An empty text takes no
    // bytes and its slot offset stays 0.
    return text.empty() ? 0 : (text.size() + 1) * 4;
}

// The text at `offset`, up to its 0 character; empty when the offset is 0
// or the text or its terminator lies outside the first `length` bytes.
std::wstring ReadSlot(const uint8_t* image, size_t length, size_t offset)
{
    // The check length - offset < 4 rejects an offset too close to the end to hold even one
    // character; with length 260 and offset 258, only 2 bytes remain, so the text is empty.
    if (offset == 0 || offset >= length || length - offset < 4)
        return std::wstring();
    std::wstring text;
    // Only whole 4-byte units inside `length` are read; a trailing partial unit ends the loop
    // without being read.
    for (size_t pos = offset; length - pos >= 4; pos += 4)
    {
        uint32_t c = GetU32(image, pos);
        if (c == 0)
            return text;
        text.push_back(static_cast<wchar_t>(c));
    }
    // An unterminated text is dropped entirely rather than returned as a partial string.
    return std::wstring();  // no terminator inside the image
}

}  // namespace

bool CListDataUser::SetItemData(const TreeListItemPtr& record, const uint8_t* image, size_t received)
{
    // The 248-byte minimum must hold before anything is read, since the length field and every
    // fixed field sit inside that span.
    if (!record || !image || received < _userinfo::kFixedSize)
        return false;
    size_t length = GetU32(image, _userinfo::kOffLength);
    // The upper bound keeps text reads inside the buffer. The lower bound ensures the image at
    // least covers its fixed part.
    if (length < _userinfo::kFixedSize || length > received)
        return false;

    // A failing setter does not stop the others: every column is still written, and the result is
    // false if any one failed.
    bool ok = true;
    for (const FixedField& f : kFixed)
    {
        if (f.column == kNewPersonDisk)
            continue;  // a creation request of the server, not the peer's to set
        uint64_t raw = f.width == 1 ? GetU8(image, f.offset) : f.width == 4 ? GetU32(image, f.offset)
                                                                             : GetU64(image, f.offset);
        if (!f.isSigned)
            ok &= record->SetItemDataValU(f.column, raw);
        else if (f.width == 4)
            ok &= record->SetItemDataVal(f.column, static_cast<int32_t>(static_cast<uint32_t>(raw)));
        else
            ok &= record->SetItemDataVal(f.column, static_cast<int64_t>(raw));
    }
    for (size_t slot = 0; slot < _userinfo::kTextSlots; ++slot)
    {
        uint32_t column = g_aUserTextMeta[slot];
        if (column == kPersonDiskCopyFrom)
            continue;
        size_t offset = GetU16(image, _userinfo::kOffTextOffsets + 2 * slot);
        // Texts are bounded by the image's own length field, not by `received`, so extra trailing
        // bytes are ignored.
        ok &= record->SetItemData(column, ReadSlot(image, length, offset));
    }
    return ok;
}

// Works in two passes: it first measures, and if needed shortens, the texts, then writes them. On
// a false return the caller's `image` is left as it was.
bool CListDataUser::GetItemData(const TreeListItemPtr& record, std::vector<uint8_t>& image)
{
    if (!record)
        return false;
    // The texts are cached so that the bytes written are exactly the ones measured, including any
    // shortening.
    std::wstring texts[_userinfo::kTextSlots];
    size_t total = _userinfo::kFixedSize;
    for (size_t slot = 0; slot < _userinfo::kTextSlots; ++slot)
    {
        texts[slot] = record->GetItemData(g_aUserTextMeta[slot]);
        total += TextBytes(texts[slot]);
    }
    // The limit equals the largest u16, so every text offset, which is always below the total,
    // fits its 16-bit slot.
    if (total > _userinfo::kMaxSize)
    {
        // Offsets are 16 bits: cut the descriptive texts to what one text
        // may hold, rather than emit an offset that wraps.
        total = _userinfo::kFixedSize;
        for (size_t slot = 0; slot < _userinfo::kTextSlots; ++slot)
        {
            // Only descriptive texts longer than 259 characters shrink, each to 1040 bytes. Names,
            // disk lists and keys keep their size, so the second total can still exceed the limit.
            if (IsFreeFormText(g_aUserTextMeta[slot]) && texts[slot].size() > _userinfo::kTextChars - 1)
                texts[slot].resize(_userinfo::kTextChars - 1);
            total += TextBytes(texts[slot]);
        }
        if (total > _userinfo::kMaxSize)
        {
            ORVANE_LOG(L"Computer image refused, ID: " << record->GetItemDataVal(1) << L", needs " << total
                       << L" bytes, at most " << _userinfo::kMaxSize);
            return false;
        }
    }

    image.clear();
    // The reservation is room for all 28 slots at 260 characters each; a larger image simply
    // reallocates.
    image.reserve(_userinfo::kReserveSize);
    // The zero fill gives unused bytes and the offsets of empty slots the value 0, which ReadSlot
    // treats as empty.
    image.resize(_userinfo::kFixedSize, 0);
    // This pointer is used only for the fixed part; the text loop below resizes the vector, so it
    // fetches image.data() again each time.
    uint8_t* p = image.data();
    for (const FixedField& f : kFixed)
    {
        // Negative signed values wrap when cast to u64 and are then cut to the field width; -1 in
        // a 4-byte field becomes 0xFFFFFFFF, which SetItemData turns back into -1.
        uint64_t value = f.isAddress ? record->GetItemDataIP(f.column)
                                     : static_cast<uint64_t>(record->GetItemDataVal(f.column));
        if (f.width == 1)
            PutU8(p, f.offset, static_cast<uint8_t>(value));
        else if (f.width == 4)
            PutU32(p, f.offset, static_cast<uint32_t>(value));
        else
            PutU64(p, f.offset, value);
    }
    for (size_t slot = 0; slot < _userinfo::kTextSlots; ++slot)
    {
        const std::wstring& text = texts[slot];
        if (text.empty())
            continue;
        // Texts are packed in slot order right after the fixed part, so the first non-empty text
        // starts at 248.
        size_t offset = image.size();
        // The cast cannot wrap, because the measured total was checked against 65535 before
        // writing began.
        PutU16(image.data(), _userinfo::kOffTextOffsets + 2 * slot, static_cast<uint16_t>(offset));
        image.resize(offset + TextBytes(text));
        for (size_t i = 0; i < text.size(); ++i)
            PutU32(image.data(), offset + 4 * i, static_cast<uint32_t>(text[i]));
        // The terminator is already 0 from the resize.
    }
    // The length is written last, once the size is final; it matches the total measured above.
    PutU32(image.data(), _userinfo::kOffLength, static_cast<uint32_t>(image.size()));
    return true;
}

// A rejected image leaves the table unchanged and returns false with a null record. Otherwise the
// result is whatever AddListData reports.
ListDataResult CListDataUser::AddFromUserInfo(const uint8_t* image, size_t received)
{
    TreeListItemPtr record = NewListDataItem();
    if (!SetItemData(record, image, received))
        return ListDataResult(false, TreeListItemPtr());
    return AddListData(record);
}

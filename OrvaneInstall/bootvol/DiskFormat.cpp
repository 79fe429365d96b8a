/*
 * Converts a disk's format parameter record to and from JSON text, turns it into a diskpart
 * command script, and marks partition roles once formatting has given the partitions letters.
 * FormatParaParse fills the record that FromatDiskScript then reads and updates, writing each
 * row's AssignedLetter and the record's BootLetter. HideDiskAfterFormat reads those letters back
 * after the script has run. The six names in kRowNames and the six pointers in RowField share one
 * order, so JSON keys map to fields by index.
 */
#include "OrvaneInstall/bootvol/DiskFormat.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "OrvaneDll/foundation/filesystem.h"
#include "OrvaneDll/foundation/stringformat.h"

namespace
{
// Positions 0 to 5 must match the pointer order in RowField. AssignedLetter has no name here, so
// it is never written to or read from JSON.
const char* const kRowNames[] = {"Percent", "ClientLetter", "HideDiskMode", "VHDBoot", "UserData", "Writeback"};

// Valid only for index 0 to 5. The returned pointer points into the caller's row, not into the
// local array.
uint32_t* RowField(Format_Para_Row_1& row, int index)
{
    uint32_t* fields[] = {&row.Percent, &row.ClientLetter, &row.HideDiskMode, &row.VHDBoot, &row.UserData,
                          &row.Writeback};
    return fields[index];
}

// A JSON number as the record's 32-bit field stores it.
uint32_t AsU32(const rapidjson::Value& v)
{
    if (v.IsUint())
        return v.GetUint();
    if (v.IsInt())
        return uint32_t(v.GetInt());
    if (v.IsUint64())
        return uint32_t(v.GetUint64());
    if (v.IsInt64())
        return uint32_t(v.GetInt64());
    // Reached only for non-integer numbers, since every caller checks IsNumber first.
    const double d = v.GetDouble();
    // Values outside the combined signed and unsigned 32-bit span give 0. The negated comparison
    // sends NaN there too.
    if (!(d >= -2147483648.0 && d < 4294967296.0))
        return 0;
    // Negatives wrap through int32_t: -1.5 truncates to -1 and stores 0xFFFFFFFF, while 3.9 stores
    // 3.
    return d < 0 ? uint32_t(int32_t(d)) : uint32_t(d);
}

// Every script line ends in CRLF.
void Line(std::string& out, const std::string& text)
{
    out += text;
    out += "\r\n";
}
}  // namespace

int stringicmp(const char* a, const char* b)
{
    if (a == nullptr && b == nullptr)
        return 0;
    if (a == nullptr)
        return -int(std::strlen(b));
    if (b == nullptr)
        return int(std::strlen(a));
    // Running to the longer length stays within both strings. At the shorter one's end its zero
    // differs from the other's character and returns, or both are zero and the loop breaks.
    const size_t n = std::max(std::strlen(a), std::strlen(b));
    for (size_t i = 0; i < n; ++i)
    {
        const int x = std::toupper(static_cast<unsigned char>(a[i]));
        const int y = std::toupper(static_cast<unsigned char>(b[i]));
        if (x != y)
            return x - y;
        if (x == 0)
            break;
    }
    return 0;
}

std::string FormatParaToString(const Format_Para_1* para)
{
    if (para == nullptr)
        return std::string();
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
    w.StartObject();
    w.Key("rows");
    w.StartArray();
    // Total is clamped to 0..kMaxRows so a bad count never reads past Rows. The clamped count is
    // what goes out as "total".
    const int total = std::clamp(para->Total, 0, Format_Para_1::kMaxRows);
    for (int i = 0; i < total; ++i)
    {
        // A copy, because RowField takes a non-const row and para is const.
        Format_Para_Row_1 row = para->Rows[i];
        w.StartObject();
        for (int f = 0; f < 6; ++f)
        {
            w.Key(kRowNames[f]);
            w.Uint(*RowField(row, f));
        }
        w.EndObject();
    }
    w.EndArray();
    w.Key("total");
    w.Int(total);
    // GPT is the only record-level field written besides total; BootLetter and SizeUnit are left
    // out.
    w.Key("GPT");
    w.Uint(para->GPT);
    w.EndObject();
    return buffer.GetString();
}

bool FormatParaParse(const std::string& text, Format_Para_1* para)
{
    if (text.empty() || para == nullptr)
        return false;
    rapidjson::Document doc;
    // Text after the first complete JSON value is ignored instead of failing the parse.
    doc.Parse<rapidjson::kParseStopWhenDoneFlag>(text.data(), text.size());
    if (doc.HasParseError() || !doc.IsObject())
        return false;
    const auto gpt = doc.FindMember("GPT");
    // GPT is stored before the checks below, so it can change even when the call returns false.
    if (gpt != doc.MemberEnd() && gpt->value.IsNumber())
        para->GPT = AsU32(gpt->value);
    const auto total = doc.FindMember("total");
    const auto rows = doc.FindMember("rows");
    if (total == doc.MemberEnd() || !total->value.IsNumber() || rows == doc.MemberEnd() || !rows->value.IsArray())
        return false;
    const double count = total->value.GetDouble();
    // A negative total passes this check but then admits no rows, so the call ends in false.
    if (!(count <= Format_Para_1::kMaxRows))
        return false;
    int taken = 0;
    for (const auto& element : rows->value.GetArray())
    {
        // Non-object elements are skipped without using a slot, so "total" counts accepted
        // objects, not array positions.
        if (!element.IsObject())
            continue;
        if (!(taken < count))
            break;
        // Rows are not reset first, so a field missing from the JSON keeps the record's earlier
        // value.
        Format_Para_Row_1& row = para->Rows[taken++];
        for (const auto& member : element.GetObject())
        {
            if (!member.value.IsNumber())
                continue;
            // Keys match with case ignored and only at full length: "percent" sets Percent but
            // "Percentage" sets nothing. When a key repeats, the last value stays.
            for (int f = 0; f < 6; ++f)
                if (member.name.GetStringLength() == std::strlen(kRowNames[f]) &&
                    stringicmp(member.name.GetString(), kRowNames[f]) == 0)
                    *RowField(row, f) = AsU32(member.value);
        }
    }
    para->Total = taken;
    // Returns false when no object row was taken, even though Rows and Total may already have been
    // written.
    return taken >= 1;
}

std::string FromatDiskScript(int disk, uint32_t sizeMB, Format_Para_1* para)
{
    std::string out;
    Line(out, string_format("select disk %d", disk));
    Line(out, "clean");
    Line(out, "automount scrub noerr");
    Line(out, "automount enable noerr");
    // Without parameters the disk is only cleaned.
    if (para == nullptr)
    {
        Line(out, "exit");
        return out;
    }
    uint64_t d = sizeMB;
    bool active = false;
    char letter = 'P';
    // A 200 MB system partition is made when the disk exceeds 200 MB and GPT is not 2: an EFI
    // partition on GPT, or an active FAT32 primary on MBR. It takes P, so data partitions start at
    // Q; otherwise they start at P.
    if (d > 200 && para->GPT != 2)
    {
        if (para->GPT == 1)
        {
            Line(out, "convert gpt");
            Line(out, "create partition efi size=200 noerr");
        }
        else
        {
            Line(out, "create partition primary size=200 noerr");
            Line(out, "active");
            active = true;
        }
        Line(out, "format quick fs=FAT32");
        Line(out, string_format("assign letter=%c noerr", 'P'));
        para->BootLetter = 'P';
        letter = 'Q';
        d -= 200;
    }
    const int rows = std::clamp(para->Total, 0, Format_Para_1::kMaxRows);
    // With SizeUnit set, space counts MB and each row asks for Percent×1024 MB; otherwise space
    // counts percent down from 100. Example on MBR with sizeMB 10200 and rows 60 and 40: d =
    // 10000, row 0 takes 60 percent = 6000 MB, and row 1 is last and takes the rest.
    uint64_t space = para->SizeUnit != 0 ? d : 100;
    // Stops at the first row with Percent 0, or once the space is used up, so later rows get no
    // letter.
    for (int i = 0; i < rows && para->Rows[i].Percent != 0 && space != 0; ++i)
    {
        Format_Para_Row_1& row = para->Rows[i];
        // Widening before ×1024 keeps large GiB counts from overflowing 32 bits. The min caps each
        // request at what is left.
        const uint64_t part = std::min<uint64_t>(space, para->SizeUnit != 0 ? uint64_t(row.Percent) * 1024 : row.Percent);
        const uint64_t mb = para->SizeUnit != 0 ? part : part * (d / 100);
        // Only the row at index Total-1 omits the size and fills the remaining disk. An earlier
        // row that uses up the space keeps its explicit size.
        if (i + 1 < rows)
            Line(out, string_format("create partition primary size=%llu noerr", (unsigned long long)mb));
        else
            Line(out, "create partition primary noerr");
        // On MBR with no active system partition, the first VHD-boot row becomes the active
        // partition. With GPT 1 no partition is ever marked active.
        if (para->GPT != 1 && !active && row.VHDBoot != 0)
        {
            Line(out, "active");
            active = true;
        }
        Line(out, "format quick fs=ntfs");
        const char assigned = char(letter + i);
        Line(out, string_format("assign letter=%c noerr", assigned));
        row.AssignedLetter = uint32_t(assigned);
        // BootLetter is set only while it is still zero, so a system partition's P is kept once
        // set.
        if (active && para->BootLetter == 0)
            para->BootLetter = uint32_t(assigned);
        space -= part;
    }
    Line(out, "exit");
    return out;
}

std::wstring HideDiskAfterFormat(const std::wstring& letters, Format_Para_1* para)
{
    std::wstring result;
    const int rows = para ? std::clamp(para->Total, 0, Format_Para_1::kMaxRows) : 0;
    // Rows are handled only when at least as many letters are present as clamped rows. Otherwise
    // the first present letter's root is returned, or an empty string when no letter is present.
    if (para != nullptr && rows >= 1 && letters.size() >= size_t(rows))
    {
        for (int i = 0; i < rows; ++i)
        {
            const Format_Para_Row_1& row = para->Rows[i];
            // Rows whose letter was never assigned, or is missing from letters, are left alone.
            if (row.AssignedLetter == 0 || letters.find(wchar_t(row.AssignedLetter)) == std::wstring::npos)
                continue;
            const std::wstring root = std::wstring(1, wchar_t(row.AssignedLetter)) + L":\\";
            if (row.VHDBoot != 0)
                result = root;
            if (row.UserData != 0)
            {
                MakeDirectory(boost::filesystem::path(root + L"UserData"));
                HideDirectory(boost::filesystem::path(root + L"UserData"));
            }
            if (row.Writeback != 0)
            {
                // An empty hidden file named DravcelDisk marks a writeback partition.
                WriteBinaryFile(boost::filesystem::path(root + L"DravcelDisk"), "", 0);
                HideFile(boost::filesystem::path(root + L"DravcelDisk"));
            }
        }
    }
    else if (!letters.empty())
        result = std::wstring(1, letters[0]) + L":\\";
    return result;
}

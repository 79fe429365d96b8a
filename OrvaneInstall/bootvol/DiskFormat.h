// The layout of a disk pushed by multicast: the format parameter record,
// its JSON text form (it arrives in the push's announcement), the
// partitioning script built from it and the role markers set after
// formatting. The script holds only numbers and fixed words.
#pragma once

#include <cstdint>
#include <string>

struct Format_Para_Row_1
{
    uint32_t Percent = 0;  // percent of the data space, or GiB with the size unit
    uint32_t ClientLetter = 0;
    uint32_t AssignedLetter = 0;  // set by FromatDiskScript
    uint32_t HideDiskMode = 0;
    uint32_t VHDBoot = 0;
    uint32_t UserData = 0;
    uint32_t Writeback = 0;
};

struct Format_Para_1
{
    static constexpr int kMaxRows = 4;
    uint32_t BootLetter = 0;
    uint32_t GPT = 0;  // 1 GPT with an EFI partition, 2 no system partition, else MBR
    uint32_t SizeUnit = 0;  // non-zero: rows in GiB
    int32_t Total = 0;
    Format_Para_Row_1 Rows[kMaxRows];
};
static_assert(sizeof(Format_Para_1) == 128);

std::string FormatParaToString(const Format_Para_1* para);
bool FormatParaParse(const std::string& text, Format_Para_1* para);
std::string FromatDiskScript(int disk, uint32_t sizeMB, Format_Para_1* para);
// Letters present after formatting; the root ("X:\") of the VHD-boot partition.
std::wstring HideDiskAfterFormat(const std::wstring& letters, Format_Para_1* para);
// Letter case ignored, over the longer length; null rules: -len(b), len(a), 0.
int stringicmp(const char* a, const char* b);

// The checked NTFS pieces: update-sequence fix-ups, the attribute walk of
// a record and the data-run decoder, each over buffers built here.
#include "OrvaneDll/disk/NtfsRecord.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "OrvaneDll/foundation/Endian.h"
#include "tests/OrvaneDll/disk/NtfsFixture.h"

namespace
{
using ntfs::Walk;

// Each case starts from the same 2048-byte FILE record, seals it with the update-sequence array at
// offset 48 and the value 0x1234, and applies one change. ApplyFixups must accept only the
// unchanged record.
TEST(NtfsFixups, TheSavedWordsComeBackAndEveryFaultIsRefused)
{
    struct Case
    {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> change;
        bool ok;
    };
    // A 2048-byte record spans four 512-byte strides. A count of 5 at offset 6 covers the sequence
    // word plus one saved word per stride, so 4 leaves one stride uncovered. An array of five
    // words at 2046 would end at 2056, past 2048. 3 * 512 - 1 = 1535 is the last byte of the third
    // stride.
    const Case cases[] = {
        {"a sound record", [](auto&) {}, true},
        {"a torn third stride", [](auto& r) { r[3 * 512 - 1] ^= 1; }, false},
        {"another signature", [](auto& r) { r[0] = 'B'; }, false},
        {"an array that covers one stride too few", [](auto& r) { StoreLE16(r.data() + 6, 4); }, false},
        {"an array past the record", [](auto& r) { StoreLE16(r.data() + 4, 2046); }, false},
        {"an odd array offset", [](auto& r) { StoreLE16(r.data() + 4, 49); }, false},
    };
    for (const Case& c : cases)
    {
        // Bytes from 8 on get the pattern i * 7, so the end of each stride holds data that the
        // fix-ups must put back. Bytes 4 to 7 hold the array's offset and count that the cases
        // overwrite.
        std::vector<uint8_t> record(2048, 0);
        std::memcpy(record.data(), "FILE", 4);
        for (size_t i = 8; i < record.size(); ++i)
            record[i] = uint8_t(i * 7);
        // The copy is taken before sealing, so it holds the words that the fix-ups must restore.
        const std::vector<uint8_t> original = record;
        SealRecord(record.data(), uint32_t(record.size()), 48, 0x1234);
        c.change(record);
        EXPECT_EQ(ntfs::ApplyFixups(record.data(), uint32_t(record.size()), "FILE"), c.ok) << c.what;
        if (c.ok)
        {
            // The comparison starts at 58, which is 48 plus the 10 bytes of a five-word array. The
            // array itself differs from the copy once sealed, and everything after it must match
            // again.
            EXPECT_EQ(0, std::memcmp(record.data() + 58, original.data() + 58, record.size() - 58)) << c.what;
        }
    }
}

// The record holds a resident 0x10 attribute with a 48-byte value, then a non-resident 0x80
// attribute, then the end marker. The search for 0x80 must step over the first attribute.
TEST(NtfsAttributes, TheWalkFindsItsAttributeAndRefusesLengthsOutsideTheRecord)
{
    struct Case
    {
        const char* what;
        std::function<void(CRecordBuilder&)> change;
        Walk walk;
    };
    // The offsets used are taken from the start of an attribute. +4 is its length, +16 the
    // resident value length and +32 the run-list offset. Offset 20 of the record is the first
    // attribute's offset, and 1022 leaves no room for a header in 1024 bytes.
    const Case cases[] = {
        {"a sound record", [](auto&) {}, Walk::Found},
        {"the end marker first", [](auto& b) { StoreLE32(b.At(b.first), 0xFFFFFFFF); }, Walk::End},
        {"length 0", [](auto& b) { StoreLE32(b.At(b.first + 4), 0); }, Walk::Damaged},
        {"a length past the record", [](auto& b) { StoreLE32(b.At(b.first + 4), 4000); }, Walk::Damaged},
        {"a resident value past its attribute", [](auto& b) { StoreLE32(b.At(b.first + 16), 300); },
         Walk::Damaged},
        {"data runs past their attribute",
         [](auto& b) { StoreLE16(b.At(b.data + 32), 200); }, Walk::Damaged},
        {"a first attribute past the record", [](auto& b) { StoreLE16(b.At(20), 1022); }, Walk::Damaged},
    };
    for (const Case& c : cases)
    {
        CRecordBuilder b(1024);
        b.Resident(0x10, std::vector<uint8_t>(48, 1));
        // Header 0x11 means a one-byte length and a one-byte offset: 4 clusters at cluster 0x20,
        // then the 0x00 end header.
        b.NonResident(0x80, {0x11, 0x04, 0x20, 0x00}, 4 * 4096);
        b.End();
        c.change(b);
        // `at` receives the byte offset of the attribute found. It is checked only on Found.
        uint32_t at = 0;
        EXPECT_EQ(ntfs::FindAttribute(b.bytes.data(), 1024, 0x80, at), c.walk) << c.what;
        if (c.walk == Walk::Found)
        {
            EXPECT_EQ(at, b.data) << c.what;
        }
    }
}

// One decoder case. `runs` are expected in order from successive Next calls, and `last` is the
// result of the call after them.
struct Runs
{
    const char* what;
    std::vector<uint8_t> bytes;
    std::vector<ntfs::DataRun> runs;  // decoded before the last step
    Walk last;
};

TEST(NtfsRuns, FieldsOfUpToEightBytesDecodeAndBrokenListsAreDamaged)
{
    // In a header byte the low nibble counts the length bytes and the high nibble the offset
    // bytes. 0x21 gives length 0x18 and offset 0x34,0x56, which is 0x5634 little-endian. The
    // offset is signed and relative: 0xF0 is -16, so 0x20 - 0x10 = 0x10. Header 0x01 carries no
    // offset, which makes a sparse run. 0x88 gives eight-byte fields, 1 << 32 and 2 << 32. The
    // last case adds INT64_MAX to INT64_MAX.
    const Runs cases[] = {
        {"one run", {0x21, 0x18, 0x34, 0x56, 0x00}, {{0, 0x18, 0x5634, false}}, Walk::End},
        {"a run back before the first",
         {0x11, 0x10, 0x20, 0x11, 0x08, 0xF0, 0x00},
         {{0, 0x10, 0x20, false}, {0x10, 8, 0x10, false}},
         Walk::End},
        {"a sparse run", {0x11, 0x02, 0x30, 0x01, 0x05, 0x00}, {{0, 2, 0x30, false}, {2, 5, 0x30, true}}, Walk::End},
        {"eight-byte fields",
         {0x88, 0, 0, 0, 0, 1, 0, 0, 0, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00},
         {{0, 1ull << 32, int64_t(2ull << 32), false}},
         Walk::End},
        {"a nine-byte length field", {0x09, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0x00}, {}, Walk::Damaged},
        {"no end header", {0x11, 0x01, 0x01, 0x11, 0x01, 0x01}, {{0, 1, 1, false}, {1, 1, 2, false}}, Walk::Damaged},
        {"a header claiming more bytes than there are", {0x44, 0x01, 0x00}, {}, Walk::Damaged},
        {"a cluster number that overflows",
         {0x81, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x81, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
          0xFF, 0x7F, 0x00},
         {{0, 1, INT64_MAX, false}},
         Walk::Damaged},
    };
    for (const Runs& c : cases)
    {
        // The decoder reads only c.bytes.size() bytes. A list with no 0x00 header must therefore
        // end as Damaged and not run on.
        ntfs::CRunDecoder decoder(c.bytes.data(), c.bytes.size(), 0);
        ntfs::DataRun run;
        for (const ntfs::DataRun& want : c.runs)
        {
            ASSERT_EQ(decoder.Next(run), Walk::Found) << c.what;
            EXPECT_EQ(run.vcn, want.vcn) << c.what;
            EXPECT_EQ(run.length, want.length) << c.what;
            EXPECT_EQ(run.sparse, want.sparse) << c.what;
            // A sparse run has no position on disk, so its lcn is not compared.
            if (!want.sparse)
            {
                EXPECT_EQ(run.lcn, want.lcn) << c.what;
            }
        }
        // After the expected runs, the next call must report the end or the damage.
        EXPECT_EQ(decoder.Next(run), c.last) << c.what;
    }
}
}  // namespace

// The records of a disk job (saving a client's write cache, merging a
// restore point, compressing an image): the request as the management API
// passes it, the 64-byte progress record every copy routine fills, and the
// job record the job list holds by shared pointer.
//
// Progress protocol of every copy routine: reset the record (size 64, keys
// and write type from the request, everything else 0), set TotalSaveSize,
// check the cancel flag before each block, report only when the integer
// percent changes, and report once more at the end with Final 1.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cwchar>

struct _writebackstatus;

// Progress listener: the record and the context given with it.
using WriteBackCallback = void (*)(_writebackstatus* status, void* context);

struct write_back_para
{
    static constexpr uint32_t kSizeTag = 1088;
    static constexpr size_t kNameChars = 260;

    uint32_t m_nSize = kSizeTag;
    uint32_t SystemDiskID = 0;
    uint32_t ComputerID = 0;  // 0: no computer (a restore-point merge)
    uint32_t PersonalID = 0;
    uint8_t ClientConfirm = 0;
    uint8_t NewRestorePoint = 0;
    uint8_t WriteType = 0;  // 0 write-back, 4 compression
    uint8_t m_Reserved = 0;
    WriteBackCallback Callback = nullptr;
    void* CallbackContext = nullptr;
    uintptr_t ListenerToken = 0;
    wchar_t Name[kNameChars] = {};  // at most 259 characters and a terminator
};
static_assert(sizeof(wchar_t) != 4 || sizeof(write_back_para) == write_back_para::kSizeTag);

// Fields are written whole by the job's thread and read by others without a
// lock: each is atomic, and a reader may see fields of two reports.
struct _writebackstatus
{
    static constexpr uint32_t kSizeTag = 64;

    std::atomic<uint32_t> m_nSize{kSizeTag};
    std::atomic<uint32_t> SystemDiskID{0};
    std::atomic<uint32_t> ComputerID{0};
    std::atomic<uint32_t> PersonalID{0};
    std::atomic<uint32_t> Percent{0};
    std::atomic<int32_t> Result{0};  // 1 while well and at a good end; 0 after a failure
    std::atomic<int32_t> Final{0};   // 1 in the last report
    std::atomic<int32_t> Abort{0};   // the cancel flag at the time of the report
    std::atomic<uint64_t> CurSaveSize{0};
    std::atomic<uint64_t> TotalSaveSize{0};
    std::atomic<uintptr_t> ListenerToken{0};
    std::atomic<uint8_t> WriteType{0};

    // Start of a copy: size tag, keys from the request, counters cleared.
    void Reset(const write_back_para& request);
};
static_assert(sizeof(_writebackstatus) == _writebackstatus::kSizeTag);

struct _writebackcommand
{
    static constexpr size_t kTokenBytes = 260;

    // 1 asks the job to stop (on the confirmation list it counts minutes).
    std::atomic<int32_t> m_nAbort{0};
    write_back_para m_Para;
    _writebackstatus m_Status;
    char m_Token[kTokenBytes] = {};  // web jobs: the listener's token text

    // Set by a job's handler before its copy: the copy routine's last report
    // is held back, since steps after the copy decide the outcome; Finish
    // sends the job's one final report.
    std::atomic<bool> m_bHoldFinal{false};
    // The base disk of SystemDiskID's tree, taken when the job is queued.
    uint32_t m_nBaseID = 0;

    // Calls the progress listener, when one is set, with the status record;
    // a final report is dropped while m_bHoldFinal is set.
    void Report();
    // The job's last report: Final 1, Result from `ok`, Abort the cancel
    // flag. A failure never reads as done: Percent stays where it was.
    void Finish(bool ok);
    // Whether this job has the key (disk, computer, personal disk, kind).
    bool HasKey(uint32_t disk, uint32_t computer, uint32_t personal, int kind) const;
};

// COptionFile keeps one settings text on disk: the XML of a settings tree,
// and through its static helpers the client service's INI text.
//
// Two file forms:
//   compressed (what Save writes):
//     [0,4)  L, u32 little-endian: bytes of the text as 32-bit characters
//     [4,..) zlib stream of those L bytes (written at a fast level; any
//            zlib level reads back the same),
//            each character a 32-bit little-endian unit, no mark, no end mark
//   UTF-8:
//     [0,3)  EF BB BF
//     [3,..) the text in UTF-8
//
// Saving keeps the previous file under the backup name until the new one is
// complete, and the new one is written to a temporary name, synced and
// renamed into place, so a kill or power cut at any moment leaves a complete
// old or new text on disk. Files are created 0600: they hold passwords.
// A file whose bytes were read but do not decode is never overwritten: it is
// moved aside under a time-stamped name and the event is logged. A file that
// cannot be read at all is left alone and the read fails.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

class COptionFile
{
public:
    static constexpr unsigned char s_utf8_mark[3] = {0xEF, 0xBB, 0xBF};
    static constexpr std::size_t kMarkSize = sizeof(s_utf8_mark);
    static constexpr std::size_t kLengthSize = 4;  // the L field
    static constexpr std::size_t kCharSize = 4;    // one 32-bit character
    static_assert(sizeof(wchar_t) == kCharSize, "texts are held as 32-bit characters");
    // Deflate emits at least 2 bits per 258-byte match: no stream inflates
    // more than 1032-fold. A larger L than that is a damaged file.
    static constexpr uint64_t kMaxDeflateRatio = 1032;
    // Absolute bound on L, on writing and reading alike (256 Mi characters).
    static constexpr uint64_t kMaxTextBytes = 1ull << 30;
    // zlib level of saves: the text is large and repetitive, and level 1
    // packs it several times faster than the default for a little more size.
    static constexpr int kSaveLevel = 1;

    // Outcome of reading one file.
    enum
    {
        kReadOk = 0,
        kReadFailed = 1,   // the bytes could not be read (the file may be good)
        kReadDamaged = 2,  // read, but no valid file of either form
        kReadMissing = 3,  // no file (or no path): a first start
    };

    COptionFile() = default;
    // Main path as given, backup path = main + ".bak".
    explicit COptionFile(const boost::filesystem::path& mainPath);
    void SetPath(const boost::filesystem::path& mainPath);

    // Whole file into `text`; `compressed` tells the form found. False when
    // the file cannot be read or is no valid file of either form.
    static bool ReadTextFile(const boost::filesystem::path& path, std::wstring& text, bool& compressed);
    // The same, telling a read failure from a damaged file (kRead*).
    static int ReadTextFileStatus(const boost::filesystem::path& path, std::wstring& text, bool& compressed);
    // Decodes the bytes of a whole file of either form.
    static bool DecodeText(const unsigned char* data, std::size_t size, std::wstring& text, bool& compressed);
    // The compressed form of a text at the given zlib level; false for an
    // empty or oversized text or a zlib error.
    static bool EncodeText(const std::wstring& text, std::vector<unsigned char>& bytes, int level = kSaveLevel);
    // Compressed or UTF-8 form; replaces the file as a whole (0600). False for
    // an empty or oversized text, a zlib error or a write error.
    static bool SaveTextFile(const boost::filesystem::path& path, const std::wstring& text, bool compressed);
    // Replaces the file as a whole: the bytes go to `temp` (created fresh,
    // with `mode`, 0600 for settings) and are synced, then renamed over
    // `path` and the folder synced, so that a reader or a crash sees the old
    // or the new content, never a part. `temp` must lie in the same folder
    // and name no file of value.
    static bool ReplaceFileWhole(const boost::filesystem::path& path, const void* data, std::size_t size,
                                 const boost::filesystem::path& temp, mode_t mode = 0600);
    // EF BB BF and the bytes as given; an empty text gives a 3-byte file.
    static bool SaveUtf8TextFile(const boost::filesystem::path& path, const std::string& utf8);
    // Moves an unreadable file aside ("<name>.<YYYYMMDD-HHMMSS>.damaged") so
    // that no later save replaces it, and logs that. False when it could not
    // be moved.
    static bool KeepAside(const boost::filesystem::path& path);

    // The settings text: a readable backup is preferred (it is what an
    // interrupted save leaves) and renamed over the main file; else the
    // main file. False when the main path is empty or nothing could be read;
    // a file that could not be read is left in place, untouched.
    // m_nLastRead tells why a false came.
    bool Read(std::wstring& text);
    // Old main to backup, new text to main, backup removed, folder synced.
    // True only when the new text is durable and the next Read gives it;
    // on false the old text stays readable.
    bool Save(const std::wstring& text);
    // Save of bytes made by EncodeText (lets callers compress outside
    // their locks).
    bool SaveEncoded(const std::vector<unsigned char>& bytes);

private:
    int ReadStatus_(std::wstring& text);

public:
    boost::filesystem::path m_sFilePath;    // main path
    boost::filesystem::path m_sBackupPath;  // main path + ".bak"
    bool m_bCompressed = false;             // form of the file last read
    int m_nLastRead = kReadMissing;         // outcome of the last Read (kRead*)
};

// The log's file stream: a wide output stream that writes its text to an
// append-only file as UTF-8. A wide file stream under the C locale fails at
// the first character outside ASCII and stays failed, which would silence
// the process log for good; this one writes every character, and ASCII text
// comes out byte for byte as it went in.
#pragma once

#include <cstdint>
#include <ostream>
#include <streambuf>
#include <string>

#include <boost/filesystem/path.hpp>

class CUtf8FileBuf : public std::wstreambuf
{
public:
    CUtf8FileBuf() = default;
    ~CUtf8FileBuf() override;
    CUtf8FileBuf(const CUtf8FileBuf&) = delete;
    CUtf8FileBuf& operator=(const CUtf8FileBuf&) = delete;

    // Opens (creating 0666 before the umask) for appending; false on failure.
    bool Open(const boost::filesystem::path& path);
    // Writes out pending text and closes; false when that write failed.
    bool Close();
    // Closes without writing pending text.
    void Discard();
    bool IsOpen() const { return m_fd >= 0; }
    // Size of the file in bytes after pending text is written (counted from
    // the size at open: the log is the file's only writer); -1 on failure.
    int64_t FileBytes();

protected:
    int_type overflow(int_type ch) override;
    std::streamsize xsputn(const char_type* text, std::streamsize count) override;
    int sync() override;

private:
    void Append(char_type ch);
    bool WriteOut();

    static constexpr size_t kFlushAt = 64 * 1024;  // pending bytes before an early write
    int m_fd = -1;
    std::string m_Pending;  // UTF-8 bytes not yet written
    int64_t m_nFileBytes = 0;
};

class CLogFileStream : public std::wostream
{
public:
    CLogFileStream();
    // Opens for appending and clears the stream state; on failure the stream
    // is left failed (badbit) so every insertion is ignored.
    bool open(const boost::filesystem::path& path);
    void close();
    // Closes, dropping text that could not be written (a lost entry).
    void discard();
    bool is_open() const { return m_Buf.IsOpen(); }
    int64_t FileBytes() { return m_Buf.FileBytes(); }

private:
    CUtf8FileBuf m_Buf;
};

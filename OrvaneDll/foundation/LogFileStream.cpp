// UTF-8 wide file stream of the process log; see LogFileStream.h.
#include "OrvaneDll/foundation/LogFileStream.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

CUtf8FileBuf::~CUtf8FileBuf()
{
    Close();
}

bool CUtf8FileBuf::Open(const boost::filesystem::path& path)
{
    // Closing first writes out and releases any descriptor from an earlier Open.
    Close();
    if (path.empty())
        return false;
    // O_APPEND places each write at the end. O_CLOEXEC keeps the descriptor out of programs
    // started by exec.
    m_fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (m_fd < 0)
        return false;
    struct stat info{};
    // The size at open seeds the byte count. If fstat fails, counting starts at 0.
    m_nFileBytes = ::fstat(m_fd, &info) == 0 ? info.st_size : 0;
    return true;
}

bool CUtf8FileBuf::Close()
{
    if (m_fd < 0)
        return true;
    // The descriptor is closed even when the write fails, and pending text is dropped either way.
    bool ok = WriteOut();
    ok = ::close(m_fd) == 0 && ok;
    m_fd = -1;
    m_Pending.clear();
    return ok;
}

void CUtf8FileBuf::Discard()
{
    // Clearing first leaves Close nothing to write.
    m_Pending.clear();
    Close();
}

int64_t CUtf8FileBuf::FileBytes()
{
    if (m_fd < 0 || !WriteOut())
        return -1;
    return m_nFileBytes;
}

void CUtf8FileBuf::Append(char_type ch)
{
    // U+00E9 becomes the two bytes C3 A9.
    uint32_t c = static_cast<uint32_t>(ch);
    if (c < 0x80)
    {
        m_Pending.push_back(static_cast<char>(c));
        return;
    }
    // A unit that is no Unicode scalar value cannot be encoded: mark its place.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
        c = 0xFFFD;
    // A replaced unit, such as U+D800, is written as EF BF BD.
    if (c < 0x800)
    {
        m_Pending.push_back(static_cast<char>(0xC0 | (c >> 6)));
    }
    else if (c < 0x10000)
    {
        m_Pending.push_back(static_cast<char>(0xE0 | (c >> 12)));
        m_Pending.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    }
    else
    {
        m_Pending.push_back(static_cast<char>(0xF0 | (c >> 18)));
        m_Pending.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        m_Pending.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    }
    m_Pending.push_back(static_cast<char>(0x80 | (c & 0x3F)));
}

bool CUtf8FileBuf::WriteOut()
{
    if (m_fd < 0)
        return false;
    size_t done = 0;
    // Loops over partial writes and retries EINTR. On another failure, only the written prefix is
    // erased, so the next call resumes with the unwritten bytes.
    while (done < m_Pending.size())
    {
        ssize_t put = ::write(m_fd, m_Pending.data() + done, m_Pending.size() - done);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
        {
            m_Pending.erase(0, done);
            return false;
        }
        done += static_cast<size_t>(put);
        m_nFileBytes += put;
    }
    m_Pending.clear();
    return true;
}

CUtf8FileBuf::int_type CUtf8FileBuf::overflow(int_type ch)
{
    if (m_fd < 0)
        return traits_type::eof();
    // An end-of-file argument carries no character, and returning not_eof reports success.
    if (traits_type::eq_int_type(ch, traits_type::eof()))
        return traits_type::not_eof(ch);
    Append(traits_type::to_char_type(ch));
    // Bytes stay pending until 64 KiB have gathered or sync runs, so a flush of the stream is what
    // reaches the file.
    if (m_Pending.size() >= kFlushAt && !WriteOut())
        return traits_type::eof();
    return ch;
}

std::streamsize CUtf8FileBuf::xsputn(const char_type* text, std::streamsize count)
{
    if (m_fd < 0)
        return 0;
    for (std::streamsize i = 0; i < count; ++i)
        Append(text[i]);
    if (m_Pending.size() >= kFlushAt && !WriteOut())
        return 0;
    return count;
}

int CUtf8FileBuf::sync()
{
    if (m_fd < 0)
        return -1;
    return WriteOut() ? 0 : -1;
}

CLogFileStream::CLogFileStream() : std::wostream(nullptr)
{
    // Until open succeeds, badbit makes every insertion a no-op.
    rdbuf(&m_Buf);
    // Nothing may be written before a file is open.
    setstate(std::ios::badbit);
}

bool CLogFileStream::open(const boost::filesystem::path& path)
{
    if (!m_Buf.Open(path))
    {
        setstate(std::ios::badbit);
        return false;
    }
    // Clearing drops the badbit left by the constructor or by an earlier failure. The goodbit
    // exception mask means a later failure sets state instead of throwing.
    clear();
    exceptions(std::ios::goodbit);
    flags(std::ios::skipws | std::ios::dec | std::ios::showbase);
    return true;
}

void CLogFileStream::close()
{
    m_Buf.Close();
    // Sets badbit again so insertions are ignored until the next open.
    setstate(std::ios::badbit);
}

void CLogFileStream::discard()
{
    m_Buf.Discard();
    setstate(std::ios::badbit);
}

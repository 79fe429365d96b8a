// Small helpers shared by the file, platform and log tests: a temporary
// folder removed at the end, file writing, and running a real tool.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include <sys/wait.h>

#include <boost/filesystem.hpp>

// Owns a fresh folder under /tmp for one test and deletes it, with all its contents, when
// destroyed. Copying is deleted so two objects never remove the same folder.
class CTempDir
{
public:
    CTempDir()
    {
        // mkdtemp replaces the six X characters in place with a unique name and creates the
        // folder, so the array must be writable. On failure it returns null and the path stays
        // empty, which callers assert against.
        char pattern[] = "/tmp/orvane-test-XXXXXX";
        const char* made = ::mkdtemp(pattern);
        m_Path = made ? made : "";
    }
    ~CTempDir()
    {
        // The error_code form of remove_all reports failure instead of throwing, so the destructor
        // cannot throw.
        boost::system::error_code ec;
        if (!m_Path.empty())
            boost::filesystem::remove_all(m_Path, ec);
    }
    CTempDir(const CTempDir&) = delete;
    CTempDir& operator=(const CTempDir&) = delete;

    const boost::filesystem::path& path() const { return m_Path; }
    boost::filesystem::path operator/(const std::string& name) const { return m_Path / name; }

private:
    boost::filesystem::path m_Path;
};

inline void WriteText(const boost::filesystem::path& path, const std::string& text)
{
    // Binary mode with trunc writes the bytes exactly and replaces any earlier content.
    std::ofstream out(path.string(), std::ios::binary | std::ios::trunc);
    out << text;
}

inline std::string ReadText(const boost::filesystem::path& path)
{
    std::ifstream in(path.string(), std::ios::binary);
    std::ostringstream text;
    // Streaming rdbuf copies the whole file, byte for byte, in one step.
    text << in.rdbuf();
    return text.str();
}

// Runs a shell command line of the test itself; output (stdout) and exit status.
inline std::string Shell(const std::string& command, int* status = nullptr)
{
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    // When popen fails, no command ran: the output is empty and the status is -1.
    if (!pipe)
    {
        if (status)
            *status = -1;
        return output;
    }
    char buffer[4096];
    size_t count;
    // Reads in 4096-byte chunks until fread returns 0 at the end of the command's output.
    while ((count = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0)
        output.append(buffer, count);
    int raw = ::pclose(pipe);
    if (status)
        *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return output;
}

// Strips spaces, tabs, CR and LF from both ends. For example, "  ab \n" gives first 2 and last 3,
// and substr(2, 2) is "ab". Text that is all whitespace gives an empty string.
inline std::string Trim(std::string text)
{
    size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return std::string();
    size_t last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// The same seed gives the same bytes. Each byte keeps the low 8 bits of one 32-bit generator
// output.
inline std::string RandomBytes(size_t count, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string bytes(count, '\0');
    for (char& c : bytes)
        c = static_cast<char>(gen());
    return bytes;
}

// Byte-for-byte equal, as cmp sees it.
inline bool SameBytes(const boost::filesystem::path& a, const boost::filesystem::path& b)
{
    // cmp -s exits with 0 only when the files are equal. A difference, a missing file or a failed
    // popen leaves status non-zero, so the result is false.
    int status = -1;
    Shell("cmp -s '" + a.string() + "' '" + b.string() + "'", &status);
    return status == 0;
}

// Helpers shared by the tests: a temporary folder removed at the end, whole
// file reads and writes, running a command of the test itself, the outside
// peers (xmllint, jq, cmp) that check what the code wrote, and compact JSON
// text.
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>

#include <boost/filesystem.hpp>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

// A fresh folder under /tmp (mkdtemp), removed with all it holds at the end.
// path() is empty when it could not be made.
class CTempDir
{
public:
    explicit CTempDir(const std::string& prefix = "orvane-test")
    {
        std::string pattern = "/tmp/" + prefix + "-XXXXXX";
        const char* made = ::mkdtemp(pattern.data());
        m_Path = made ? made : "";
    }
    ~CTempDir()
    {
        boost::system::error_code ec;
        if (!m_Path.empty())
            boost::filesystem::remove_all(m_Path, ec);
    }
    CTempDir(const CTempDir&) = delete;
    CTempDir& operator=(const CTempDir&) = delete;

    const boost::filesystem::path& path() const { return m_Path; }
    boost::filesystem::path operator/(const std::string& name) const { return m_Path / name; }
    // The path of a file in the folder, as text.
    std::string File(const std::string& name) const { return (m_Path / name).string(); }

private:
    boost::filesystem::path m_Path;
};

inline void WriteText(const boost::filesystem::path& path, const std::string& text)
{
    std::ofstream out(path.string(), std::ios::binary | std::ios::trunc);
    out << text;
}

inline std::string ReadText(const boost::filesystem::path& path)
{
    std::ifstream in(path.string(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs a shell command line of the test itself; its standard output, and
// its exit status (-1 when it did not run or did not exit) into `status`.
inline std::string Shell(const std::string& command, int* status = nullptr)
{
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
    {
        if (status)
            *status = -1;
        return output;
    }
    char buffer[4096];
    size_t count;
    while ((count = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0)
        output.append(buffer, count);
    int raw = ::pclose(pipe);
    if (status)
        *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return output;
}

// The same with the exit status as result and the output where asked for.
inline int Run(const std::string& command, std::string* output = nullptr)
{
    int status = -1;
    std::string text = Shell(command, &status);
    if (output)
        *output = std::move(text);
    return status;
}

inline std::string Trim(std::string text)
{
    size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return std::string();
    size_t last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

inline std::string RandomBytes(size_t count, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string bytes(count, '\0');
    for (char& c : bytes)
        c = static_cast<char>(gen());
    return bytes;
}

// Every file of a folder (a log's family, say) read one after the other.
inline std::string ReadFolderText(const boost::filesystem::path& folder)
{
    std::string all;
    for (auto& file : boost::filesystem::directory_iterator(folder))
        all += ReadText(file.path());
    return all;
}

// Occurrences of `needle` in `text`.
inline int CountOf(const std::string& text, const std::string& needle)
{
    int count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++count;
    return count;
}

// Byte-for-byte equal, as cmp sees it.
inline bool SameBytes(const boost::filesystem::path& a, const boost::filesystem::path& b)
{
    int status = -1;
    Shell("cmp -s '" + a.string() + "' '" + b.string() + "'", &status);
    return status == 0;
}

// xmllint's verdict on an XML file (0: well-formed).
inline int XmllintFile(const std::string& file)
{
    return Run("xmllint --noout '" + file + "' 2>/dev/null");
}

// xmllint's verdict on a UTF-8 document (0: well-formed).
inline int Xmllint(const std::string& utf8Document)
{
    CTempDir dir("xmllint");
    const std::string file = dir.File("doc.xml");
    WriteText(file, utf8Document);
    return XmllintFile(file);
}

// jq's compact output for a filter over a JSON text, strings bare unless
// `raw` is false; "<jq failed>" when it fails.
inline std::string Jq(const std::string& json, const std::string& filter, bool raw = true)
{
    CTempDir dir("jq");
    const std::string file = dir.File("doc.json");
    WriteText(file, json);
    std::string output;
    if (Run(std::string(raw ? "jq -c -r '" : "jq -c '") + filter + "' '" + file + "'", &output) != 0)
        return "<jq failed>";
    while (!output.empty() && output.back() == '\n')
        output.pop_back();
    return output;
}

// The value as compact JSON text.
inline std::string CompactJson(const rapidjson::Value& value)
{
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    value.Accept(writer);
    return buffer.GetString();
}

// Runs `body` in a forked child whose files may grow to `bytes` at most, as on
// a full disk (a longer write fails with EFBIG, SIGXFSZ ignored); whether it
// returned true.
inline bool WithFileSizeLimit(rlim_t bytes, const std::function<bool()>& body)
{
    pid_t pid = ::fork();
    if (pid < 0)
        return false;
    if (pid == 0)
    {
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{bytes, bytes};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
            ::_exit(2);
        ::_exit(body() ? 0 : 1);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Helpers of the record-store tests: a temporary folder, running outside
// peers (xmllint, jq) on text the code wrote.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <boost/filesystem.hpp>

namespace records_test
{
class TempDir
{
public:
    TempDir()
    {
        char pattern[] = "/tmp/records_test_XXXXXX";
        const char* made = mkdtemp(pattern);
        path_ = made ? made : "";
    }
    ~TempDir()
    {
        boost::system::error_code ec;
        if (!path_.empty())
            boost::filesystem::remove_all(path_, ec);
    }
    std::string File(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline void WriteBytes(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

// Exit status of the command; its standard output into `output`.
inline int Run(const std::string& command, std::string* output = nullptr)
{
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return -1;
    std::string text;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        text.append(buffer, n);
    const int status = pclose(pipe);
    if (output)
        *output = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// xmllint's verdict on a UTF-8 document (0: well-formed).
inline int Xmllint(const std::string& utf8Document)
{
    TempDir dir;
    const std::string file = dir.File("doc.xml");
    WriteBytes(file, utf8Document);
    return Run("xmllint --noout '" + file + "' 2>/dev/null");
}

// jq's output for a filter over a JSON text; "<jq failed>" when it fails.
inline std::string Jq(const std::string& json, const std::string& filter)
{
    TempDir dir;
    const std::string file = dir.File("doc.json");
    WriteBytes(file, json);
    std::string output;
    if (Run("jq -c -r '" + filter + "' '" + file + "'", &output) != 0)
        return "<jq failed>";
    while (!output.empty() && output.back() == '\n')
        output.pop_back();
    return output;
}
}  // namespace records_test

// Lenient readers of JSON values (a default for anything missing or of an
// unusable kind) for both JSON libraries of the system, and the server's
// file browser that lists one folder as tree-grid rows ({"total", "rows"}).
//
// boost.json readers match member names exactly; rapidjson readers match
// them without regard to letter case, the first match in member order
// winning. Numeric text is read as its longest leading integer (leading
// white space and a sign allowed); text without digits reads as 0.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json.hpp>
#include <rapidjson/document.h>

// A JSON double as the readers take it for an integer: toward zero, clamped
// to the 64-bit range; NaN gives 0.
int64_t JsonDoubleToInt64(double d);

// ---- boost.json family ---------------------------------------------------

// bool: 0/1; integers: their 64 bits as signed; double: truncated toward
// zero; non-empty string: its leading integer; anything else: the default.
int64_t GetJsonValueInt64(const boost::json::value& value, int64_t def);
// Low 32 bits of GetJsonValueInt64.
uint32_t GetJsonValueDWORD(const boost::json::value& value, uint32_t def);
// The default when `value` is no object or lacks the member.
int64_t GetJsonMember(const boost::json::value& value, std::string_view name, int64_t def);
uint32_t GetJsonMemberDWORD(const boost::json::value& value, std::string_view name, uint32_t def);
uint32_t GetJsonMemberDWORD(const boost::json::object& object, std::string_view name, uint32_t def);
// Integers printed "%lld", strings as they are, objects serialised
// compactly; null, bool, double and arrays give the default.
std::string GetJsonValueString(const boost::json::value& value, const std::string& def);
std::wstring GetJsonValueWstring(const boost::json::value& value, const std::wstring& def);
std::string GetJsonMember(const boost::json::value& value, std::string_view name, const std::string& def);
std::wstring GetJsonMember(const boost::json::value& value, std::string_view name, const std::wstring& def);
// Writes the number keeping the value's kind where it is a number or a
// string; null, bool, arrays and objects become an unsigned integer.
bool SetJsonValueDWORD(boost::json::value& value, uint32_t number);

// ---- rapidjson family ----------------------------------------------------

// Member by name ignoring letter case; null when absent or `value` is no
// object.
const rapidjson::Value* FindJsonMemberNoCase(const rapidjson::Value& value, std::string_view name);
// Numbers: their integer part cut to 32 bits; non-empty strings: base 16
// after "0x"/"0X" (when longer than two characters), else base 10.
uint32_t GetJsonValueDWORD(const rapidjson::Value& value, uint32_t def);
int64_t GetJsonMember(const rapidjson::Value& value, std::string_view name, int64_t def);
std::string GetJsonValueString(const rapidjson::Value& value, const std::string& def);
std::wstring GetJsonValueWstring(const rapidjson::Value& value, const std::wstring& def);
std::wstring GetJsonMember(const rapidjson::Value& value, std::string_view name, const std::wstring& def);
std::string GetJsonMember(const rapidjson::Value& value, std::string_view name, const std::string& def);

// ---- server file browser -------------------------------------------------

// Request of a folder listing and, filled in turn, each row of the reply.
struct FILEBROWERINFO_
{
    uint32_t ID;            // request: node being opened; row: the row's ID
    uint32_t _parentId;     // request: its parent; row: the node that was opened
    std::wstring ParentPath;  // row: the folder listed
    std::wstring Name;        // row: entry file name
    std::wstring Path;        // request: folder to list (empty: root); row: entry path
    std::wstring FileFilter;  // request: extensions to show, free text (".vhd;.iso")
    int64_t LastModify;     // row: seconds since 1970
    int64_t Size;           // row: bytes, 0 for folders
    uint8_t IsFolder;       // row: entry is a folder
    uint8_t FolderOnly;     // request: folders only

    FILEBROWERINFO_();
    ~FILEBROWERINFO_();
};

bool JsonToFileBrowerInfo(const boost::json::value& request, FILEBROWERINFO_* info);
bool JsonToFileBrowerInfo(const rapidjson::Value& request, FILEBROWERINFO_* info);
void FileBrowerInfoToJson(const FILEBROWERINFO_* info, boost::json::array& rows);
void FileBrowerInfoToJson(const FILEBROWERINFO_* info, rapidjson::Value& rows,
                          rapidjson::Document::AllocatorType& allocator);

// The listing of the requested folder into "total" and "rows" of the reply.
// A null request lists the root.
bool BrowerFiles(const boost::json::value* request, boost::json::object& reply);
bool BrowerFiles(const rapidjson::Value* request, rapidjson::Document& reply);
// `relative`: row paths relative to the listed folder instead of full paths.
bool BrowerFiles_(FILEBROWERINFO_& info, boost::json::object& reply, bool relative);
bool BrowerFiles_(FILEBROWERINFO_& info, rapidjson::Document& reply, bool relative);
// Compact JSON text of the rapidjson listing of `folder` (relative paths).
std::string EnumDirJson(const std::string& folder);

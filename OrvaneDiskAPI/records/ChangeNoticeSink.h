// Where the class lists hand their change notices. The web side turns each
// call into one server-sent event {"rows", "total", "status": 0, "command":
// response, "requestcommand": command, "message", "serverid"} while a web
// server exists, and drops it otherwise; the lists never learn which.
#pragma once

#include <boost/json/value.hpp>

#include <string>

class CChangeNoticeSink
{
public:
    // rows: the changed record (add, edit) or the "rows" of the class view
    // (delete). Called after the settings file was saved; must not block and
    // must not call back into the list that reports.
    virtual void PostChangeNotice(const boost::json::value& rows, unsigned total, const std::string& response,
                                  const std::string& command) = 0;

protected:
    ~CChangeNoticeSink() = default;
};

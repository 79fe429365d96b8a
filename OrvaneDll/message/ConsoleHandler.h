// What the console link needs of the console service: one call per received
// message. The console service implements it; the link never learns more.
#pragma once

class CConnectionClient;
class CMessage;

class CConsoleHandler
{
public:
    // Runs on the link's I/O thread without the connection's lock; the
    // message is overwritten by the next read once this returns. False
    // closes the connection.
    virtual bool handle_message(CConnectionClient* client, CMessage& msg) = 0;

protected:
    ~CConsoleHandler() = default;
};

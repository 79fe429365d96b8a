// orvaneclientFrame: the desktop status window. It shows the host name,
// address, mode and server state the link knows, offers Super and Upload,
// and asks before the reboots and shut-downs the client service announces.
// The link's worker threads reach it only through SendEvent.
#pragma once

#include <wx/button.h>
#include <wx/frame.h>
#include <wx/stattext.h>
#include <wx/statusbr.h>

#include "orvaneclient/UserClient.h"

wxDECLARE_EVENT(MY_EVENT, wxCommandEvent);

class orvaneclientFrame : public wxFrame
{
public:
    orvaneclientFrame(wxWindow* parent, wxWindowID id = wxID_ANY);
    ~orvaneclientFrame() override;

    // Queues window event n (0 refresh, 1 reboot prompt, 2 shut-down prompt); any thread.
    void SendEvent(int n);
    void UpdateStatus();

    static const long ID_STATICTEXT2;
    static const long ID_STATICTEXT4;
    static const long ID_STATICTEXT6;
    static const long ID_STATICTEXT8;
    static const long ID_BUTTON1;
    static const long ID_BUTTON2;
    static const long ID_PANEL1;
    static const long idMenuQuit;
    static const long idMenuAbout;
    static const long ID_STATUSBAR1;
    static const long ID_MY_WINDOW;

    CUserClient m_UserClient;

private:
    void OnMyEvent(wxCommandEvent& event);
    void OnButtonSuperClick(wxCommandEvent& event);
    void OnButtonUploadClick(wxCommandEvent& event);
    void OnQuit(wxCommandEvent& event);
    void OnAbout(wxCommandEvent& event);
    void OnClose(wxCloseEvent& event);
    void StopLink();

    wxButton* ButtonSuper = nullptr;
    wxStatusBar* StatusBar1 = nullptr;
    wxStaticText* StaticTextComputer = nullptr;
    wxStaticText* StaticTextName = nullptr;
    wxButton* ButtonUpload = nullptr;
    wxStaticText* StaticTextServer = nullptr;
    wxStaticText* StaticTextIP = nullptr;
    bool m_bLinkStopped = false;

    wxDECLARE_EVENT_TABLE();
};

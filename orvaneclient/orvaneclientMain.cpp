/*
 * Builds the fixed-size status window and starts the user client's link as the window's last step.
 * Link worker threads reach the window only through the m_WindowEvent callback, which calls
 * SendEvent; SendEvent queues a MY_EVENT that OnMyEvent then handles on the GUI thread, either
 * refreshing the labels from a Snapshot or asking before sending a reboot or power-off command.
 * The Super and Upload buttons send their commands only while the link is logged in. Quit, close
 * and destruction all go through StopLink, which stops the link once and then drops the callback.
 */
#include "orvaneclient/orvaneclientMain.h"

#include <wx/intl.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/string.h>

#include "OrvaneDll/foundation/NetworkSystem.h"
#include "orvaneclient/PasswordDialog.h"
#include "orvaneclient/UploadDialog.h"
#include "orvaneclient/orvaneclientApp.h"

namespace
{
// The toolkit's own version text, long form.
wxString wxbuildinfo()
{
    wxString text = wxVERSION_STRING;
    text << _T("-Linux") << _T("-Unicode build");
    return text;
}
}  // namespace

wxDEFINE_EVENT(MY_EVENT, wxCommandEvent);

const long orvaneclientFrame::ID_STATICTEXT2 = wxNewId();
const long orvaneclientFrame::ID_STATICTEXT4 = wxNewId();
const long orvaneclientFrame::ID_STATICTEXT6 = wxNewId();
const long orvaneclientFrame::ID_STATICTEXT8 = wxNewId();
const long orvaneclientFrame::ID_BUTTON1 = wxNewId();
const long orvaneclientFrame::ID_BUTTON2 = wxNewId();
const long orvaneclientFrame::ID_PANEL1 = wxNewId();
const long orvaneclientFrame::idMenuQuit = wxNewId();
const long orvaneclientFrame::idMenuAbout = wxNewId();
const long orvaneclientFrame::ID_STATUSBAR1 = wxNewId();
const long orvaneclientFrame::ID_MY_WINDOW = wxNewId();

// The one entry of the class table; the same event is also bound in the
// constructor, and each event runs OnMyEvent once (Skip is never called).
wxBEGIN_EVENT_TABLE(orvaneclientFrame, wxFrame)
wxEND_EVENT_TABLE()

orvaneclientFrame::orvaneclientFrame(wxWindow* parent, wxWindowID id)
{
    // The style has no resize border or maximize box, so the window keeps the client size set
    // below.
    Create(parent, id, wxEmptyString, wxDefaultPosition, wxDefaultSize, wxCAPTION | wxCLOSE_BOX | wxSYSTEM_MENU,
           _T("id"));
    SetClientSize(wxSize(400, 170));
    auto* panel = new wxPanel(this, ID_PANEL1, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL, _T("ID_PANEL1"));
    auto* column = new wxBoxSizer(wxVERTICAL);
    // Four rows of two columns: a label and its value.
    auto* grid = new wxFlexGridSizer(4, 2, 0, 0);
    const int centred = wxALL | wxALIGN_CENTER_HORIZONTAL | wxALIGN_CENTER_VERTICAL;
    // Adds a fixed label and an empty value text to the grid, and returns the value text so
    // UpdateStatus can fill it later; the order of the calls below sets the row order.
    auto row = [&](const wxString& label, long valueId, const wxString& valueName) {
        grid->Add(new wxStaticText(panel, wxID_ANY, label, wxDefaultPosition, wxDefaultSize, 0, _T("wxID_ANY")), 1,
                  centred, 5);
        auto* value = new wxStaticText(panel, valueId, wxEmptyString, wxDefaultPosition, wxDefaultSize, 0, valueName);
        grid->Add(value, 1, centred, 5);
        return value;
    };
    StaticTextName = row(_("Name"), ID_STATICTEXT2, _T("ID_STATICTEXT2"));
    StaticTextIP = row(_("IP"), ID_STATICTEXT4, _T("ID_STATICTEXT4"));
    StaticTextComputer = row(_("Computer"), ID_STATICTEXT6, _T("ID_STATICTEXT6"));
    StaticTextServer = row(_("Server"), ID_STATICTEXT8, _T("ID_STATICTEXT8"));
    column->Add(grid, 0, wxALL | wxEXPAND, 5);
    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    ButtonSuper = new wxButton(panel, ID_BUTTON1, _("Super"), wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator,
                               _T("ID_BUTTON1"));
    buttons->Add(ButtonSuper, 1, centred | wxSHAPED, 5);
    ButtonUpload = new wxButton(panel, ID_BUTTON2, _("Upload"), wxDefaultPosition, wxDefaultSize, 0,
                                wxDefaultValidator, _T("ID_BUTTON2"));
    buttons->Add(ButtonUpload, 1, centred | wxSHAPED, 5);
    column->Add(buttons, 0, wxALL | wxEXPAND, 1);
    panel->SetSizer(column);
    column->Fit(panel);
    column->SetSizeHints(panel);

    auto* menuBar = new wxMenuBar();
    auto* file = new wxMenu();
    file->Append(new wxMenuItem(file, idMenuQuit, _("Quit\tAlt-F4"), _("Quit the application"), wxITEM_NORMAL));
    menuBar->Append(file, _("&File"));
    auto* help = new wxMenu();
    help->Append(new wxMenuItem(help, idMenuAbout, _("About\tF1"), _("Show info about this application"),
                                wxITEM_NORMAL));
    menuBar->Append(help, _("Help"));
    SetMenuBar(menuBar);
    StatusBar1 = new wxStatusBar(this, ID_STATUSBAR1, 0, _T("ID_STATUSBAR1"));
    const int widths[1] = {-1};
    const int styles[1] = {wxSB_NORMAL};
    // One field; width -1 lets it take the whole bar.
    StatusBar1->SetFieldsCount(1, widths);
    StatusBar1->SetStatusStyles(1, styles);
    SetStatusBar(StatusBar1);
    // The menu and status bars came after the client size was set.
    SetClientSize(wxSize(400, 170));

    Bind(wxEVT_BUTTON, &orvaneclientFrame::OnButtonSuperClick, this, ID_BUTTON1);
    Bind(wxEVT_BUTTON, &orvaneclientFrame::OnButtonUploadClick, this, ID_BUTTON2);
    Bind(wxEVT_MENU, &orvaneclientFrame::OnQuit, this, idMenuQuit);
    Bind(wxEVT_MENU, &orvaneclientFrame::OnAbout, this, idMenuAbout);
    // Only events carrying ID_MY_WINDOW, which SendEvent always uses, reach OnMyEvent.
    Bind(MY_EVENT, &orvaneclientFrame::OnMyEvent, this, ID_MY_WINDOW);
    Bind(wxEVT_CLOSE_WINDOW, &orvaneclientFrame::OnClose, this);

    wxGetApp().m_pFrame = this;
    // Set before Start, because events raised while the callback is empty are dropped; the result
    // of Start is not checked, so the window shows even if the link fails to start.
    m_UserClient.m_WindowEvent = [this](int n) { SendEvent(n); };
    m_UserClient.Start(0);
}

orvaneclientFrame::~orvaneclientFrame()
{
    // After OnClose has already stopped the link, the m_bLinkStopped guard makes this a no-op.
    StopLink();
    // Clears the application's pointer only if it still names this window.
    if (wxGetApp().m_pFrame == this)
        wxGetApp().m_pFrame = nullptr;
}

void orvaneclientFrame::StopLink()
{
    if (m_bLinkStopped)
        return;
    m_bLinkStopped = true;
    // Joined before the window goes: no worker may queue to a dead window.
    m_UserClient.Stop();
    // Cleared only after Stop returns, so no worker is still calling the callback while it is
    // reset.
    m_UserClient.m_WindowEvent = nullptr;
}

void orvaneclientFrame::SendEvent(int n)
{
    wxCommandEvent event(MY_EVENT, ID_MY_WINDOW);
    event.SetEventObject(this);
    event.SetInt(n);
    // wxQueueEvent takes ownership of the heap clone and posts it to the GUI thread, which is why
    // any thread may call SendEvent.
    wxQueueEvent(GetEventHandler(), event.Clone());
}

void orvaneclientFrame::UpdateStatus()
{
    // The copy is taken under the link's status lock, and the labels are then set without holding
    // it.
    const DesktopStatus status = m_UserClient.Snapshot();
    StaticTextName->SetLabelText(wxString(status.sHostName));
    // address_v4 reads dwIP as a host-order value, so 0xC0A80001 shows as 192.168.0.1.
    StaticTextIP->SetLabelText(wxString::FromUTF8(ip2string(boost::asio::ip::address_v4(status.dwIP)).c_str()));
    StaticTextServer->SetLabelText(status.bServerOnline ? _("Online") : _("Offline"));
    StaticTextComputer->SetLabelText(status.bSuperUser ? _("Super user") : _("Normal"));
}

void orvaneclientFrame::OnMyEvent(wxCommandEvent& event)
{
    // Values other than 0, 1 and 2 are ignored.
    switch (event.GetInt())
    {
    case 0: UpdateStatus(); break;
    case 1:
    case 2:
    {
        const bool reboot = event.GetInt() == 1;
        const int answer = wxMessageBox(reboot ? _("Reboot computer?") : _("Shutdown computer?"), _("iscsi client"),
                                        wxYES_NO | wxICON_QUESTION | wxCENTRE, nullptr);
        // Command 94 carries iCLIENT_COMMAND_REBOOT (1) or iCLIENT_COMMAND_POWEROFF (2) as p1; No,
        // or closing the box, sends nothing.
        if (answer == wxYES)
            m_UserClient.SendCommand(94, reboot ? iCLIENT_COMMAND_REBOOT : iCLIENT_COMMAND_POWEROFF);
        break;
    }
    default: break;
    }
}

void orvaneclientFrame::OnButtonSuperClick(wxCommandEvent&)
{
    const DesktopStatus status = m_UserClient.Snapshot();
    // Leaves silently unless the link is logged in and either the server is online or the boot
    // source is 2.
    if (!m_UserClient.LoggedIn() || !(status.bServerOnline || status.nBootSource == 2))
        return;
    // In super-user mode a confirmed prompt sends 90 with p1 0; otherwise the password dialog
    // sends 90 with p1 1 and the password as the first text.
    if (status.bSuperUser)
    {
        if (wxMessageBox(_("Quit super user!"), _("iscsi client"), wxYES_NO | wxICON_QUESTION | wxCENTRE, nullptr) ==
            wxYES)
            m_UserClient.SendCommand(90, 0);
        return;
    }
    PasswordDialog dialog(this, wxID_ANY, wxDefaultPosition, wxDefaultSize);
    if (dialog.ShowModal() == wxID_OK)
        m_UserClient.SendClientCommand(90, 1, dialog.TextCtrlPassword->GetValue().ToStdWstring(), L"", L"", true,
                                       L"");
}

void orvaneclientFrame::OnButtonUploadClick(wxCommandEvent&)
{
    // Unlike Super, Upload has no boot-source exception: the server must be online.
    if (!m_UserClient.LoggedIn() || !m_UserClient.Snapshot().bServerOnline)
        return;
    UploadDialog dialog(this, wxID_ANY, wxDefaultPosition, wxDefaultSize);
    // Yes sends 75 with p1 1 and the name; No sends 75 with p1 0; any other result sends nothing.
    switch (dialog.ShowModal())
    {
    case wxID_YES:
        m_UserClient.SendClientCommand(75, 1, dialog.TextCtrlName->GetValue().ToStdWstring(), L"", L"", true, L"");
        break;
    case wxID_NO: m_UserClient.SendCommand(75, 0); break;
    default: break;
    }
}

void orvaneclientFrame::OnQuit(wxCommandEvent&)
{
    StopLink();
    // Close(false) raises the close event, and the StopLink call inside OnClose then returns at
    // once.
    Close(false);
}

void orvaneclientFrame::OnClose(wxCloseEvent& event)
{
    StopLink();
    // The close is never vetoed: the window is destroyed even when the event could be vetoed.
    Destroy();
}

void orvaneclientFrame::OnAbout(wxCommandEvent&)
{
    wxMessageBox(wxbuildinfo(), _("Welcome to..."), wxOK | wxCENTRE, nullptr);
}

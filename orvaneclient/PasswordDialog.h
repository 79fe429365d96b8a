// PasswordDialog: asks for the super-user password; the window reads the
// field after ShowModal returned wxID_OK.
#pragma once

#include <wx/dialog.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

class PasswordDialog : public wxDialog
{
public:
    PasswordDialog(wxWindow* parent, wxWindowID id = wxID_ANY, const wxPoint& pos = wxDefaultPosition,
                   const wxSize& size = wxDefaultSize);

    wxTextCtrl* TextCtrlPassword;
    wxStaticText* StaticTextPrompt;

    static const long ID_STATICTEXT_PROMPT;
    static const long ID_TEXTCTRL_PASSWORD;

private:
    wxDECLARE_EVENT_TABLE();
};

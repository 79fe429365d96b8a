// UploadDialog: may the system image be uploaded, and under which name.
// Ends with wxID_YES, wxID_NO or wxID_CANCEL (also for the close box).
#pragma once

#include <wx/dialog.h>
#include <wx/textctrl.h>

class UploadDialog : public wxDialog
{
public:
    UploadDialog(wxWindow* parent, wxWindowID id = wxID_ANY, const wxPoint& pos = wxDefaultPosition,
                 const wxSize& size = wxDefaultSize);

    wxTextCtrl* TextCtrlName;

    static const long ID_TEXTCTRL_NAME;
    static const long ID_BUTTON_YES;
    static const long ID_BUTTON_NO;
    static const long ID_BUTTON_CANCEL;

private:
    void OnButtonYesClick(wxCommandEvent& event);
    void OnButtonNoClick(wxCommandEvent& event);
    void OnButtonCancelClick(wxCommandEvent& event);
    wxDECLARE_EVENT_TABLE();
};

/*
 * Builds the upload question dialog: a prompt, a Name field, and Yes, No and Cancel buttons in
 * nested box sizers. Each button is bound to a handler that ends the modal loop with its own
 * return code. The buttons carry their own generated ids, not the stock ones, so the explicit Bind
 * calls are what end the dialog; the caller reads TextCtrlName after ShowModal.
 */
#include "orvaneclient/UploadDialog.h"

#include <wx/button.h>
#include <wx/intl.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

// Generated once at static initialisation and shared by all instances, so the Bind calls below
// match them by value.
const long UploadDialog::ID_TEXTCTRL_NAME = wxNewId();
const long UploadDialog::ID_BUTTON_YES = wxNewId();
const long UploadDialog::ID_BUTTON_NO = wxNewId();
const long UploadDialog::ID_BUTTON_CANCEL = wxNewId();

wxBEGIN_EVENT_TABLE(UploadDialog, wxDialog)
wxEND_EVENT_TABLE()

UploadDialog::UploadDialog(wxWindow* parent, wxWindowID id, const wxPoint&, const wxSize&)
{
    Create(parent, id, wxEmptyString, wxDefaultPosition, wxDefaultSize, wxCAPTION | wxCLOSE_BOX | wxSYSTEM_MENU,
           _T("id"));
    // One flag set for every item: a border on all sides and centring in both directions.
    const int centred = wxALL | wxALIGN_CENTER_HORIZONTAL | wxALIGN_CENTER_VERTICAL;
    auto* column = new wxBoxSizer(wxVERTICAL);
    column->Add(new wxStaticText(this, wxID_ANY, _("Allow upload system image?"), wxDefaultPosition, wxDefaultSize,
                                 0, _T("wxID_ANY")),
                0, centred, 3);
    auto* nameRow = new wxBoxSizer(wxHORIZONTAL);
    nameRow->Add(new wxStaticText(this, wxID_ANY, _("Name"), wxDefaultPosition, wxDefaultSize, 0, _T("wxID_ANY")), 0,
                 centred, 3);
    TextCtrlName = new wxTextCtrl(this, ID_TEXTCTRL_NAME, wxEmptyString, wxDefaultPosition, wxDefaultSize, 0,
                                  wxDefaultValidator, _T("ID_TEXTCTRL_NAME"));
    nameRow->Add(TextCtrlName, 1, centred, 3);
    // The name row and the button row take proportion 1 and the prompt 0, so extra height is
    // shared between the two rows.
    column->Add(nameRow, 1, centred, 0);
    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    buttons->Add(new wxButton(this, ID_BUTTON_YES, _("Yes"), wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator,
                              _T("ID_BUTTON_YES")),
                 1, centred, 5);
    buttons->Add(new wxButton(this, ID_BUTTON_NO, _("No"), wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator,
                              _T("ID_BUTTON_NO")),
                 1, centred, 5);
    buttons->Add(new wxButton(this, ID_BUTTON_CANCEL, _("Cancel"), wxDefaultPosition, wxDefaultSize, 0,
                              wxDefaultValidator, _T("ID_BUTTON_CANCEL")),
                 1, centred, 5);
    column->Add(buttons, 1, centred, 0);
    SetSizer(column);
    column->Fit(this);
    column->SetSizeHints(this);
    // Without these bindings the custom-id buttons would not close the dialog.
    Bind(wxEVT_BUTTON, &UploadDialog::OnButtonYesClick, this, ID_BUTTON_YES);
    Bind(wxEVT_BUTTON, &UploadDialog::OnButtonNoClick, this, ID_BUTTON_NO);
    Bind(wxEVT_BUTTON, &UploadDialog::OnButtonCancelClick, this, ID_BUTTON_CANCEL);
    // The close box answers like Cancel.
    SetEscapeId(ID_BUTTON_CANCEL);
}

void UploadDialog::OnButtonYesClick(wxCommandEvent&)
{
    // The handler does not read the name field; it is left for the caller to read after ShowModal
    // returns.
    EndModal(wxID_YES);
}

void UploadDialog::OnButtonNoClick(wxCommandEvent&)
{
    EndModal(wxID_NO);
}

void UploadDialog::OnButtonCancelClick(wxCommandEvent&)
{
    EndModal(wxID_CANCEL);
}

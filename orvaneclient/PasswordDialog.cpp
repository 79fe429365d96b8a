/*
 * Builds the super-user password dialog in code: a prompt line, a labelled masked field and a
 * standard OK/Cancel row, stacked in one vertical sizer that sizes the window. The event table is
 * empty. OK and Cancel carry the stock wxID_OK and wxID_CANCEL ids, so wxDialog's default button
 * handling ends the modal loop with them.
 */
#include "orvaneclient/PasswordDialog.h"

#include <wx/button.h>
#include <wx/intl.h>
#include <wx/sizer.h>

// Both ids are taken once, at static initialisation, and are shared by every instance of the
// dialog.
const long PasswordDialog::ID_STATICTEXT_PROMPT = wxNewId();
const long PasswordDialog::ID_TEXTCTRL_PASSWORD = wxNewId();

wxBEGIN_EVENT_TABLE(PasswordDialog, wxDialog)
wxEND_EVENT_TABLE()

PasswordDialog::PasswordDialog(wxWindow* parent, wxWindowID id, const wxPoint&, const wxSize&)
{
    Create(parent, id, wxEmptyString, wxDefaultPosition, wxDefaultSize, wxCAPTION | wxCLOSE_BOX | wxSYSTEM_MENU,
           _T("id"));
    auto* column = new wxBoxSizer(wxVERTICAL);
    StaticTextPrompt = new wxStaticText(this, ID_STATICTEXT_PROMPT, _("Enter super user?"), wxDefaultPosition,
                                        wxDefaultSize, 0, _T("ID_STATICTEXT_PROMPT"));
    column->Add(StaticTextPrompt, 0, wxALL | wxEXPAND, 5);
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    row->Add(new wxStaticText(this, wxID_ANY, _("Password"), wxDefaultPosition, wxDefaultSize, 0, _T("wxID_ANY")), 0,
             wxALL | wxEXPAND, 5);
    TextCtrlPassword = new wxTextCtrl(this, ID_TEXTCTRL_PASSWORD, wxEmptyString, wxDefaultPosition, wxDefaultSize,
                                      wxTE_PASSWORD, wxDefaultValidator, _T("ID_TEXTCTRL_PASSWORD"));
    // Proportion 1 lets the password field take the row's spare width, while the label keeps its
    // natural size.
    row->Add(TextCtrlPassword, 1, wxALL | wxEXPAND, 2);
    column->Add(row, 0, wxALL | wxEXPAND, 0);
    auto* buttons = new wxStdDialogButtonSizer();
    buttons->AddButton(new wxButton(this, wxID_OK, wxEmptyString));
    buttons->AddButton(new wxButton(this, wxID_CANCEL, wxEmptyString));
    buttons->Realize();
    column->Add(buttons, 1, wxALL | wxEXPAND, 5);
    SetSizer(column);
    // Fit sizes the window to the controls, and SetSizeHints makes that size the minimum.
    column->Fit(this);
    column->SetSizeHints(this);
}

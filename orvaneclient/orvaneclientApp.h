// orvaneclientApp: the desktop program's application object; it holds the
// one window, empty until the window exists.
#pragma once

#include <wx/app.h>

class orvaneclientFrame;

class orvaneclientApp : public wxApp
{
public:
    bool OnInit() override;

    orvaneclientFrame* m_pFrame = nullptr;
};

wxDECLARE_APP(orvaneclientApp);

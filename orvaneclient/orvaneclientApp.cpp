#include "orvaneclient/orvaneclientApp.h"

#include <wx/image.h>
#include <wx/log.h>

#include "OrvaneDll/foundation/filesystem.h"
#include "OrvaneInstall/service/ClientSystem.h"
#include "orvaneclient/orvaneclientMain.h"

wxIMPLEMENT_APP_NO_MAIN(orvaneclientApp);

bool orvaneclientApp::OnInit()
{
    wxInitAllImageHandlers();
    auto* frame = new orvaneclientFrame(nullptr, wxID_ANY);
    frame->Show();
    SetTopWindow(frame);
    return true;
}

int main(int argc, char** argv)
{
    // Paths and the boot volume from the settings file beside the program,
    // taken only when root owns it and no one else may write it.
    LoadClientSystemFile(GetModuleFolder() / kClientSystemFileName, ClientSystem());
    wxSetAssertHandler(nullptr);
    wxLog::SetLogLevel(wxLOG_Info);
    return wxEntry(argc, argv);
}

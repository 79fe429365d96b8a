// The client service program. "--foreground" keeps it attached to the
// process that started it (no daemon), for a service manager or a test.
#include <cstring>

#include "OrvaneInstall/service/ServiceMain.h"

int main(int argc, char** argv)
{
    ServiceOptions_ options;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--foreground") == 0)
            options.bForeground = true;
    return ServiceMain(options);
}

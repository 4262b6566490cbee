// modetoggle: switches the EGL proxy's slow mode on or off and says so.
// No arguments are read.

#include "modetoggle/mode_toggle.h"

int main()
{
    return modeToggleMain();
}

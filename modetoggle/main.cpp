// modetoggle: switches the EGL proxy's slow mode on or off and says so.
// No arguments are read.

#include "modetoggle/ModeToggle.h"

int main() { return modeToggleMain(); }

#include "app/window/window_entry.h"

bool DisplayAvailable() { return false; }
int RunMainWindow(int&, char**) { return 0; }

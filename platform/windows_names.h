#pragma once
// Windows only, read first by every source of the project (the top CMakeLists.txt): windows.h
// declares a function UpdateWindow in the global namespace, which would hide the update run's
// class of that name (update/update_window.h). The system's function is declared under another
// name here; the project never calls it.

#ifdef _WIN32
#define UpdateWindow zkSystemUpdateWindow
#include <windows.h>
#undef UpdateWindow
#endif

#pragma once

#include "platform/win32.h"

// Window-enumeration callback (EnumWindows): resets the procedure of the toolkit's hidden
// child-process windows to the system default, so that children still running when the update
// job goes are no longer reported to objects the module has deleted. Leaves every other window
// alone and always continues the enumeration.
zkplatform::BOOL CALLBACK resetExecuteWindow(zkplatform::HWND window, zkplatform::LPARAM parameter);

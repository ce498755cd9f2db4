// The entry of the window library (libupdatewindow.so, updatewindow.dll): the module loads it when
// the host runs the GUI toolkit and asks it for the window holder of its update job.
#include <type_traits>

#include "ui/update_ui.h"

#ifdef _WIN32
#define ZK_WINDOW_EXPORT extern "C" __declspec(dllexport)
#else
#define ZK_WINDOW_EXPORT extern "C" __attribute__((visibility("default")))
#endif

ZK_WINDOW_EXPORT UpdateWindow* zkMakeUpdateWindow(UpdateJob* job, const RunControl* control) {
    return zkui::makeUpdateUI(job, control);
}

static_assert(std::is_same<decltype(&zkMakeUpdateWindow), UpdateWindowEntry>::value,
              "the entry has the type the module calls it with");

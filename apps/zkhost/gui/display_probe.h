#pragma once

namespace zkhost {

// Whether the GUI toolkit can open the display, asked before the toolkit starts: a toolkit that
// failed to start cannot be started again as a console application. On X11 the answer is a
// connection of zkhost's own, held for the probe's life, so until the toolkit has made its own
// (an X server that resets when its last client goes would refuse the toolkit for a moment after
// a probe that let go). Under Wayland the toolkit is trusted to open what it is given.
class DisplayProbe {
public:
    DisplayProbe();
    ~DisplayProbe();
    DisplayProbe(const DisplayProbe&) = delete;
    DisplayProbe& operator=(const DisplayProbe&) = delete;

    bool opens() const { return opens_; }

private:
    void* display_ = nullptr;  // the X connection
    bool opens_ = false;
};

}  // namespace zkhost

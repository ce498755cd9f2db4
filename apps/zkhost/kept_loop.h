#pragma once
// The event loop zkhost keeps for all its waits, and the toolkit application that keeps it: the
// console one in zkhost itself, the GUI one in zkhost's GUI library (apps/zkhost/gui).

namespace zkhost {

// One event loop for all of zkhost's waits (the check's, then the update's), made before the
// plug-in is loaded and kept until it has been unloaded. The toolkit's own main loop is made and
// destroyed by each run of it, and a download thread still running between two waits wakes the
// active loop when it queues an event: that loop must not be one being destroyed.
class KeptLoop {
public:
    virtual ~KeptLoop() = default;
    // Makes the kept loop: before the plug-in is loaded, so that every thread it starts sees the
    // loop whole when it wakes it.
    virtual void makeKeptLoop() = 0;
    // Runs the kept loop until ExitMainLoop().
    virtual void runKeptLoop() = 0;
    // Once nothing can queue an event any more.
    virtual void dropKeptLoop() = 0;
};

// A toolkit application (Base: wxAppConsole or wxApp) with the kept loop.
template <class Base>
class KeptLoopApp : public Base, public KeptLoop {
public:
    bool OnInit() override { return true; }
    void makeKeptLoop() override {
        if (!this->m_mainLoop)
            this->m_mainLoop = this->CreateMainLoop();
    }
    void runKeptLoop() override {
        makeKeptLoop();
        if (this->m_mainLoop)
            this->m_mainLoop->Run();
    }
    void dropKeptLoop() override {
        delete this->m_mainLoop;
        this->m_mainLoop = nullptr;
    }
};

}  // namespace zkhost

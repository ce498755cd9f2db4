/*
 * Tests thread stopping and reference counting with real threads: a ThreadHelper is stopped while
 * it blocks in recv, before it has set its interrupter, from its own body and from its destructor.
 * SocketPair supplies a read that does not end by itself, SocketReader records hooks and results
 * in atomics that the test polls, and killWithin10Seconds turns a hang into an abort. Tracked
 * reports its own destruction to the tests of ref_ptr and of the events. The last test checks the
 * fields and the renewal of Registry.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <wx/thread.h>

#include "zko/event.h"
#include "zko/referenced.h"
#include "zko/registry.h"
#include "zko/thread_helper.h"

namespace {

using namespace std::chrono_literals;

// A connected loopback TCP pair whose peer never writes.
struct SocketPair {
    int client = -1;
    int server = -1;
    // server is set last and stays -1 when an earlier step fails, so it is enough for a test to
    // check server.
    SocketPair() {
        const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        // The port in addr is 0, so bind picks a free one and getsockname writes it back for the
        // connect below.
        if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
            ::listen(listener, 1) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            if (listener >= 0)
                ::close(listener);
            return;
        }
        client = ::socket(AF_INET, SOCK_STREAM, 0);
        // The kernel completes the connection into the listen queue, so one thread can connect
        // first and accept afterwards.
        if (::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
            server = ::accept(listener, nullptr, nullptr);
        ::close(listener);
    }
    ~SocketPair() {
        if (client >= 0)
            ::close(client);
        if (server >= 0)
            ::close(server);
    }
};

// Blocks in a read on the socket until it is interrupted.
class SocketReader : public zko::ThreadHelper {
public:
    explicit SocketReader(int fd, bool waitForStop = false)
        : ThreadHelper("SocketReader"), fd_(fd), waitForStop_(waitForStop) {
        // Create starts the thread, and Entry may run before the constructor returns. The call
        // stands in the body because fd_, waitForStop_ and the atomics are initialised by then.
        created = Create(0);
    }
    // The thread has to be joined here: once this destructor is done, the members that Entry uses
    // are gone and the hooks no longer reach the overrides of this class.
    ~SocketReader() override { KillThread(); }

    int Entry() override {
        // Holding back until the stop is requested produces the order in which KillThread comes
        // before the interrupter.
        if (waitForStop_)
            while (stopRequested.load() == 0)
                std::this_thread::sleep_for(1ms);
        // shutdown wakes a recv that blocks in another thread and makes it return 0, as at the end
        // of a stream. The descriptor stays open, and SocketPair closes it later.
        setInterrupter([this] { ::shutdown(fd_, SHUT_RDWR); });
        char byte;
        // The flag is set before recv, so it only says that the read is about to begin; a test
        // that needs a blocked read has to wait a little longer.
        readStarted.store(true);
        readResult.store(::recv(fd_, &byte, 1, 0));
        // Removed before Entry returns, so that a later KillThread does not shut down the socket
        // through this lambda.
        setInterrupter(nullptr);
        return 0;
    }
    void onKilled() override { killed.store(true); }
    void onExit() override { exited.store(true); }

    int created = -1;
    std::atomic<bool> readStarted{false};
    // recv returns -1 for an error and 0 at the end of the stream, so -2 means that the read has
    // not returned yet.
    std::atomic<long> readResult{-2};
    std::atomic<bool> killed{false};
    std::atomic<bool> exited{false};

private:
    int fd_;
    bool waitForStop_;
};

// Runs KillThread on another thread; a KillThread that hangs ends the test program.
void killWithin10Seconds(zko::ThreadHelper& thread) {
    auto done = std::async(std::launch::async, [&thread] { thread.KillThread(); });
    if (done.wait_for(10s) != std::future_status::ready) {
        std::fprintf(stderr, "KillThread did not return within 10 s\n");
        // Returning with a failed assertion would not help, since the future of std::async waits
        // for its task in its own destructor and would hang as well.
        std::abort();
    }
}

TEST(ThreadHelper, KillThreadInterruptsABlockingRead) {
    SocketPair sockets;
    ASSERT_GE(sockets.server, 0);
    SocketReader reader(sockets.client);
    ASSERT_EQ(reader.created, wxTHREAD_NO_ERROR);
    while (!reader.readStarted.load())
        std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(50ms);  // well inside recv by now
    EXPECT_TRUE(reader.isRunning());

    killWithin10Seconds(reader);
    EXPECT_TRUE(reader.killed.load());
    EXPECT_TRUE(reader.exited.load());
    EXPECT_FALSE(reader.isRunning());
    EXPECT_EQ(reader.readResult.load(), 0);
    EXPECT_NE(reader.stopRequested.load(), 0);
    EXPECT_EQ(reader.Create(0), wxTHREAD_RUNNING);  // a thread runs once
    reader.KillThread();                            // joined already: returns at once
}

TEST(ThreadHelper, InterrupterInstalledAfterTheStopRunsAtOnce) {
    SocketPair sockets;
    ASSERT_GE(sockets.server, 0);
    SocketReader reader(sockets.client, /*waitForStop=*/true);
    ASSERT_EQ(reader.created, wxTHREAD_NO_ERROR);
    // The stop is requested before the interrupter exists. If setInterrupter only stored it, recv
    // would block for good, because the peer never writes.
    killWithin10Seconds(reader);
    EXPECT_EQ(reader.readResult.load(), 0);
}

TEST(ThreadHelper, DestructionStopsTheThread) {
    SocketPair sockets;
    ASSERT_GE(sockets.server, 0);
    auto done = std::async(std::launch::async, [&sockets] {
        zko::ref_ptr<SocketReader> reader(new SocketReader(sockets.client));
        // Waiting for the flag makes the destructor meet a thread at its read and not one that is
        // still starting.
        while (!reader->readStarted.load())
            std::this_thread::sleep_for(1ms);
    });  // the last reference goes: the destructor kills and joins
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
}

class Counter : public zko::ThreadHelper {
public:
    // Does not start the thread, unlike SocketReader, so a test can kill a helper that never ran.
    explicit Counter(bool killSelf) : ThreadHelper("Counter"), killSelf_(killSelf) {}
    ~Counter() override { KillThread(); }
    int Entry() override {
        if (killSelf_)
            KillThread();  // only asks for the stop
        // After a KillThread from within, stopRequested is already set and the loop ends without a
        // pass.
        while (stopRequested.load() == 0)
            std::this_thread::sleep_for(1ms);
        // Counts completed runs of Entry, not passes of the loop above.
        ++loops;
        return 0;
    }
    void onKilled() override { ++killedCalls; }
    std::atomic<int> loops{0};
    std::atomic<int> killedCalls{0};

private:
    bool killSelf_;
};

TEST(ThreadHelper, StartsOnceAndKillsFromItself) {
    Counter idle(false);
    idle.KillThread();  // never started: returns at once
    EXPECT_EQ(idle.killedCalls.load(), 0);

    Counter self(true);
    EXPECT_EQ(self.Create(0), wxTHREAD_NO_ERROR);
    EXPECT_EQ(self.Create(0), wxTHREAD_RUNNING);
    // The body stops itself; it must neither deadlock nor need the owner.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // The deadline turns a body that is stuck into a failed check below, where an open loop would
    // wait forever.
    while (self.isRunning() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    EXPECT_FALSE(self.isRunning());
    self.KillThread();
    EXPECT_EQ(self.loops.load(), 1);
    EXPECT_EQ(self.killedCalls.load(), 0);  // the body had ended: no kill hook
    EXPECT_EQ(self.threadName(), "Counter");
}

// Adds up written when it is destroyed and reports through pointers to variables of the test,
// because the object is gone when the test looks. sumOut has to be set before the last release,
// since the destructor writes through it.
struct Tracked : zko::SafeReferenced {
    explicit Tracked(std::atomic<int>* destroyed) : destroyed_(destroyed) {}
    ~Tracked() override {
        int sum = 0;
        for (int v : written)
            sum += v;
        seenSum = sum;
        destroyed_->fetch_add(1);
        *sumOut = sum;
    }
    // One slot for each of the eight threads. These are plain ints, so only the ordering that ref
    // and unref provide makes the writes visible to the destroying thread.
    int written[8] = {};
    int seenSum = 0;
    int* sumOut = nullptr;
    std::atomic<int>* destroyed_;
};

TEST(SafeReferenced, ConcurrentCountsDestroyOnceAtZero) {
    std::atomic<int> destroyed{0};
    int sum = -1;
    auto* object = new Tracked(&destroyed);
    object->sumOut = &sum;
    EXPECT_EQ(object->referenceCount(), 0);
    // The count starts at 0 and keep makes it 1; the loop below raises it to 9. Those eight are
    // taken before the threads start, so the object cannot vanish before a late thread uses it.
    zko::ref_ptr<Tracked> keep(object);
    constexpr int kThreads = 8;
    for (int i = 0; i < kThreads; ++i)
        object->ref();  // one reference per thread
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, object, &go] {
            while (!go.load())
                std::this_thread::yield();
            // Each round adds two references and drops them again. The thread's own reference
            // keeps the count above zero meanwhile.
            for (int i = 0; i < 20000; ++i) {
                zko::ref_ptr<Tracked> local(object);
                zko::ref_ptr<Tracked> copy = local;
            }
            object->written[t] = t + 1;  // published by the release below
            // This may be the last release, so the thread must not touch object afterwards.
            object->unref();
        });
    }
    go.store(true);
    keep.reset();  // races with the threads' last releases
    for (std::thread& th : threads)
        th.join();
    EXPECT_EQ(destroyed.load(), 1);
    // The threads write 1 to 8, which add up to 36; a missed write would make the sum smaller.
    EXPECT_EQ(sum, 36);  // every thread's write was visible to the destroying thread
}

TEST(SafeReferenced, RefPtrSemantics) {
    std::atomic<int> destroyed{0};
    int sum = 0;
    zko::ref_ptr<Tracked> a(new Tracked(&destroyed));
    a->sumOut = &sum;
    zko::ref_ptr<Tracked> b = a;
    EXPECT_EQ(a->referenceCount(), 2);
    // The move hands over the reference of b without counting: b becomes empty and a and c make 2.
    zko::ref_ptr<Tracked> c = std::move(b);
    EXPECT_FALSE(b);
    EXPECT_EQ(a->referenceCount(), 2);
    a = nullptr;
    EXPECT_EQ(destroyed.load(), 0);
    c.reset();
    EXPECT_EQ(destroyed.load(), 1);
}

TEST(Events, FieldsAndSourceReference) {
    std::atomic<int> destroyed{0};
    int sum = 0;
    zko::ref_ptr<Tracked> service(new Tracked(&destroyed));
    service->sumOut = &sum;
    {
        // The inner scope ends the event before the count is checked again. While it lives,
        // service and the source of the event make 2.
        zko::ref_ptr<zko::NotifyEvent> e(
            new zko::NotifyEvent(service.get(), 4, 5, "UpdateService"));
        // The constructor gets only source, category, code and name; domain, priority, first,
        // second and flags are values that the event sets itself.
        EXPECT_EQ(e->domain, 2);
        EXPECT_EQ(e->priority, 2);
        EXPECT_FALSE(e->first);
        EXPECT_FALSE(e->second);
        EXPECT_EQ(e->type, zko::kEventTypeNotify);
        EXPECT_EQ(e->source.get(), service.get());
        EXPECT_EQ(e->flags, 0);
        EXPECT_EQ(e->category, 4);
        EXPECT_EQ(e->code, 5);
        EXPECT_EQ(e->serviceName, "UpdateService");
        EXPECT_EQ(service->referenceCount(), 2);
        EXPECT_EQ(e->toString(), "NotifyEvent source=UpdateService category=4 code=5");
    }
    EXPECT_EQ(service->referenceCount(), 1);  // the event released its source

    zko::ref_ptr<zko::ComponentEvent> c(new zko::ComponentEvent(3));
    EXPECT_EQ(c->type, zko::kEventTypeComponent);
    EXPECT_FALSE(c->source);
    EXPECT_EQ(c->domain, 2);
    EXPECT_EQ(c->priority, 2);
    EXPECT_EQ(c->flags, 0);
    EXPECT_EQ(c->code, 3);
    EXPECT_EQ(c->toString(), "ComponentEvent code=3");
}

TEST(Registry, PlatformDescription) {
    // instance(true) yields a registry with fresh fields and instance(false) the current one. A
    // directory set on the current one therefore survives the false call below and is gone after
    // the final true call.
    zko::Registry* r = zko::Registry::instance(true);
    EXPECT_EQ(r, zko::Registry::instance(false));
    EXPECT_EQ(r->platformName, "Linux");
    EXPECT_GE(r->platformVersion, 2);
    r->rootDirectory = "/x";
    EXPECT_EQ(zko::Registry::instance(false)->rootDirectory, "/x");
    EXPECT_EQ(zko::Registry::instance(true)->rootDirectory, "");
}

}  // namespace

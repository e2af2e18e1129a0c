/*
 * Unit tests for the socket callback layer. A scripted subclass replaces the kernel send, so the
 * flush loop can be checked against a table of send results. A real AF_UNIX socket pair checks
 * that read, write and close events reach the owner through the event loop. Further tests cover
 * repeating timers, owner messages from another thread, events posted to a deleted object, and
 * errno-to-Winsock translation. Owner only counts what each route delivers, and each test builds
 * an EventLoop before any socket object and drives it with RunUntil or RunFor.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "net/CqenWinSocket.h"
#include "net/EventLoop.h"
#include "net/SocketCallback.h"
#include "net/WinsockErrors.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

// Callback target: each handler only counts its calls, so a test checks delivery by comparing
// counters after running the loop.
struct Owner {
    int writeReady = 0, reads = 0, closes = 0, timers = 0, messages = 0;
    int lastMessage = 0;
    // Sum of AddBytesSent arguments; the table test expects it to equal the bytes the scripted
    // Send accepted.
    uint64_t sent = 0;
    void OnSend(int) { ++writeReady; }
    void OnReceive(int) { ++reads; }
    void OnClose(int) { ++closes; }
    void OnTimer(int) { ++timers; }
    void OnOwnerMessage(int v) {
        ++messages;
        lastMessage = v;
    }
    void AddBytesSent(uint64_t n) { sent += n; }
};

using AllRoutes = CSimpleSocketCallback<Owner, kRouteRead | kRouteWrite | kRouteClose |
                                                   kRouteTimer | kRouteOwnerMessage>;

// Replays a script of send results instead of calling the kernel.
class ScriptedSocket : public AllRoutes {
  public:
    explicit ScriptedSocket(Owner* o) : AllRoutes(o) {}
    // Consumed from the front, one entry per Send call; once it is empty, every further call
    // returns -1.
    std::vector<int> results;  // -1 error, 0 nothing, n bytes taken (capped by the offer)
    // Length passed to each Send call, in order, so a case can check how the remainder was offered
    // again.
    std::vector<int> offered;
    // Only the bytes actually accepted, in order; compared with the queued data's prefix to catch
    // reordering or repeats.
    std::string wire;
    int Send(const void* p, int n, int) override {
        offered.push_back(n);
        if (results.empty()) return -1;
        int r = results.front();
        results.erase(results.begin());
        // A script value above the offer is cut to it, so 100 scripted against an offer of 70
        // yields 70.
        if (r > n) r = n;
        if (r > 0) wire.append(static_cast<const char*>(p), static_cast<size_t>(r));
        return r;
    }
};

TEST(SocketFlush, SendResultsTable) {
    struct Case {
        const char* name;
        size_t queued;
        std::vector<int> results;
        std::vector<int> offered;
        size_t leftQueued;
        bool canSend;
        int writeReady;
    };
    // Offers follow from the script. In the partial case 30 of 100 are taken, so the next call
    // offers 70. In the large case 70000 bytes go out as 32768 + 32768 + 4464, with no call
    // offered more than 32768.
    const Case cases[] = {
        {"empty queue: write-ready at once", 0, {}, {}, 0, true, 1},
        {"all taken in one call", 100, {100}, {100}, 0, true, 1},
        {"partial send retried with the rest", 100, {30, 70}, {100, 70}, 0, true, 1},
        {"zero stops and keeps the data", 100, {0}, {100}, 100, false, 0},
        {"would-block keeps the rest", 100, {40, -1}, {100, 60}, 60, false, 0},
        {"large queue goes out in 32768-byte calls",
         70000,
         {32768, 32768, 4464},
         {32768, 32768, 4464},
         0,
         true,
         1},
    };
    EventLoop loop;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Owner owner;
        ScriptedSocket s(&owner);
        std::string data(c.queued, 'x');
        // Cycling a..z means a repeated or skipped chunk changes the wire comparison, where
        // uniform bytes would hide it.
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
        s.QueueText(data);
        s.results = c.results;
        // Calling the handler directly plays the part of the loop delivering FD_WRITE.
        s.OnSend(0);  // FD_WRITE
        EXPECT_EQ(s.offered, c.offered);
        EXPECT_EQ(s.SendQueue().Length(), c.leftQueued);
        EXPECT_EQ(s.CanSend(), c.canSend);
        EXPECT_EQ(owner.writeReady, c.writeReady);
        // Only the first queued - leftQueued bytes may have reached the wire, in queue order.
        EXPECT_EQ(s.wire, data.substr(0, c.queued - c.leftQueued));
        EXPECT_EQ(owner.sent, c.queued - c.leftQueued);
    }
}

TEST(SocketFlush, NothingIsSentBeforeTheFirstWriteEvent) {
    EventLoop loop;
    Owner owner;
    ScriptedSocket s(&owner);
    s.results = {5};
    // Before any FD_WRITE the text only goes into the queue; the scripted result stays unused.
    s.SendText("hello");
    EXPECT_TRUE(s.offered.empty());
    EXPECT_EQ(s.SendQueue().Length(), 5u);
}

TEST(SocketEvents, RealSocketPairDeliversEventsOnTheLoop) {
    EventLoop loop;
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    Owner owner;
    AllRoutes s(&owner);
    s.AttachHandle(sv[0]);
    // A nonzero return fails the test before any event is awaited.
    ASSERT_EQ(s.SelectEvents(FD_READ | FD_WRITE | FD_CLOSE), 0);

    // The first FD_WRITE comes by itself and flushes what was queued.
    s.SendText("ping");
    ASSERT_TRUE(loop.RunUntil([&] { return owner.writeReady == 1; }, 2s));
    char buf[16] = {};
    ASSERT_EQ(read(sv[1], buf, sizeof buf), 4);
    EXPECT_STREQ(buf, "ping");

    // FD_READ repeats only after the owner has read.
    ASSERT_EQ(write(sv[1], "abc", 3), 3);
    ASSERT_TRUE(loop.RunUntil([&] { return owner.reads == 1; }, 2s));
    // Gives the loop time to deliver a repeated FD_READ if one were pending; the count must stay
    // at one.
    loop.RunFor(30ms);
    EXPECT_EQ(owner.reads, 1) << "no second FD_READ before Receive";
    char in[8];
    EXPECT_EQ(s.Receive(in, 2, 0), 2);
    // Reading 2 of the 3 bytes leaves 1 behind, which arms FD_READ again.
    ASSERT_TRUE(loop.RunUntil([&] { return owner.reads == 2; }, 2s));
    EXPECT_EQ(s.Receive(in, 8, 0), 1);
    // The buffer is empty now: -1 with WSAEWOULDBLOCK rather than 0, which would mean end of
    // stream.
    EXPECT_EQ(s.Receive(in, 8, 0), -1);
    EXPECT_EQ(LastSocketError(), WSAEWOULDBLOCK);

    // Peer closes: the next read sees the end and FD_CLOSE follows once.
    close(sv[1]);
    ASSERT_TRUE(loop.RunUntil([&] { return owner.reads == 3; }, 2s));
    EXPECT_EQ(s.Receive(in, 8, 0), 0);
    ASSERT_TRUE(loop.RunUntil([&] { return owner.closes == 1; }, 2s));
    // End of stream stays 0 on repeated reads, and no second FD_CLOSE arrives.
    EXPECT_EQ(s.Receive(in, 8, 0), 0);
    loop.RunFor(30ms);
    EXPECT_EQ(owner.closes, 1);
}

TEST(SocketEvents, TimersAndPostedEvents) {
    EventLoop loop;
    Owner owner;
    // On the heap so it can be deleted while posted events and a timer are still pending.
    auto* s = new AllRoutes(&owner);
    // The second argument is the identifier that StopTimer(2) names below.
    s->StartTimer(10, 2);
    ASSERT_TRUE(loop.RunUntil([&] { return owner.timers >= 3; }, 2s)) << "timers repeat";
    s->StopTimer(2);
    int t = owner.timers;
    // Long enough for further ticks to show up if the timer still ran.
    loop.RunFor(40ms);
    EXPECT_EQ(owner.timers, t);

    // Owner messages from another thread arrive on the loop thread.
    std::thread worker([s] { s->PostOwnerMessage(7); });
    // Joined first, so the message is already pending when the loop runs; RunUntil then has to
    // deliver it.
    worker.join();
    ASSERT_TRUE(loop.RunUntil([&] { return owner.messages == 1; }, 2s));
    EXPECT_EQ(owner.lastMessage, 7);

    // A posted FD_CLOSE reaches OnClose even without a socket handle.
    s->PostEvent(FD_CLOSE);
    ASSERT_TRUE(loop.RunUntil([&] { return owner.closes == 1; }, 2s));

    // Events posted to a destroyed object reach nothing.
    s->PostOwnerMessage(9);
    s->PostEvent(FD_READ);
    s->StartTimer(1, 5);
    // Deleted with a message, an FD_READ and a timer pending; none of them may reach the owner
    // afterwards.
    delete s;
    loop.RunFor(30ms);
    EXPECT_EQ(owner.messages, 1);
    EXPECT_EQ(owner.reads, 0);
}

TEST(WinsockErrors, Translation) {
    struct Case {
        int e;
        int winsock;
    };
    // Pairs each errno value with the Winsock number the translation must return; 0 must map to 0.
    const Case cases[] = {{EADDRINUSE, 10048},   {EADDRNOTAVAIL, 10049}, {ECONNREFUSED, 10061},
                          {ETIMEDOUT, 10060},    {ECONNRESET, 10054},    {EACCES, 10013},
                          {EINVAL, 10022},       {EAFNOSUPPORT, 10047},  {ENETUNREACH, 10051},
                          {EHOSTUNREACH, 10065}, {EWOULDBLOCK, 10035},   {0, 0}};
    for (const auto& c : cases) EXPECT_EQ(WinsockError(c.e), c.winsock) << c.e;
}

}  // namespace
}  // namespace qv

// The direct host services: the TCP link (with its reader fast paths), the connection
// listener, the datagram handler and the resolver, against plain sockets on loopback.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fakes/Guarded.h"
#include "fakes/Polling.h"
#include "fakes/TestSockets.h"
#include "host/CAresNameService.h"
#include "host/CDirectConnectionListener.h"
#include "host/CDirectHost.h"
#include "host/CDirectDatagramHandler.h"
#include "host/CDirectMultiPointLayer.h"
#include "host/CDirectResolver.h"
#include "host/CPlaceholderNames.h"
#include "host/CTcpDataLayer.h"
#include "host/CTcpLinkState.h"
#include "host/CUpstreamNameService.h"
#include "host/CUpstreamRoute.h"
#include "host/INameService.h"
#include "transport/CEventLoopPool.h"
#include "transport/CTCPIPAddress.h"
#include "transport/IDatagramEndNotification.h"

using namespace ZRT;
using namespace ZRT::Host;
using ZRT::Testing::Guarded;
using ZRT::Testing::TestSockets;

namespace {

// A data-layer sink that records what it hears; by default it drains the link in OnDataReceived.
// Its counters are read under the lock, through the getters or in a WaitFor condition.
class RecordingSink : public IZRTDataLayerNotification, public Guarded {
public:
    bool drain = true;
    std::function<void(IZRTDataLayer&)> onData;

    void OnDataReceived(IZRTDataLayer& layer) override
    {
        if (onData)
            onData(layer);
        std::string bytes;
        unsigned char buffer[32768];
        int count = 0;
        while (drain && (count = layer.ReceiveData(buffer, sizeof(buffer))) > 0)
            bytes.append(reinterpret_cast<char*>(buffer), static_cast<size_t>(count));
        Change([&] {
            received += bytes;
            ++dataCalls;
            dataAfterClose = dataAfterClose || closeCalls > 0;
        });
    }
    void OnConnectionClosed(IZRTDataLayer& /*layer*/) override { Change([&] { ++closeCalls; }); }
    void OnSendDrained(IZRTDataLayer& /*layer*/) override { Change([&] { ++drainedCalls; }); }
    void OnLinkConnected(IZRTDataLayer& /*layer*/) override { Change([&] { ++connectedCalls; }); }

    int Closes() const { return Locked([&] { return closeCalls; }); }
    int DataCalls() const { return Locked([&] { return dataCalls; }); }
    int Drained() const { return Locked([&] { return drainedCalls; }); }
    std::string Received() const { return Locked([&] { return received; }); }

    std::string received;
    int dataCalls = 0;
    int closeCalls = 0;
    int drainedCalls = 0;
    int connectedCalls = 0;
    bool dataAfterClose = false;
};

// Returns once the loops ran everything queued before the call, and what that queued in turn:
// whatever a check says did NOT happen would have happened by then.
void CatchUp(CEventLoopPool& loops, int loopCount = 1)
{
    for (int round = 0; round < 3 * loopCount; ++round) {
        std::promise<void> done;
        loops.Next().Post([&] { done.set_value(); });
        done.get_future().wait();
    }
}

// Runs call on a thread of its own; made once that thread sleeps in the kernel (it waits for
// something it cannot end itself) or call returned. The proof that a call waits, without a
// sleep of the test's own: nothing else in call may sleep (the mutexes it takes are free).
class BlockedCall {
public:
    explicit BlockedCall(std::function<void()> call)
        : m_thread([this, call] {
              m_tid = static_cast<long>(syscall(SYS_gettid));
              call();
              m_returned = true;
          })
    {
        ZRT::Testing::WaitUntil([&] { return m_returned || (m_tid != 0 && Sleeps()); });
    }
    ~BlockedCall() { m_thread.join(); }

    bool Returned() const { return m_returned; }

private:
    bool Sleeps() const
    {
        std::ifstream stat("/proc/self/task/" + std::to_string(m_tid) + "/stat");
        std::string line;
        std::getline(stat, line);
        // The state letter follows the command name, which ends with the last parenthesis.
        const size_t name = line.rfind(')');
        return name != std::string::npos && name + 2 < line.size() && line[name + 2] == 'S';
    }

    std::atomic<long> m_tid{0};
    std::atomic<bool> m_returned{false};
    std::thread m_thread;
};

// The link's life as a table. The rows are the moves its flags used to make without naming them:
// a peer that ends while our FIN is pending, a failure while draining, Abort in every state.
using S = CTcpLinkState::EState;
using E = CTcpLinkState::EEvent;
struct STransition {
    S from;
    E event;
    bool halfClose;
    S to;
};
const STransition TRANSITIONS[] = {
    // Our FIN pending when the peer ends: it still goes after the queue, then the link closes.
    {S::OutputEnding, E::PeerEnded, true, S::InputEndedOutputEnding},
    {S::InputEndedOutputEnding, E::Taken, true, S::InputEndedOutputEnding},
    {S::InputEndedOutputEnding, E::QueueWritten, true, S::BothEnded},
    {S::BothEnded, E::Taken, true, S::Closed},
    {S::OutputEnded, E::PeerEnded, false, S::BothEnded},
    // Without half-close the peer's end closes the link, once its bytes were taken.
    {S::InputEndedOutputEnding, E::Taken, false, S::Draining},
    {S::InputEnded, E::Taken, false, S::Draining},
    {S::InputEnded, E::Taken, true, S::InputEnded},
    {S::Open, E::Taken, false, S::Open},
    // A failure while draining; a drain or a failure ends once nothing is left to write.
    {S::Draining, E::Fail, false, S::Failed},
    {S::Draining, E::QueueWritten, false, S::Closed},
    {S::Failed, E::QueueWritten, false, S::Closed},
    {S::Draining, E::Disconnect, false, S::Draining},
    // ShutdownSend while connecting: the FIN is owed from the connect on.
    {S::Connecting, E::EndOutput, false, S::ConnectingEnding},
    {S::ConnectingEnding, E::QueueWritten, false, S::ConnectingEnding},
    {S::ConnectingEnding, E::Connected, false, S::OutputEnding},
    {S::InputEnded, E::EndOutput, false, S::InputEndedOutputEnding},
    // Disconnect gives a connect up, drains an open link, closes one whose FIN went.
    {S::ConnectingEnding, E::Disconnect, false, S::Failed},
    {S::InputEndedOutputEnding, E::Disconnect, false, S::Draining},
    {S::OutputEnded, E::Disconnect, false, S::Closed},
};

TEST(TcpLinkStateTest, EachEventMovesEachStateAsTheTableSays)
{
    for (const STransition& row : TRANSITIONS) {
        const S to = CTcpLinkState::Next(row.from, row.event, row.halfClose);
        EXPECT_EQ(static_cast<int>(to), static_cast<int>(row.to)) << "row " << (&row - TRANSITIONS);
    }
    // Abort, as every failure, breaks whatever is not closed.
    for (int from = 0; from <= static_cast<int>(S::Closed); ++from) {
        const S state = static_cast<S>(from);
        const int expected = static_cast<int>(state == S::Closed ? S::Closed : S::Failed);
        EXPECT_EQ(static_cast<int>(CTcpLinkState::Next(state, E::Fail, true)), expected) << from;
        EXPECT_EQ(static_cast<int>(CTcpLinkState::Next(state, E::Fail, false)), expected) << from;
    }
}

class TcpDataLayerTest : public ::testing::Test {
protected:
    // Connects m_link to a fresh listener on ip, with m_sink registered unless told otherwise
    // (set its options first); m_peer is the accepted remote end.
    bool Open(const char* ip = "127.0.0.1", bool withSink = true)
    {
        unsigned int port = 0;
        m_listening = TestSockets::Listen(ip, port);
        m_link = m_layer.Connect(*TestSockets::Address(ip, port), *TestSockets::Address("127.0.0.1", 1));
        m_peer = TestSockets::Accept(m_listening);
        if (m_link && withSink)
            m_link->AddNotification(&m_sink);
        return m_listening >= 0 && m_link && m_peer >= 0;
    }

    void ClosePeer()
    {
        TestSockets::Close(m_peer);
        m_peer = -1;
    }

    void TearDown() override
    {
        if (m_link) {
            m_link->DetachReader();
            m_link->RemoveNotification(&m_sink);
            m_link->Disconnect();
            m_link.Reset();
        }
        ClosePeer();
        TestSockets::Close(m_listening);
    }

    int Send(const std::string& bytes)
    {
        return m_link->SendData(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    }

    CEventLoopPool m_loops{1};
    CDirectMultiPointLayer m_layer{m_loops};
    QOX::CRefCountPtr<IZRTDataLayer> m_link;
    RecordingSink m_sink;
    int m_listening = -1;
    int m_peer = -1;
};

// A port without a listener fails; Disconnect reports the closure at once and still delivers
// what was queued.
TEST_F(TcpDataLayerTest, ConnectsOverIPv4AndIPv6AndCarriesBytesBothWaysUntilDisconnect)
{
    for (const char* ip : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(ip);
        const auto nobody = TestSockets::Address(ip, TestSockets::UnusedPort(ip));
        EXPECT_FALSE(m_layer.Connect(*nobody, *TestSockets::Address(ip, 1)));
        ASSERT_TRUE(Open(ip));
        EXPECT_TRUE(m_link->IsConnected());
        sockaddr_storage remote{};
        int length = sizeof(remote);
        ASSERT_TRUE(m_link->GetRemoteAddress(reinterpret_cast<sockaddr*>(&remote), &length));
        EXPECT_EQ(remote.ss_family, TestSockets::Address(ip, 1)->GetFamily());

        EXPECT_EQ(Send("ping"), 4);
        EXPECT_EQ(TestSockets::Read(m_peer, 4), "ping");
        ASSERT_TRUE(TestSockets::WriteAll(m_peer, "pong"));
        EXPECT_TRUE(m_sink.WaitFor([&] { return m_sink.received == "pong"; }));

        const std::string data = TestSockets::Pattern(8 * 1024 * 1024, 5);
        ASSERT_EQ(Send(data), static_cast<int>(data.size()));
        m_link->Disconnect();
        EXPECT_TRUE(m_sink.WaitFor([&] { return m_sink.closeCalls == 1; }));
        EXPECT_FALSE(m_link->IsConnected());
        EXPECT_EQ(Send("late"), -1);
        EXPECT_TRUE(TestSockets::Read(m_peer, 0) == data);
        TearDown();
        m_sink.Change([&] {
            m_sink.received.clear();
            m_sink.closeCalls = 0;
        });
    }
}

TEST_F(TcpDataLayerTest, StopsReadingWhileReceiveBufferIsFullAndLosesNothing)
{
    m_sink.drain = false;
    ASSERT_TRUE(Open());
    // More than the receive buffer plus whatever the kernel buffers on loopback.
    const std::string data = TestSockets::Pattern(32 * 1024 * 1024);
    std::atomic<bool> written{false};
    std::thread writer([&] {
        TestSockets::WriteAll(m_peer, data);
        written = true;
    });

    ASSERT_TRUE(m_sink.WaitFor([&] { return m_link->GetReceiveBacklog() >= CTcpDataLayer::RECEIVE_LIMIT; }));
    CatchUp(m_loops);
    EXPECT_EQ(m_link->GetReceiveBacklog(), CTcpDataLayer::RECEIVE_LIMIT);
    EXPECT_FALSE(written);

    // Drained from this thread, not from a callback.
    std::string received;
    std::vector<unsigned char> buffer(100000);
    while (received.size() < data.size()) {
        const int count = m_link->ReceiveData(buffer.data(), static_cast<int>(buffer.size()));
        ASSERT_LE(m_link->GetReceiveBacklog(), CTcpDataLayer::RECEIVE_LIMIT);
        if (count > 0) {
            received.append(reinterpret_cast<char*>(buffer.data()), static_cast<size_t>(count));
            continue;
        }
        const int calls = m_sink.DataCalls();
        ASSERT_TRUE(m_sink.WaitFor([&] { return m_sink.dataCalls > calls || m_link->GetReceiveBacklog() > 0; }));
    }
    writer.join();
    EXPECT_TRUE(received == data);
}

TEST_F(TcpDataLayerTest, SendDataQueuesWhatTheSocketRefusesAndReportsTheDrain)
{
    ASSERT_TRUE(Open());
    const std::string data = TestSockets::Pattern(16 * 1024 * 1024, 7);
    const size_t chunk = 1024 * 1024;
    for (size_t offset = 0; offset < data.size(); offset += chunk)
        ASSERT_EQ(Send(data.substr(offset, chunk)), static_cast<int>(chunk));
    // Nobody reads the peer yet, so most of it must still be queued.
    EXPECT_GT(m_link->GetSendBacklog(), CTcpDataLayer::SEND_HIGH_WATER);
    EXPECT_EQ(m_sink.Drained(), 0);

    EXPECT_TRUE(TestSockets::Read(m_peer, data.size()) == data);
    EXPECT_TRUE(m_sink.WaitFor([&] { return m_sink.drainedCalls >= 1; }));
    EXPECT_EQ(m_link->GetSendBacklog(), 0u);
}

TEST_F(TcpDataLayerTest, RemoteCloseComesOnceAfterEveryByte)
{
    ASSERT_TRUE(Open());
    const std::string data = TestSockets::Pattern(3 * 1024 * 1024, 3);
    ASSERT_TRUE(TestSockets::WriteAll(m_peer, data));
    ClosePeer();

    ASSERT_TRUE(m_sink.WaitFor([&] { return m_sink.closeCalls == 1; }));
    EXPECT_TRUE(m_sink.Received() == data);
    EXPECT_FALSE(m_sink.Locked([&] { return m_sink.dataAfterClose; }));
    EXPECT_FALSE(m_link->IsConnected());
    m_link->Disconnect();
    m_link->Disconnect();
    CatchUp(m_loops);
    EXPECT_EQ(m_sink.Closes(), 1);
}

// A sink that comes late hears what came before it; the closure waits until every byte was taken.
TEST_F(TcpDataLayerTest, ClosureWaitsForEveryByteAndALateSinkHearsBoth)
{
    m_sink.drain = false;
    ASSERT_TRUE(Open("127.0.0.1", false));
    ASSERT_TRUE(TestSockets::WriteAll(m_peer, "tail"));
    ClosePeer(); // over loopback, bytes and FIN are at the link before anybody listens

    m_link->AddNotification(&m_sink);
    ASSERT_TRUE(m_sink.WaitFor([&] { return m_sink.dataCalls >= 1; }));
    CatchUp(m_loops);
    EXPECT_EQ(m_sink.Closes(), 0);
    unsigned char buffer[16];
    ASSERT_EQ(m_link->ReceiveData(buffer, sizeof(buffer)), 4);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 4), "tail");
    EXPECT_TRUE(m_sink.WaitFor([&] { return m_sink.closeCalls == 1; }));
}

TEST_F(TcpDataLayerTest, DisconnectFromInsideCallbackClosesOnce)
{
    m_sink.onData = [](IZRTDataLayer& layer) {
        layer.Disconnect();
        layer.Disconnect();
    };
    ASSERT_TRUE(Open());
    ASSERT_TRUE(TestSockets::WriteAll(m_peer, "bye"));
    ASSERT_TRUE(m_sink.WaitFor([&] { return m_sink.closeCalls == 1; }));
    EXPECT_EQ(TestSockets::Read(m_peer, 0), "");  // the peer sees the close
    CatchUp(m_loops);
    EXPECT_EQ(m_sink.Closes(), 1);
}

// RemoveNotification waits for a callback running on another thread, not for the sink's own
// (that would wait for itself); after it returns, nothing reaches the sink.
TEST_F(TcpDataLayerTest, RemoveNotificationWaitsForACallbackOnAnotherThreadButNotItsOwn)
{
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    int calls = 0; // the loop's thread only
    m_sink.onData = [&](IZRTDataLayer& layer) {
        if (++calls > 1) {
            EXPECT_TRUE(layer.RemoveNotification(&m_sink));
            return;
        }
        entered.set_value();
        released.wait();
    };
    ASSERT_TRUE(Open());
    ASSERT_TRUE(TestSockets::WriteAll(m_peer, "one"));
    entered.get_future().wait();
    {
        // The loop is held inside the callback: the removal must be asleep, waiting for it.
        BlockedCall remover([&] { m_link->RemoveNotification(&m_sink); });
        EXPECT_FALSE(remover.Returned());
        release.set_value();
    }
    ASSERT_TRUE(TestSockets::WriteAll(m_peer, "two"));
    CatchUp(m_loops);
    EXPECT_EQ(m_sink.DataCalls(), 1);

    m_link->AddNotification(&m_sink); // hears "two" and leaves from inside that call
    ASSERT_TRUE(m_sink.WaitFor([&] { return m_sink.dataCalls == 2; }));
    ASSERT_TRUE(TestSockets::WriteAll(m_peer, "three"));
    ClosePeer();
    CatchUp(m_loops);
    EXPECT_EQ(m_sink.DataCalls(), 2);
    EXPECT_EQ(m_sink.Closes(), 0);
}

// The relay fast paths: a reader polling the link's descriptor on its own thread
// (AttachReader/ReceiveData), bytes moved straight into another socket (ReceiveInto) and taken
// straight from one (SendFrom).
class TcpDataLayerReaderTest : public TcpDataLayerTest {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(Open("127.0.0.1", false));
        // The "client" side: m_near is handed to the link, m_far is what the client reads.
        // Non-blocking, as the connection's client socket: a splice into a blocking socket waits.
        int pair[2];
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair));
        m_near = pair[0];
        m_far = pair[1];
    }

    void TearDown() override
    {
        TcpDataLayerTest::TearDown();
        TestSockets::Close(m_near);
        TestSockets::Close(m_far);
    }

    // What a reader gets until the link's end (or `count` bytes), polling like the connection.
    std::string ReadAsReader(int descriptor, size_t count, int* last)
    {
        std::string got;
        unsigned char buffer[4096];
        while (got.size() < count && TestSockets::WaitReadable(descriptor, 5000)) {
            *last = m_link->ReceiveData(buffer, sizeof(buffer));
            if (*last < 0)
                break;
            got.append(reinterpret_cast<const char*>(buffer), static_cast<size_t>(*last));
        }
        return got;
    }

    int m_near = -1;
    int m_far = -1;
};

// The reader takes every byte itself, in order: first what the loop read ahead before it came,
// then the socket's. The sink hears no data, and the closure once the reader has met the end.
// The descriptor stays open until the reader leaves.
TEST_F(TcpDataLayerReaderTest, ReaderTakesTheBytesAndTheEndIsReportedWhenItLeaves)
{
    RecordingSink quiet;
    quiet.drain = false; // hears, but leaves the bytes in the link
    m_link->AddNotification(&quiet);
    ASSERT_TRUE(TestSockets::WriteAll(m_peer, "early "));
    ASSERT_TRUE(quiet.WaitFor([&] { return quiet.dataCalls > 0; }));
    m_link->RemoveNotification(&quiet);

    const int descriptor = m_link->AttachReader();
    ASSERT_GE(descriptor, 0);
    EXPECT_EQ(-1, m_link->AttachReader()) << "one reader at a time";
    ASSERT_TRUE(TestSockets::WriteAll(m_peer, "late "));
    unsigned char held[64];
    EXPECT_EQ(6, m_link->ReceiveData(held, sizeof(held))) << "held bytes first, without waiting";
    EXPECT_EQ("early ", std::string(reinterpret_cast<char*>(held), 6));
    m_link->AddNotification(&m_sink);

    const std::string sent = TestSockets::Pattern(300000);
    ASSERT_TRUE(TestSockets::WriteAll(m_peer, sent));
    ClosePeer();
    int last = 0;
    EXPECT_EQ("late " + sent, ReadAsReader(descriptor, SIZE_MAX, &last));
    EXPECT_EQ(-1, last);
    EXPECT_EQ(0, m_sink.DataCalls());
    EXPECT_TRUE(ZRT::Testing::WaitUntil([&] { return m_sink.Closes() == 1; }));
    EXPECT_FALSE(m_link->IsConnected());
    EXPECT_NE(-1, fcntl(descriptor, F_GETFD)) << "closed under the reader";

    m_link->DetachReader();
    EXPECT_EQ(1, m_sink.Closes());
}

// ReceiveInto moves the link's bytes into a socket; what that socket will not take stays with
// the link and comes out of ReceiveData, still in order.
TEST_F(TcpDataLayerReaderTest, ReceiveIntoHandsBackWhatTheSocketWillNotTake)
{
    const int descriptor = m_link->AttachReader();
    ASSERT_GE(descriptor, 0);
    int small = 4096;
    setsockopt(m_near, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    setsockopt(m_far, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    const std::string sent = TestSockets::Pattern(1 << 20, 7);
    ASSERT_TRUE(TestSockets::WriteAll(m_peer, sent));
    ClosePeer();

    std::string arrived;
    int handBacks = 0;
    const auto readFar = [&]() {
        char chunk[8192];
        const ssize_t got = recv(m_far, chunk, sizeof(chunk), MSG_DONTWAIT);
        if (got > 0)
            arrived.append(chunk, static_cast<size_t>(got));
        return got > 0;
    };
    for (int turn = 0; turn < 1000000; ++turn) {
        const int moved = m_link->ReceiveInto(m_near, 1 << 20);
        ASSERT_NE(IZRTDataLayer::RECEIVE_SOCKET_FAILED, moved);
        if (moved == IZRTDataLayer::RECEIVE_END)
            break;
        if (moved == IZRTDataLayer::RECEIVE_NOTHING_NOW)
            TestSockets::WaitReadable(descriptor, 100);
        if (moved == IZRTDataLayer::RECEIVE_USE_RECEIVE_DATA) {
            unsigned char buffer[65536];
            const int count = m_link->ReceiveData(buffer, sizeof(buffer));
            if (count < 0)
                break;
            // As the connection queues them: behind whatever the socket already holds.
            while (readFar()) {
            }
            arrived.append(reinterpret_cast<char*>(buffer), static_cast<size_t>(std::max(count, 0)));
            handBacks += count > 0 ? 1 : 0;
        }
        readFar(); // the far end reads slowly
    }
    while (readFar()) {
    }
    EXPECT_GT(handBacks, 0) << "the small socket should have refused part of a chunk";
    ASSERT_EQ(sent.size(), arrived.size());
    EXPECT_TRUE(sent == arrived);
}

// SendFrom takes bytes from a socket into the link's send queue: they reach the peer in order
// with bytes given to SendData before and after, and the backlog empties once written.
TEST_F(TcpDataLayerReaderTest, SendFromKeepsOrderWithSendData)
{
    EXPECT_EQ(IZRTDataLayer::SEND_NOTHING_NOW, m_link->SendFrom(m_near, 1024));
    const std::string middle = TestSockets::Pattern(3 << 20, 3);
    ASSERT_EQ(3, Send("one"));
    std::future<std::string> peer =
        std::async(std::launch::async, [&] { return TestSockets::Read(m_peer, 3 + middle.size() + 3); });
    size_t offered = 0;
    size_t taken = 0;
    while (taken < middle.size()) {
        if (offered < middle.size()) {
            const ssize_t written = ::send(m_far, middle.data() + offered, middle.size() - offered, MSG_DONTWAIT);
            offered += written > 0 ? static_cast<size_t>(written) : 0;
        }
        const int moved = m_link->SendFrom(m_near, 256 * 1024);
        ASSERT_NE(IZRTDataLayer::SEND_SOCKET_FAILED, moved);
        if (moved == IZRTDataLayer::SEND_USE_SEND_DATA) {
            TestSockets::WaitReadable(m_near, 10); // the link's pipe is full: its loop is flushing
            continue;
        }
        if (moved > 0)
            taken += static_cast<size_t>(moved);
    }
    ASSERT_EQ(3, Send("two"));
    EXPECT_TRUE(peer.get() == "one" + middle + "two");
    EXPECT_EQ(0u, m_link->GetSendBacklog());

    TestSockets::Close(m_far);
    m_far = -1;
    EXPECT_EQ(IZRTDataLayer::SEND_SOCKET_ENDED, m_link->SendFrom(m_near, 1024));
}

// Bursts each way with quiet spells between them, when the link gives its splice pipes back, and
// the peer's half-close before the last: every byte still arrives, in order, each way.
TEST_F(TcpDataLayerReaderTest, BurstsAfterQuietSpellsKeepTheirOrderAcrossAHalfClose)
{
    m_link->EnableHalfClose();
    const int descriptor = m_link->AttachReader();
    ASSERT_GE(descriptor, 0);
    // A small send buffer towards the peer: client bytes wait in the pipe until the peer reads.
    const int small = 4096;
    setsockopt(descriptor, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    const auto moveUp = [&](size_t count) {
        for (size_t taken = 0; taken < count;) {
            const int moved = m_link->SendFrom(m_near, 256 * 1024);
            ASSERT_NE(IZRTDataLayer::SEND_SOCKET_FAILED, moved);
            if (moved > 0)
                taken += static_cast<size_t>(moved);
            else
                TestSockets::WaitReadable(m_near, 10); // nothing yet, or the pipe is full
        }
        EXPECT_EQ(IZRTDataLayer::SEND_NOTHING_NOW, m_link->SendFrom(m_near, 256 * 1024)) << "quiet";
    };
    const auto moveDown = [&](size_t count) {
        for (size_t moved = 0; moved < count;) {
            const int got = m_link->ReceiveInto(m_near, 256 * 1024);
            ASSERT_GE(got, 0) << "the far socket has room, and the peer has not ended";
            if (got > 0)
                moved += static_cast<size_t>(got);
            else
                TestSockets::WaitReadable(descriptor, 10);
        }
    };
    for (unsigned int burst = 0; burst < 3; ++burst) {
        const std::string up = TestSockets::Pattern(48 * 1024 + burst, 10 + burst);
        ASSERT_TRUE(TestSockets::WriteAll(m_far, up));
        moveUp(up.size());
        EXPECT_TRUE(TestSockets::Read(m_peer, up.size()) == up) << "burst " << burst;
        if (burst == 2)
            break; // the peer has ended: only the client still sends
        const std::string down = TestSockets::Pattern(48 * 1024 + burst, 20 + burst);
        ASSERT_TRUE(TestSockets::WriteAll(m_peer, down));
        moveDown(down.size());
        EXPECT_TRUE(TestSockets::Read(m_far, down.size()) == down) << "burst " << burst;
        if (burst == 0)
            continue;
        ASSERT_EQ(0, shutdown(m_peer, SHUT_WR));
        ASSERT_TRUE(TestSockets::WaitReadable(descriptor, 5000));
        EXPECT_EQ(IZRTDataLayer::RECEIVE_END, m_link->ReceiveInto(m_near, 256 * 1024));
    }
    m_link->DetachReader();
}

// ---- links through an upstream proxy ----

// One exchange of a scripted upstream: what it must read (nothing: it only answers), then its answer.
struct SExchange {
    std::string read;
    std::string answer;
};

struct SUpstreamCase {
    const char* name;
    std::string url; // up to the upstream's address, credentials included
    const char* destination; // a name stands for its placeholder (socks5h)
    std::vector<SExchange> script;
    int failure; // 0: the link opens, and the bytes right behind the last answer are its first
};

CUpstreamRoute RouteTo(const std::string& url, const char* bypass = nullptr)
{
    CUpstreamRoute route;
    std::string error;
    EXPECT_TRUE(route.SetUrl(url, error)) << error;
    if (bypass) {
        EXPECT_TRUE(route.AddBypass(bypass, error)) << error;
    }
    return route;
}

// Plays the upstream of one case on its own thread: accepts, follows the script, and goes after
// a refusal. The accepted socket (-1 once gone) and what went wrong.
std::future<std::pair<int, std::string>> PlayUpstream(int listening, const SUpstreamCase& play)
{
    return std::async(std::launch::async, [listening, &play] {
        const int peer = TestSockets::Accept(listening);
        std::string problem = peer < 0 ? "no connection came" : "";
        for (size_t i = 0; problem.empty() && i < play.script.size(); ++i) {
            const SExchange& step = play.script[i];
            if (!step.read.empty() && TestSockets::Read(peer, step.read.size()) != step.read)
                problem = "exchange " + std::to_string(i) + ": not the request expected";
            else if (!TestSockets::WriteAll(peer, step.answer))
                problem = "exchange " + std::to_string(i) + ": cannot answer";
        }
        if (play.failure == 0)
            return std::make_pair(peer, problem);
        TestSockets::Close(peer);
        return std::make_pair(-1, problem);
    });
}

const std::string GREETING("\x05\x01\x00", 3);
const std::string GREETING_LOGIN("\x05\x02\x00\x02", 4);
const std::string NO_LOGIN("\x05\x00", 2);
const std::string LOGIN = std::string("\x01\x05") + "alice" + "\x06" + "s3cr:t";
const std::string CONNECT_V4("\x05\x01\x00\x01\x7f\x00\x00\x02\x10\xe1", 10);
const std::string CONNECT_V6 = std::string("\x05\x01\x00\x04", 4) + std::string(15, '\0') + "\x01\x10\xe1";
const std::string CONNECT_NAME = std::string("\x05\x01\x00\x03\x0c", 5) + "example.test" + "\x10\xe1";
const std::string BOUND_V4("\x05\x00\x00\x01\x7f\x00\x00\x01\x04\x38", 10);
const std::string BOUND_NAME = std::string("\x05\x00\x00\x03\x04", 5) + "host" + std::string("\x00\x50", 2);
const std::string HTTP_V4 = "CONNECT 127.0.0.2:4321 HTTP/1.1\r\nHost: 127.0.0.2:4321\r\n\r\n";
const std::string HTTP_V6_LOGIN = "CONNECT [::1]:4321 HTTP/1.1\r\nHost: [::1]:4321\r\n"
                                  "Proxy-Authorization: Basic YWxpY2U6czNjcjp0\r\n\r\n";

QOX::CRefCountPtr<IZRTConnectionAddress> PlaceholderOf(CPlaceholderNames& placeholders, const std::string& name,
                                                       unsigned int port)
{
    sockaddr_storage storage{};
    EXPECT_TRUE(placeholders.Assign(name, storage));
    auto* address = new CTCPIPAddress();
    QOX::CRefCountPtr<IZRTConnectionAddress> held(address);
    address->SetAddress(*reinterpret_cast<sockaddr*>(&storage), sizeof(sockaddr_in));
    return address->WithPort(port);
}

// Every handshake, through BeginConnect (the link says it connects until the upstream's last
// answer) and through the blocking Connect; a refusal fails the link with the upstream's reason.
TEST(UpstreamTest, HandshakesOpenTheLinkOrFailItAsTheUpstreamAnswers)
{
    const std::vector<SUpstreamCase> cases = {
        {"socks5", "socks5://", "127.0.0.2", {{GREETING, NO_LOGIN}, {CONNECT_V4, BOUND_V4 + "early"}}, 0},
        {"socks5 login, IPv6, a bound name",
         "socks5://alice:s3cr%3At@",
         "::1",
         {{GREETING_LOGIN, "\x05\x02"}, {LOGIN, std::string("\x01\x00", 2)}, {CONNECT_V6, BOUND_NAME + "early"}},
         0},
        {"http, the answer in pieces",
         "http://",
         "127.0.0.2",
         {{HTTP_V4, "HTTP/1.1 200 Connection established\r\n"}, {"", "Via: x\r\n\r"}, {"", "\nearly"}},
         0},
        {"http login, IPv6", "http://alice:s3cr%3At@", "::1", {{HTTP_V6_LOGIN, "HTTP/1.0 200 OK\r\n\r\nearly"}}, 0},
        {"socks5h, a name", "socks5h://", "example.test", {{GREETING, NO_LOGIN}, {CONNECT_NAME, BOUND_V4 + "early"}}, 0},
        {"socks5h login, a name",
         "socks5h://alice:s3cr%3At@",
         "example.test",
         {{GREETING_LOGIN, "\x05\x02"}, {LOGIN, std::string("\x01\x00", 2)}, {CONNECT_NAME, BOUND_V4 + "early"}},
         0},
        {"socks5h, the upstream cannot resolve it", "socks5h://", "example.test",
         {{GREETING, NO_LOGIN}, {CONNECT_NAME, "\x05\x04"}}, EHOSTUNREACH},
        {"socks5 refused", "socks5://", "127.0.0.2", {{GREETING, NO_LOGIN}, {CONNECT_V4, "\x05\x05"}}, ECONNREFUSED},
        {"socks5 wants a login", "socks5://", "127.0.0.2", {{GREETING, "\x05\xff"}}, EACCES},
        {"socks5 login refused", "socks5://alice:s3cr%3At@", "127.0.0.2",
         {{GREETING_LOGIN, "\x05\x02"}, {LOGIN, "\x01\x01"}}, EACCES},
        {"http refused", "http://", "127.0.0.2", {{HTTP_V4, "HTTP/1.1 502 Bad Gateway\r\n\r\n"}}, ECONNREFUSED},
        {"http login wanted", "http://", "127.0.0.2", {{HTTP_V4, "HTTP/1.1 407 Login\r\n\r\n"}}, EACCES},
        {"http answers no HTTP", "http://", "127.0.0.2", {{HTTP_V4, "SSH-2.0-x\r\n\r\n"}}, EPROTO},
        {"upstream goes without a word", "socks5://", "127.0.0.2", {{GREETING, ""}}, ECONNRESET},
    };
    CEventLoopPool loops(1);
    for (const SUpstreamCase& play : cases) {
        for (const bool blocking : {false, true}) {
            SCOPED_TRACE(std::string(play.name) + (blocking ? ", Connect" : ", BeginConnect"));
            unsigned int port = 0;
            const int listening = TestSockets::Listen("127.0.0.1", port);
            const auto placeholders = std::make_shared<CPlaceholderNames>();
            CDirectMultiPointLayer layer(loops, CSocketPreparer(), RouteTo(play.url + "127.0.0.1:" + std::to_string(port)),
                                         placeholders);
            auto upstream = PlayUpstream(listening, play);
            auto destination = TestSockets::Address(play.destination, 4321);
            if (!destination)
                destination = PlaceholderOf(*placeholders, play.destination, 4321);
            const auto source = TestSockets::Address("127.0.0.1", 1);
            QOX::CRefCountPtr<IZRTDataLayer> link =
                blocking ? layer.Connect(*destination, *source) : layer.BeginConnect(*destination, *source);
            RecordingSink sink;
            if (link)
                link->AddNotification(&sink);
            const std::pair<int, std::string> played = upstream.get();
            EXPECT_EQ(played.second, "");
            if (play.failure == 0) {
                ASSERT_TRUE(link);
                EXPECT_TRUE(sink.WaitFor([&] { return sink.received == "early" && (blocking || sink.connectedCalls > 0); }));
                EXPECT_TRUE(link->IsConnected());
                EXPECT_EQ(link->SendData(reinterpret_cast<const unsigned char*>("ping"), 4), 4);
                EXPECT_EQ(TestSockets::Read(played.first, 4), "ping");
            } else if (blocking) {
                EXPECT_FALSE(link);
            } else {
                ASSERT_TRUE(link);
                EXPECT_TRUE(sink.WaitFor([&] { return sink.closeCalls == 1; }));
                EXPECT_EQ(sink.Locked([&] { return sink.connectedCalls; }), 0);
                EXPECT_EQ(link->GetFailure(), play.failure);
            }
            if (link) {
                link->RemoveNotification(&sink);
                link->Disconnect();
            }
            TestSockets::Close(played.first);
            TestSockets::Close(listening);
        }
    }
}

// A bypassed destination is connected directly; an attempt given up while the upstream has not
// answered lets the upstream go at once, and offers no reader meanwhile (its descriptor would
// poll writable all along).
TEST(UpstreamTest, BypassGoesDirectAndAGivenUpAttemptLetsTheUpstreamGo)
{
    CEventLoopPool loops(1);
    unsigned int upstreamPort = 0;
    unsigned int directPort = 0;
    const int upstream = TestSockets::Listen("127.0.0.1", upstreamPort);
    const int direct = TestSockets::Listen("127.0.0.2", directPort);
    CDirectMultiPointLayer layer(loops, CSocketPreparer(),
                                 RouteTo("socks5://127.0.0.1:" + std::to_string(upstreamPort), "127.0.0.2/32"));
    const auto source = TestSockets::Address("127.0.0.1", 1);

    RecordingSink sink;
    QOX::CRefCountPtr<IZRTDataLayer> link = layer.BeginConnect(*TestSockets::Address("127.0.0.2", directPort), *source);
    ASSERT_TRUE(link);
    link->AddNotification(&sink);
    const int peer = TestSockets::Accept(direct);
    EXPECT_TRUE(sink.WaitFor([&] { return sink.connectedCalls == 1; }));
    EXPECT_EQ(link->SendData(reinterpret_cast<const unsigned char*>("ping"), 4), 4);
    EXPECT_EQ(TestSockets::Read(peer, 4), "ping");
    link->RemoveNotification(&sink);
    link->Disconnect();
    EXPECT_FALSE(TestSockets::WaitReadable(upstream, 0)); // nobody came to the upstream

    RecordingSink waiting;
    link = layer.BeginConnect(*TestSockets::Address("127.0.0.3", 80), *source);
    ASSERT_TRUE(link);
    link->AddNotification(&waiting);
    const int carried = TestSockets::Accept(upstream);
    EXPECT_EQ(TestSockets::Read(carried, GREETING.size()), GREETING);
    EXPECT_TRUE(link->IsConnecting());
    EXPECT_EQ(link->AttachReader(), -1);
    link->Disconnect();
    bool closed = false;
    EXPECT_EQ(TestSockets::Read(carried, 0, 10000, &closed), "");
    EXPECT_TRUE(closed);
    EXPECT_TRUE(waiting.WaitFor([&] { return waiting.closeCalls == 1; }));
    EXPECT_EQ(waiting.Locked([&] { return waiting.connectedCalls; }), 0);
    link->RemoveNotification(&waiting);
    for (const int socket : {peer, carried, upstream, direct})
        TestSockets::Close(socket);
}

// The upstream is given by address (reaching it needs no resolver); bypass blocks are CIDR
// without host bits, IPv4 ones matching IPv4 written as IPv6 too.
TEST(UpstreamTest, TheRouteTakesNumericUpstreamsAndAddressBlocks)
{
    const struct {
        const char* url;
        const char* error; // nullptr: taken
    } urls[] = {
        {"socks5://127.0.0.1:1080", nullptr},
        {"http://user:p%40ss@[::1]:3128/", nullptr},
        {"socks5://proxy.example:1080", "not a numeric address"},
        {"http://localhost:3128", "not a numeric address"},
        {"ftp://127.0.0.1:21", "is not socks5://"},
        {"socks5://127.0.0.1", "is not socks5://"},
        {"socks5://::1:1080", "is not socks5://"},
        {"socks5://:pw@127.0.0.1:1080", "credentials"},
        {"socks5://user@127.0.0.1:1080", "credentials"},
    };
    for (const auto& url : urls) {
        CUpstreamRoute route;
        std::string error;
        EXPECT_EQ(route.SetUrl(url.url, error), url.error == nullptr) << url.url;
        if (url.error) {
            EXPECT_NE(error.find(url.error), std::string::npos) << url.url << ": " << error;
        }
    }
    CUpstreamRoute route = RouteTo("http://user:p%40ss@[::1]:3128");
    EXPECT_EQ(route.GetPassword(), "p@ss");
    std::string error;
    EXPECT_FALSE(route.AddBypass("10.0.0.1/8", error));
    EXPECT_FALSE(route.AddBypass("10.0.0.0/33", error));
    ASSERT_TRUE(route.AddBypass("10.0.0.0/8", error));
    ASSERT_TRUE(route.AddBypass("2001:db8::/32", error));
    const struct {
        const char* ip;
        bool carried;
    } destinations[] = {{"10.1.2.3", false}, {"11.0.0.1", true}, {"::ffff:10.0.0.1", false},
                        {"2001:db8::1", false}, {"2001:db9::1", true}};
    for (const auto& destination : destinations) {
        sockaddr_storage address{};
        int length = sizeof(address);
        ASSERT_TRUE(TestSockets::Address(destination.ip, 80)->GetSockAddr(reinterpret_cast<sockaddr*>(&address), &length));
        EXPECT_EQ(route.Carries(address), destination.carried) << destination.ip;
    }
    CDirectHost host;
    EXPECT_EQ(host.SetOption("upstream", "socks5://proxy.example:1080", &error), CDirectHost::OPTION_BAD_VALUE);
    EXPECT_EQ(error.rfind("upstream: ", 0), 0u) << error;
    EXPECT_EQ(host.SetOption("upstream-bypass", "10.0.0.0/8"), CDirectHost::OPTION_OK);
}

// Takes the accepted stream the way the engine does: a reference, then a sink on it.
class AcceptingReceiver : public IConnectionReceiver, public Guarded {
public:
    void OnConnectionEstablished(const IZRTConnectionAddress& peer, const IZRTConnectionAddress& local,
                                 IZRTDataLayer& stream) override
    {
        stream.AddNotification(&sink);
        Change([&] {
            peers.push_back(peer.ToString());
            locals.push_back(local.ToString());
            streams.emplace_back(&stream);
        });
    }

    bool WaitForCount(size_t count) { return WaitFor([&] { return streams.size() >= count; }); }
    size_t Count() const { return Locked([&] { return streams.size(); }); }

    void CloseAll()
    {
        for (auto& stream : streams) {
            stream->RemoveNotification(&sink);
            stream->Disconnect();
        }
    }

    RecordingSink sink;
    std::vector<std::string> peers;
    std::vector<std::string> locals;
    std::vector<QOX::CRefCountPtr<IZRTDataLayer>> streams;
};

class DirectConnectionListenerTest : public ::testing::Test {
protected:
    CEventLoopPool m_loops{1};
    CDirectConnectionListener m_listener{m_loops};
};

TEST_F(DirectConnectionListenerTest, AcceptedStreamReportsItsPeerAndCarriesBytesUntilTheListenerStops)
{
    struct SCase {
        const char* request;
        const char* listenIp;
    };
    for (const SCase& test : {SCase{"0.0.0.0", "127.0.0.1"}, SCase{"::", "::1"}}) {
        SCOPED_TRACE(test.request);
        AcceptingReceiver receiver;
        QOX::CRefCountPtr<IZRTConnectionAddress> listening =
            m_listener.StartListening(*TestSockets::Address(test.request, 0), 1, &receiver);
        ASSERT_TRUE(listening);
        EXPECT_NE(listening->GetPortNumber(), 0u);
        EXPECT_EQ(listening->ToString(), TestSockets::Address(test.listenIp, listening->GetPortNumber())->ToString());

        const int client = TestSockets::Connect(test.listenIp, listening->GetPortNumber());
        ASSERT_GE(client, 0);
        ASSERT_TRUE(receiver.WaitForCount(1));
        EXPECT_EQ(receiver.peers[0], TestSockets::LocalAddress(client).ToString());
        EXPECT_EQ(receiver.locals[0], listening->ToString());

        ASSERT_TRUE(TestSockets::WriteAll(client, "hello"));
        EXPECT_TRUE(receiver.sink.WaitFor([&] { return receiver.sink.received == "hello"; }));
        receiver.streams[0]->SendData(reinterpret_cast<const unsigned char*>("world"), 5);
        EXPECT_EQ(TestSockets::Read(client, 5), "world");

        // Nothing is reported after StopListening.
        m_listener.StopListening(*listening);
        const int late = TestSockets::Connect(test.listenIp, listening->GetPortNumber());
        CatchUp(m_loops, 2);
        EXPECT_EQ(receiver.Count(), 1u);
        receiver.CloseAll();
        EXPECT_EQ(TestSockets::Read(client, 0), "");
        TestSockets::Close(client);
        TestSockets::Close(late);
    }
}

class RecordingReceiver : public IDatagramReceiver, public IDatagramEndNotification, public Guarded {
public:
    std::function<void()> onDatagram;

    void OnDatagramsEnded(int handle) override
    {
        Change([&] { ended.push_back(handle); });
    }

    void OnDatagramReceived(int handle, const IZRTConnectionAddress& source, const unsigned char* data,
                            int length) override
    {
        if (onDatagram)
            onDatagram();
        Change([&] {
            handles.push_back(handle);
            sources.push_back(source.ToString());
            payloads.emplace_back(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
        });
    }

    bool WaitForCount(size_t count) { return WaitFor([&] { return payloads.size() >= count; }); }

    std::vector<int> handles;
    std::vector<std::string> sources;
    std::vector<std::string> payloads;
    std::vector<int> ended;
};

// Receives one datagram on the test's socket; returns its payload and the sender's port.
std::string ReceiveOn(int socket, sockaddr_storage& sender, socklen_t& length)
{
    char buffer[2048];
    length = sizeof(sender);
    if (!TestSockets::WaitReadable(socket, 5000))
        return "";
    const ssize_t count = recvfrom(socket, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&sender), &length);
    return count > 0 ? std::string(buffer, static_cast<size_t>(count)) : std::string();
}

class DirectDatagramHandlerTest : public ::testing::Test {
protected:
    CEventLoopPool m_loops{1};
    CDirectDatagramHandler m_handler{m_loops};
    CTCPIPAddress m_any{0, 0, 0, 0, 0};
};

TEST_F(DirectDatagramHandlerTest, RoundTripWithIPv4AndIPv6Peers)
{
    RecordingReceiver receiver;
    const int handle = m_handler.RegisterReceiver(m_any, &receiver);
    ASSERT_NE(handle, -1);
    ASSERT_NE(m_handler.GetLocalPort(handle), 0u);

    size_t expected = 0;
    for (const char* ip : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(ip);
        unsigned int port = 0;
        const int peer = TestSockets::BindUdp(ip, port);
        ASSERT_GE(peer, 0);
        const std::string payload = std::string("to ") + ip;
        m_handler.SendDatagram(handle, *TestSockets::Address(ip, port),
                               reinterpret_cast<const unsigned char*>(payload.data()), static_cast<int>(payload.size()));
        sockaddr_storage sender{};
        socklen_t length = 0;
        EXPECT_EQ(ReceiveOn(peer, sender, length), payload);

        const std::string reply = std::string("from ") + ip;
        ASSERT_EQ(sendto(peer, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&sender), length),
                  static_cast<ssize_t>(reply.size()));
        ASSERT_TRUE(receiver.WaitForCount(++expected));
        receiver.Locked([&] {
            EXPECT_EQ(receiver.payloads.back(), reply);
            EXPECT_EQ(receiver.sources.back(), TestSockets::Address(ip, port)->ToString());
            EXPECT_EQ(receiver.handles.back(), handle);
        });
        TestSockets::Close(peer);
    }
    m_handler.UnregisterReceiver(handle);
}

// Through a SOCKS5 upstream: each registration logs in and asks for UDP ASSOCIATE on a control
// connection, then datagrams go to the relay (queued until it is known) in the SOCKS5 header, by
// name for a placeholder; the relay's datagrams come back unwrapped (a numeric source answering a
// name as its placeholder), fragments and carried sources other than the relay are dropped,
// bypassed peers are direct; the control connection's end stops the relaying and is told to the
// receiver, and unregistering closes it.
TEST(UpstreamTest, DatagramsGoThroughTheUpstreamsAssociationWrappedAndComeBackUnwrapped)
{
    unsigned int controlPort = 0;
    unsigned int relayPort = 0;
    unsigned int strayPort = 0;
    unsigned int directPort = 0;
    const int listening = TestSockets::Listen("127.0.0.1", controlPort);
    const int relay = TestSockets::BindUdp("127.0.0.1", relayPort);
    const int stray = TestSockets::BindUdp("127.0.0.1", strayPort);
    const int direct = TestSockets::BindUdp("127.0.0.3", directPort);
    auto placeholders = std::make_shared<CPlaceholderNames>();
    CEventLoopPool loops(1);
    CDirectDatagramHandler handler(
        loops, CSocketPreparer(),
        RouteTo("socks5h://alice:s3cr%3At@127.0.0.1:" + std::to_string(controlPort), "127.0.0.3/32"), placeholders);
    RecordingReceiver receiver;
    const int handle = handler.RegisterReceiver(CTCPIPAddress(0, 0, 0, 0, 0), &receiver);
    ASSERT_NE(handle, -1);
    const auto send = [&](const IZRTConnectionAddress& to, const std::string& payload) {
        handler.SendDatagram(handle, to, reinterpret_cast<const unsigned char*>(payload.data()),
                             static_cast<int>(payload.size()));
    };
    send(*TestSockets::Address("127.0.0.2", 4321), "one"); // before the relay is known

    const int control = TestSockets::Accept(listening);
    EXPECT_EQ(TestSockets::Read(control, GREETING_LOGIN.size()), GREETING_LOGIN);
    ASSERT_TRUE(TestSockets::WriteAll(control, "\x05\x02"));
    EXPECT_EQ(TestSockets::Read(control, LOGIN.size()), LOGIN);
    ASSERT_TRUE(TestSockets::WriteAll(control, std::string("\x01\x00", 2)));
    const unsigned int port = handler.GetLocalPort(handle);
    const std::string portBytes{char(port >> 8), char(port & 0xff)};
    EXPECT_EQ(TestSockets::Read(control, 10), std::string("\x05\x03\x00\x01\x00\x00\x00\x00", 8) + portBytes);
    // A relay on any address is on the upstream's.
    ASSERT_TRUE(TestSockets::WriteAll(control, std::string("\x05\x00\x00\x01\x00\x00\x00\x00", 8) +
                                                   std::string{char(relayPort >> 8), char(relayPort & 0xff)}));
    sockaddr_storage sender{};
    socklen_t senderLength = 0;
    EXPECT_EQ(ReceiveOn(relay, sender, senderLength), std::string("\0\0\0\x01\x7f\0\0\x02\x10\xe1", 10) + "one");
    send(*PlaceholderOf(*placeholders, "echo.test", 53), "two");
    EXPECT_EQ(ReceiveOn(relay, sender, senderLength), std::string("\0\0\0\x03\x09", 5) + "echo.test" +
                                                          std::string("\x00\x35", 2) + "two");

    const auto reply = [&](int from, const std::string& datagram) {
        ASSERT_EQ(sendto(from, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&sender), senderLength),
                  static_cast<ssize_t>(datagram.size()));
    };
    reply(stray, std::string("\0\0\0\x01\x7f\0\0\x02\x10\xe1", 10) + "stray");
    reply(relay, std::string("\0\0\x01\x01\x7f\0\0\x02\x10\xe1", 10) + "fragment");
    reply(relay, std::string("\0\0\0\x01\x7f\0\0\x02\x10\xe1", 10) + "back");
    reply(relay, std::string("\0\0\0\x01\x7f\0\0\x09\x00\x35", 10) + "named");
    send(*TestSockets::Address("127.0.0.3", directPort), "direct");
    EXPECT_EQ(ReceiveOn(direct, sender, senderLength), "direct");
    reply(direct, "direct back");
    ASSERT_TRUE(receiver.WaitForCount(3));
    receiver.Locked([&] {
        EXPECT_EQ(receiver.payloads, (std::vector<std::string>{"back", "named", "direct back"}));
        EXPECT_EQ(receiver.sources, (std::vector<std::string>{"127.0.0.2:4321", "198.18.0.1:53",
                                                              "127.0.0.3:" + std::to_string(directPort)}));
    });

    TestSockets::Close(control);
    EXPECT_TRUE(receiver.WaitFor([&] { return receiver.ended == std::vector<int>{handle}; }));
    send(*TestSockets::Address("127.0.0.2", 4321), "late");
    send(*TestSockets::Address("127.0.0.3", directPort), "direct");
    EXPECT_EQ(ReceiveOn(direct, sender, senderLength), "direct");
    EXPECT_FALSE(TestSockets::WaitReadable(relay, 0));
    handler.UnregisterReceiver(handle);

    // A second association, ended from this side.
    const int second = handler.RegisterReceiver(CTCPIPAddress(0, 0, 0, 0, 0), &receiver);
    const int secondControl = TestSockets::Accept(listening);
    EXPECT_EQ(TestSockets::Read(secondControl, GREETING_LOGIN.size()), GREETING_LOGIN);
    handler.UnregisterReceiver(second);
    bool closed = false;
    EXPECT_EQ(TestSockets::Read(secondControl, 1, 10000, &closed), "");
    EXPECT_TRUE(closed);
    CatchUp(loops);
    receiver.Locked([&] { EXPECT_EQ(receiver.ended, std::vector<int>{handle}) << "nobody is told of its own end"; });
    for (const int socket : {listening, relay, stray, direct, secondControl})
        TestSockets::Close(socket);
}

// A C++ host sets the direct host up by option, then starts it; its socket hook sees every
// socket towards the outside and may refuse it.
TEST(DirectHostTest, OptionsGoBeforeStartAndTheSocketHookDecides)
{
    CDirectHost host;
    std::string error;
    EXPECT_EQ(host.SetOption("max-clients", "1"), CDirectHost::OPTION_UNKNOWN); // the engine's
    EXPECT_EQ(host.SetOption("transport-threads", "0", &error), CDirectHost::OPTION_BAD_VALUE);
    EXPECT_NE(error.find("transport-threads"), std::string::npos);
    EXPECT_FALSE(host.IsRunning());
    struct SHook {
        std::atomic<int> seen{0};
        std::atomic<int> verdict{0};
    } hook;
    host.SetSocketHook(
        [](void* context, int) {
            auto* self = static_cast<SHook*>(context);
            ++self->seen;
            return self->verdict.load();
        },
        &hook);
    ASSERT_EQ(host.SetOption("transport-threads", "1"), CDirectHost::OPTION_OK);
    ASSERT_TRUE(host.Start()) << host.GetError();
    EXPECT_EQ(host.SetOption("transport-threads", "2"), CDirectHost::OPTION_RUNNING);
    RecordingReceiver receiver;
    const CTCPIPAddress any(0, 0, 0, 0, 0);
    const int handle = host.GetDatagramHandler().RegisterReceiver(any, &receiver);
    EXPECT_NE(handle, -1);
    host.GetDatagramHandler().UnregisterReceiver(handle);
    hook.verdict = 1;
    EXPECT_EQ(host.GetDatagramHandler().RegisterReceiver(any, &receiver), -1);
    EXPECT_EQ(hook.seen.load(), 2);

    CDirectHost elsewhere;
    ASSERT_EQ(elsewhere.SetOption("outgoing-interface", "zrt-none0"), CDirectHost::OPTION_OK);
    EXPECT_FALSE(elsewhere.Start());
    EXPECT_NE(elsewhere.GetError().find("zrt-none0"), std::string::npos);
}

TEST_F(DirectDatagramHandlerTest, UnregisterWaitsForADeliveryAndStopsAllOthers)
{
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> calls{0};
    RecordingReceiver receiver;
    receiver.onDatagram = [&] {
        if (calls++ == 0) {
            entered.set_value();
            released.wait();
        }
    };
    const int handle = m_handler.RegisterReceiver(m_any, &receiver);
    ASSERT_NE(handle, -1);
    unsigned int peerPort = 0;
    const int peer = TestSockets::BindUdp("127.0.0.1", peerPort);
    auto send = [&] { TestSockets::SendTo(peer, "127.0.0.1", m_handler.GetLocalPort(handle), "d"); };

    send();
    entered.get_future().wait();
    send();  // waits in the socket while the first is being delivered
    {
        BlockedCall stopper([&] { m_handler.UnregisterReceiver(handle); });
        EXPECT_FALSE(stopper.Returned());
        release.set_value();
    }
    send();
    CatchUp(m_loops, 2);
    EXPECT_EQ(calls, 1);
    TestSockets::Close(peer);
}

class RecordingNotification : public IResolveAddressCompletedNotification, public Guarded {
public:
    void OnResolveAddressCompleted(int /*status*/, const std::string& address,
                                   QOX::CRefCountPtr<IZRTConnectionAddress> result) override
    {
        Change([&] { m_answers.emplace_back(address, result ? result->ToString() : std::string("-")); });
    }

    bool WaitForCount(size_t count) { return WaitFor([&] { return m_answers.size() >= count; }, 20000); }
    std::multimap<std::string, std::string> Answers() const
    {
        return Locked([&] { return std::multimap<std::string, std::string>(m_answers.begin(), m_answers.end()); });
    }

private:
    std::vector<std::pair<std::string, std::string>> m_answers;
};

// A name service that answers when the test says.
class ScriptedNames : public INameService, public Guarded {
public:
    uint64_t Start(const std::string& host, Answer answer) override
    {
        return Locked([&] {
            m_started.push_back(host);
            m_answers[m_next] = std::move(answer);
            return m_next++;
        });
    }
    void Abandon(uint64_t id) override
    {
        Locked([&] {
            m_answers.erase(id);
            m_abandoned.push_back(id);
        });
    }
    // Answers the oldest lookup of host with address (null: not found); false if none waits.
    bool Reply(const std::string& host, const char* address)
    {
        INameService::Answer answer;
        Locked([&] {
            for (size_t i = 0; i < m_started.size(); ++i) {
                auto found = m_answers.find(i + 1);
                if (m_started[i] == host && found != m_answers.end()) {
                    answer = std::move(found->second);
                    m_answers.erase(found);
                    return;
                }
            }
        });
        if (!answer)
            return false;
        std::vector<sockaddr_storage> found;
        if (address) {
            sockaddr_storage storage{};
            int length = sizeof(storage);
            CTCPIPAddress::FromText(address, 0)->GetSockAddr(reinterpret_cast<sockaddr*>(&storage), &length);
            found.push_back(storage);
        }
        answer(found, -1);
        return true;
    }
    std::vector<std::string> Started() const { return Locked([&] { return m_started; }); }
    size_t Abandoned() const { return Locked([&] { return m_abandoned.size(); }); }

private:
    std::vector<std::string> m_started;
    std::map<uint64_t, INameService::Answer> m_answers;
    std::vector<uint64_t> m_abandoned;
    uint64_t m_next = 1;
};

TEST(DirectResolverTest, NumericHostsInEveryFormAreAnsweredAtOnceAndBadTextsFail)
{
    ScriptedNames names;
    CDirectResolver resolver(names);
    RecordingNotification first;
    RecordingNotification second;
    resolver.AddNotification(&first);
    resolver.AddNotification(&second);
    resolver.AddNotification(&first); // a second registration of the same one changes nothing

    const std::multimap<std::string, std::string> expected = {
        {"127.0.0.1:80", "127.0.0.1:80"},
        {"127.0.0.1:80", "127.0.0.1:80"}, // asked twice, answered twice
        {"127.1:8080", "127.0.0.1:8080"},
        {"2130706433:1", "127.0.0.1:1"},
        {"0x7f000001:2", "127.0.0.1:2"},
        {"[::1]:443", "[::1]:443"},
        {"::1:443", "[::1]:443"},
        {"[::ffff:127.0.0.1]:5", "[::ffff:127.0.0.1]:5"},
        {"localhost", "-"},
        {"localhost:", "-"},
        {"localhost:http", "-"},
        {"127.0.0.1:65536", "-"},
        {":80", "-"},
        {"[::1:80", "-"},
        {"[]:80", "-"},
    };
    for (const auto& request : expected)
        EXPECT_EQ(resolver.ResolveAddressAsync(request.first), 0);
    // Inside the calls: nothing to wait for.
    EXPECT_EQ(first.Answers(), expected);
    EXPECT_EQ(second.Answers(), expected);
    EXPECT_TRUE(names.Started().empty());
}

TEST(DirectResolverTest, NamesAreAnsweredWhenTheServiceIsAndCancelledOnesNever)
{
    ScriptedNames names;
    CDirectResolver resolver(names);
    RecordingNotification notification;
    resolver.AddNotification(&notification);
    resolver.ResolveAddressAsync("server:80");
    resolver.ResolveAddressAsync("server:80"); // the same text shares one lookup
    resolver.ResolveAddressAsync("gone:80");
    resolver.ResolveAddressAsync("missing:1");
    EXPECT_EQ(names.Started(), (std::vector<std::string>{"server", "gone", "missing"}));
    EXPECT_EQ(resolver.CancelRequest("gone:80"), 0);
    EXPECT_EQ(names.Abandoned(), 1u);
    EXPECT_EQ(resolver.CancelRequest("gone:80"), -1);

    EXPECT_TRUE(names.Reply("server", "10.0.0.1"));
    EXPECT_TRUE(names.Reply("missing", nullptr));
    EXPECT_FALSE(names.Reply("gone", "10.0.0.2"));
    EXPECT_EQ(notification.Answers(), (std::multimap<std::string, std::string>{
                                          {"server:80", "10.0.0.1:80"}, {"server:80", "10.0.0.1:80"}, {"missing:1", "-"}}));
}

// The engine's address manager holds its lock while it calls RemoveNotification, and its
// OnResolveAddressCompleted takes the same lock: removing must not wait for that delivery.
TEST(DirectResolverTest, RemoveNotificationDoesNotWaitForADeliveryInProgress)
{
    class LockingNotification : public IResolveAddressCompletedNotification, public Guarded {
    public:
        void OnResolveAddressCompleted(int, const std::string&, QOX::CRefCountPtr<IZRTConnectionAddress>) override
        {
            Change([&] { ++entered; });
            std::lock_guard<std::mutex> manager(managerLock);
            Change([&] { ++finished; });
        }
        std::mutex managerLock;
        int entered = 0;
        int finished = 0;
    } notification;

    ScriptedNames names;
    CDirectResolver resolver(names);
    resolver.AddNotification(&notification);
    resolver.ResolveAddressAsync("name:1");
    {
        std::unique_lock<std::mutex> manager(notification.managerLock);
        std::thread service([&] { names.Reply("name", "10.0.0.1"); });
        ASSERT_TRUE(notification.WaitFor([&] { return notification.entered == 1; }));
        EXPECT_EQ(resolver.RemoveNotification(&notification), 0); // would hang if it waited
        manager.unlock();
        service.join();
    }
    EXPECT_EQ(notification.Locked([&] { return notification.finished; }), 1);

    // Nothing starts towards it after the removal.
    RecordingNotification witness;
    resolver.AddNotification(&witness);
    resolver.ResolveAddressAsync("127.0.0.1:2");
    EXPECT_EQ(witness.Answers().size(), 1u);
    EXPECT_EQ(notification.Locked([&] { return notification.entered; }), 1);
}

#if defined(ZRT_WITH_CARES)
// A DNS server on 127.0.0.53 that answers A queries for names starting with "fast" with
// 10.0.0.N (N = the letters of its labels) and never answers anything else.
// socks5h: a name is answered at once with a placeholder the engine keeps a minute ("localhost"
// stays local); a connect to a forgotten one fails without bothering the upstream, and a
// forgotten placeholder goes to another name only once nothing the engine keeps can still use it.
TEST(UpstreamTest, PlaceholdersStandForNamesUntilForgottenAndNeverMisleadTheEngine)
{
    auto placeholders = std::make_shared<CPlaceholderNames>(2);
    std::unique_ptr<ScriptedNames> owned(new ScriptedNames());
    ScriptedNames& local = *owned;
    CUpstreamNameService names(std::move(owned), *placeholders);
    std::vector<std::string> answers;
    const auto record = [&](const std::vector<sockaddr_storage>& found, int lifetime) {
        sockaddr_storage copy = found.empty() ? sockaddr_storage{} : found[0];
        CTCPIPAddress address;
        address.SetAddress(*reinterpret_cast<sockaddr*>(&copy), sizeof(sockaddr_in));
        answers.push_back((found.size() == 1 ? address.ToString() : "-") + " " + std::to_string(lifetime));
    };
    for (const char* name : {"a.test", "b.test", "a.test", "c.test"})
        names.Start(name, record);
    names.Start("LocalHost.", record);
    EXPECT_EQ(answers, (std::vector<std::string>{"198.18.0.1:0 60", "198.18.0.2:0 60", "198.18.0.1:0 60",
                                                 "198.18.0.3:0 60"}));
    EXPECT_EQ(local.Started(), std::vector<std::string>{"LocalHost."});

    // b.test was used least recently: forgotten.
    unsigned int port = 0;
    const int upstream = TestSockets::Listen("127.0.0.1", port);
    CEventLoopPool loops(1);
    CDirectMultiPointLayer layer(loops, CSocketPreparer(), RouteTo("socks5h://127.0.0.1:" + std::to_string(port)),
                                 placeholders);
    RecordingSink sink;
    QOX::CRefCountPtr<IZRTDataLayer> link =
        layer.BeginConnect(*TestSockets::Address("198.18.0.2", 80), *TestSockets::Address("127.0.0.1", 1));
    ASSERT_TRUE(link);
    link->AddNotification(&sink);
    EXPECT_TRUE(sink.WaitFor([&] { return sink.closeCalls == 1; }));
    EXPECT_EQ(link->GetFailure(), EHOSTUNREACH);
    link->RemoveNotification(&sink);
    EXPECT_FALSE(TestSockets::WaitReadable(upstream, 0));
    TestSockets::Close(upstream);

    CPlaceholderNames table(1);
    const auto start = CPlaceholderNames::Clock::now();
    sockaddr_storage placeholder{};
    for (uint32_t slot = 0; slot < CPlaceholderNames::SLOTS; ++slot)
        ASSERT_TRUE(table.Assign("n" + std::to_string(slot), placeholder, start));
    const auto later = start + std::chrono::seconds(CPlaceholderNames::REUSE_SECONDS);
    EXPECT_FALSE(table.Assign("next", placeholder, later - std::chrono::seconds(1)));
    ASSERT_TRUE(table.Assign("next", placeholder, later));
    EXPECT_EQ(reinterpret_cast<sockaddr_in&>(placeholder).sin_addr.s_addr, htonl(0xc6120001u)); // the first again
}

class StubDnsServer {
public:
    StubDnsServer()
    {
        m_socket = TestSockets::BindUdp("127.0.0.53", m_port);
        m_thread = std::thread([this] { Serve(); });
    }
    ~StubDnsServer()
    {
        m_stop = true;
        TestSockets::SendTo(m_socket, "127.0.0.53", m_port, "x");
        m_thread.join();
        TestSockets::Close(m_socket);
    }
    std::string Address() const { return "127.0.0.53:" + std::to_string(m_port); }
    int Queries() const { return m_queries; }

private:
    void Serve()
    {
        while (!m_stop) {
            unsigned char packet[512];
            sockaddr_storage peer{};
            socklen_t length = sizeof(peer);
            const ssize_t got = recvfrom(m_socket, packet, sizeof(packet), 0, reinterpret_cast<sockaddr*>(&peer), &length);
            if (got < 17)
                continue;
            ++m_queries;
            std::string name;
            size_t pos = 12;
            while (pos < static_cast<size_t>(got) && packet[pos] != 0) {
                name.append(reinterpret_cast<char*>(packet + pos + 1), packet[pos]);
                pos += packet[pos] + 1u;
            }
            const size_t end = pos + 5;
            const bool typeA = packet[pos + 2] == 1;
            if (name.compare(0, 4, "fast") != 0 || end > static_cast<size_t>(got))
                continue;
            std::string reply(reinterpret_cast<char*>(packet), end);
            reply[2] = static_cast<char>(0x81);
            reply[3] = static_cast<char>(0x80);
            reply[7] = typeA ? 1 : 0; // answer count
            reply[9] = reply[11] = 0;
            if (typeA) {
                const unsigned char answer[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 10, 0, 0,
                                                static_cast<unsigned char>(name.size())};
                reply.append(reinterpret_cast<const char*>(answer), sizeof(answer));
            }
            sendto(m_socket, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&peer), length);
        }
    }

    int m_socket = -1;
    unsigned int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_queries{0};
    std::thread m_thread;
};

class AresNameServiceTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_loops.IsRunning()); }

    // The first address found (or "-"), waiting at most timeoutMs.
    static std::string AddressText(const std::vector<sockaddr_storage>& found)
    {
        if (found.empty())
            return "-";
        CTCPIPAddress address;
        const socklen_t length = found[0].ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        address.SetAddress(*reinterpret_cast<const sockaddr*>(&found[0]), length);
        return address.ToString();
    }

    CEventLoopPool m_loops{1};
};

TEST_F(AresNameServiceTest, ASlowNameHoldsUpNoOtherAndEndsAtItsLimit)
{
    StubDnsServer dns;
    CAresNameService names(m_loops.Next(), dns.Address(), 1500);
    ASSERT_TRUE(names.IsReady());
    struct SResults : Guarded {
        std::map<std::string, std::string> answers;
        size_t beforeFast = 0; // answers that came before the fast one's
    } results;
    auto record = [&](const std::string& host) {
        return [&results, host](const std::vector<sockaddr_storage>& found, int) {
            results.Change([&] {
                if (host == "fast")
                    results.beforeFast = results.answers.size();
                results.answers[host] = AddressText(found);
            });
        };
    };
    for (int i = 0; i < 40; ++i)
        names.Start("slow" + std::to_string(i) + ".test", record("slow" + std::to_string(i)));
    names.Start("fast.test", record("fast"));
    ASSERT_TRUE(results.WaitFor([&] { return results.answers.count("fast") != 0; }, 5000));
    // Before any slow one: those only end at their limit, so the fast one waited for none.
    EXPECT_EQ(results.Locked([&] { return results.beforeFast; }), 0u);
    EXPECT_EQ(results.Locked([&] { return results.answers["fast"]; }), "10.0.0.8:0"); // "fast" + "test"
    // Every slow one fails within its limit.
    ASSERT_TRUE(results.WaitFor([&] { return results.answers.size() == 41; }, 10000));
    EXPECT_EQ(results.Locked([&] { return results.answers["slow7"]; }), "-");
}

TEST_F(AresNameServiceTest, AbandonedLookupsAreNeverAnsweredAndTheHostsFileIsRead)
{
    StubDnsServer dns;
    CAresNameService names(m_loops.Next(), dns.Address(), 5000);
    std::atomic<int> abandonedAnswers{0};
    // The loop waits until the lookup is abandoned: its answer cannot come before.
    std::promise<void> abandoned;
    std::shared_future<void> held = abandoned.get_future().share();
    m_loops.Next().Post([held] { held.wait(); });
    const uint64_t id = names.Start("fastgone.test", [&](const std::vector<sockaddr_storage>&, int) { ++abandonedAnswers; });
    names.Abandon(id);
    abandoned.set_value();
    struct SResult : Guarded {
        std::string text;
    } local;
    names.Start("localhost", [&](const std::vector<sockaddr_storage>& found, int) {
        local.Change([&] { local.text = AddressText(found); });
    });
    ASSERT_TRUE(local.WaitFor([&] { return !local.text.empty(); }, 5000));
    EXPECT_EQ(local.Locked([&] { return local.text; }), "127.0.0.1:0");
    // The server answered the abandoned name; the loop has taken that answer in.
    ASSERT_TRUE(ZRT::Testing::WaitUntil([&] { return dns.Queries() >= 2; }, 5000));
    CatchUp(m_loops);
    EXPECT_EQ(abandonedAnswers.load(), 0);
}
#endif

} // namespace

// A seeded simulation of the socket layer over the simulated network: each seed
// builds a random owner program (several objects; random calls of the public
// API, from the top and from inside handlers; releases, receiver changes and
// nested message processing inside handlers) and random network behaviour
// (peers that send, read, stall, half-close, close or reset; connects and
// lookups that finish in any order; a full queue; calls that fail), and checks
// the layer's promises after every event:
//
//   receiver   no event reaches a receiver after the owner let go of the
//              object or detached the receiver;
//   identity   a notification acts only on the socket whose registration
//              produced it, and raises events only on that object;
//   bytes      every byte given to SendData goes out in order on that
//              connection, before its sending is shut down, and a connection
//              that ends gracefully has sent them all, or an OnError says why;
//   data       GetData and PeekData give the bytes received, in order;
//   end        every socket of an object is closed and unregistered when the
//              object ends;
//   liveness   a notification of a registered socket is acted on; a
//              connection whose peer has closed is closed;
//   window     the notification window goes when nothing needs it;
//   winsock    Winsock ends with the last object, never under a living one;
//   state      between events every object is in a row of its state table
//              (SocketObject.h: state, close step, send under way);
//   receive size  a receive reserves a bounded, usable size.
//
// A failing seed is shrunk (steps are removed while the same promise still
// fails) and printed with its trace. TT_SIM_SEEDS and TT_SIM_FIRST_SEED choose
// the seeds; tools/hunt runs many.
#include "SimulatedNetwork.h"
#include "SocketObject.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>

namespace
{
using sim::Network;

// ---- deterministic random numbers -----------------------------------------

struct Rng
{
    std::uint64_t state;
    explicit Rng(std::uint64_t seed) : state(seed * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull) {}
    std::uint64_t Next()
    {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    std::size_t Below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(Next() % n); }
    bool Chance(int percent) { return static_cast<int>(Below(100)) < percent; }
};

constexpr int kSlots = 4;

enum class StepKind
{
    Create,
    Release,
    ConnectAddress,
    ConnectName,
    Listen,
    Send,
    Close,
    Get,
    Peek,
    HandOut,
    AcceptAny,
    Detach,
    Attach,
    RemoteHost,
    RemotePort,
    ReceiveSize,
    OwnerClosesHandedOut,
    SendDatagram,
    // the network
    ConnectDone,
    Incoming,
    PeerSends,
    PeerHalfCloses,
    PeerCloses,
    PeerResets,
    PeerStalls,
    PeerReads,
    Datagram,
    LookupDone,
    Flood,
    PumpSome,
    PumpAll,
    FailSomething,
    Count
};

// How often each kind of step is drawn.
constexpr int kWeights[] = {
    6, 3, 6, 4, 4, 6, 5, 3, 1, 2, 2, 1, 1, 1, 1, 2, 1, 2, // owner
    6, 4, 6, 3, 3, 1, 3, 6, 2, 4, 1, 8, 5, 5,             // network
};
static_assert(sizeof kWeights / sizeof kWeights[0] == static_cast<int>(StepKind::Count));

struct Step
{
    StepKind kind;
    std::uint64_t seed;
};

struct Fault
{
    std::string promise;
    std::string detail;
};

class Simulation;

// The receiver that the simulation attaches; every event goes to the
// simulation, which checks it and plays the owner's handler.
struct Receiver : CSocketEvents
{
    Simulation* sim = nullptr;
    int object = -1; // the object it was made for
    bool attached = false;
    bool deleted = false; // the owner has deleted it after detaching it

    void OnClose(CSocket& s) override;
    void OnConnect(CSocket& s) override;
    void OnConnectionRequest(CSocket& s, SOCKET requestID) override;
    void OnDataArrival(CSocket& s, std::int32_t bytesTotal) override;
    void OnError(CSocket& s, std::int16_t number, std::string& description, std::int32_t scode,
                 const std::string& source, const std::string& helpFile, std::int32_t helpContext,
                 bool& cancelDisplay) override;
    void OnSendComplete(CSocket& s) override;
    void OnSendProgress(CSocket& s, std::int32_t bytesSent, std::int32_t bytesRemaining) override;
};

struct Object
{
    bool used = false;
    std::shared_ptr<CSocket> owner;
    std::weak_ptr<CSocket> weak;
    const CSocket* raw = nullptr;
    bool released = false;
    bool ended = false;
    bool weakReceiver = false;
    Receiver* receiver = nullptr;             // attached by pointer
    std::shared_ptr<Receiver> sharedReceiver; // attached weakly
    // Bytes given to SendData that have not gone out, for the connection pendingGen.
    std::string pending;
    long pendingGen = 0;
    bool errorSeen = false; // an OnError since the last SendData
    // The datagram given to SendData and where it must go.
    bool datagramWaits = false;
    std::string datagram;
    std::string datagramTo;
    // What was received on the object's connections, and how much was taken.
    std::string stream;
    std::size_t taken = 0;
    bool lastAcceptRaised = false;
};

struct Owner
{
    int object = -1;
    enum Kind
    {
        Main,
        HandedOut,
        Request,
        OwnersOwn, // handed out by an object that has ended: the owner's alone
    } kind = Main;
};

struct Frame
{
    enum Kind
    {
        OwnerCall,
        Dispatch,
        LookupResult,
        Timer,
        Loose
    } kind = OwnerCall;
    int object = -1;
    long gen = 0;
    std::int32_t event = 0;
    std::set<long> created;
    std::set<long> touched;
    std::set<int> called;  // objects whose members a handler called
    std::set<int> errorTo; // objects that got OnError in it
    std::set<int> handlerThrew;
    std::set<long> owed; // for Timer: connections whose own FD_WRITE was refused
    bool eligibleForLiveness = false;
    std::int32_t portBefore = 0; // for LookupResult: the object's RemotePort before
    int recvFailuresBefore = 0;  // for Dispatch: the receives of its socket that had failed
};

const char* EventName(std::int32_t event)
{
    switch (event)
    {
    case FD_READ:
        return "FD_READ";
    case FD_WRITE:
        return "FD_WRITE";
    case FD_ACCEPT:
        return "FD_ACCEPT";
    case FD_CONNECT:
        return "FD_CONNECT";
    case FD_CLOSE:
        return "FD_CLOSE";
    default:
        return "event";
    }
}

class Simulation
{
public:
    Simulation(std::uint64_t seed, const std::vector<Step>& steps, int run) : m_Seed(seed), m_Steps(steps)
    {
        m_Net.firstHandle = 0x10000 + static_cast<SOCKET>(run % 16384) * 0x100;
        m_Net.Install();
        Observe();
    }

    std::optional<Fault> Run()
    {
        for (std::size_t i = 0; i < m_Steps.size() && !m_Fault; ++i)
        {
            m_Rng = Rng(m_Steps[i].seed);
            m_Handlers = 0;
            DoStep(m_Steps[i]);
            AfterEvent();
        }
        if (!m_Fault)
            Finish();
        Teardown();
        return m_Fault;
    }

    const std::vector<std::string>& Trace() const { return m_Trace; }

    // ---- events from the receivers
    void Event(Receiver& receiver, CSocket& socket, const std::string& what);
    void Handle(Receiver& receiver, CSocket& socket, const std::string& what, SOCKET request = INVALID_SOCKET);
    void EventError(int object, const std::string& source, std::int16_t number);
    void EventClose(int object, CSocket& socket);
    void EventData(int object, std::int32_t bytesTotal);
    int ObjectOf(const CSocket& socket) const
    {
        for (int i = 0; i < kSlots; ++i)
            if (m_Objects[i].used && m_Objects[i].raw == &socket)
                return i;
        return -1;
    }
    bool Faulted() const { return m_Fault.has_value(); }

private:
    friend struct Receiver;

    void Record(const std::string& promise, const std::string& detail)
    {
        if (!m_Fault)
            m_Fault = Fault{promise, detail};
        m_Trace.push_back("  !! " + promise + ": " + detail);
    }
    void Note(const std::string& line) { m_Trace.push_back(std::string(2 * m_Frames.size(), ' ') + line); }

    // ---- the frames: who is in charge of what the layer does now
    Frame& Push(Frame frame)
    {
        m_Frames.push_back(std::move(frame));
        m_Net.currentRequester = m_Frames.back().object;
        return m_Frames.back();
    }
    void Pop()
    {
        m_Frames.pop_back();
        m_Net.currentRequester = m_Frames.empty() ? -1 : m_Frames.back().object;
    }
    Frame* Top() { return m_Frames.empty() ? nullptr : &m_Frames.back(); }
    // The innermost frame that is a delivery (not an owner's call).
    Frame* Delivery()
    {
        for (auto frame = m_Frames.rbegin(); frame != m_Frames.rend(); ++frame)
            if (frame->kind != Frame::OwnerCall)
                return &*frame;
        return nullptr;
    }

    std::string Describe(long gen) const
    {
        std::string text = "socket #" + std::to_string(gen);
        const auto owner = m_Owners.find(gen);
        if (owner != m_Owners.end())
        {
            text += owner->second.kind == Owner::Main        ? " (of object "
                    : owner->second.kind == Owner::HandedOut ? " (handed out by object "
                    : owner->second.kind == Owner::OwnersOwn ? " (the owner's, handed out by ended object "
                                                             : " (request of object ";
            text += std::to_string(owner->second.object) + ")";
        }
        return text;
    }

    // Who holds a socket generation; one made in a call under way belongs to
    // the object of that call until the call ends.
    std::optional<Owner> OwnerOf(long gen) const
    {
        const auto owner = m_Owners.find(gen);
        if (owner != m_Owners.end())
            return owner->second;
        for (const Frame& frame : m_Frames)
            if (frame.created.count(gen) != 0 && frame.object >= 0)
                return Owner{frame.object, Owner::Main};
        return std::nullopt;
    }

    bool Expired(int object) const { return m_Objects[object].used && m_Objects[object].weak.expired(); }

    // The socket generation an object holds as its own.
    long MainGen(int object)
    {
        const Object& o = m_Objects[object];
        if (!o.used || o.weak.expired())
            return 0;
        const SOCKET handle = o.raw->SocketHandle();
        if (handle == INVALID_SOCKET)
            return 0;
        const long gen = m_Net.GenOf(handle);
        const auto owner = m_Owners.find(gen);
        if (owner != m_Owners.end() && owner->second.object == object && owner->second.kind == Owner::Main)
            return gen;
        return 0;
    }

    void Sync()
    {
        for (int i = 0; i < kSlots; ++i)
        {
            Object& o = m_Objects[i];
            if (!o.used || o.weak.expired())
                continue;
            const SOCKET handle = o.raw->SocketHandle();
            if (handle == INVALID_SOCKET)
                continue;
            const long gen = m_Net.GenOf(handle);
            if (gen == 0)
                continue;
            auto& owner = m_Owners[gen];
            if (owner.object == i && owner.kind == Owner::HandedOut)
                continue; // its own handed-out socket is not its connection
            if (owner.object != -1 && owner.object != i && owner.kind != Owner::Request &&
                owner.kind != Owner::OwnersOwn && !Expired(owner.object))
                continue; // the identity check reports this
            owner = Owner{i, Owner::Main};
        }
    }

    void Observe();
    void Touched(const char* call, SOCKET handle, long gen);
    void DispatchBegins(const sim::Queued& message);
    void DispatchEnds(const sim::Queued& message);

    // ---- the owner's calls
    template <class F>
    bool Invoke(int object, const std::string& what, F&& call)
    {
        Note("object " + std::to_string(object) + ": " + what);
        if (Frame* delivery = Delivery())
            delivery->called.insert(object);
        Frame frame;
        frame.kind = Frame::OwnerCall;
        frame.object = object;
        Push(frame);
        bool raised = false;
        try
        {
            call();
        }
        catch (const SocketError& error)
        {
            raised = true;
            Note("  raised " + std::to_string(error.Number()) + " " + error.Source());
        }
        Pop();
        Sync();
        return raised;
    }

    int PickObject(bool live)
    {
        std::vector<int> choice;
        for (int i = 0; i < kSlots; ++i)
            if (m_Objects[i].used && !m_Objects[i].released && (!live || !m_Objects[i].weak.expired()))
                choice.push_back(i);
        if (choice.empty())
            return -1;
        return choice[m_Rng.Below(choice.size())];
    }

    std::vector<SOCKET> Sockets(const std::function<bool(const sim::Socket&)>& which)
    {
        std::vector<SOCKET> found;
        for (const auto& [handle, socket] : m_Net.Live())
            if (which(socket))
                found.push_back(handle);
        return found;
    }
    SOCKET PickSocket(const std::function<bool(const sim::Socket&)>& which)
    {
        const auto found = Sockets(which);
        return found.empty() ? INVALID_SOCKET : found[m_Rng.Below(found.size())];
    }

    std::string Bytes(std::size_t count)
    {
        std::string bytes(count, '\0');
        const char tag = static_cast<char>('a' + m_Rng.Below(26));
        for (std::size_t i = 0; i < count; ++i)
            bytes[i] = static_cast<char>(tag + (i * 7 + i / 251) % 64);
        return bytes;
    }
    std::size_t SendSize()
    {
        switch (m_Rng.Below(6))
        {
        case 0:
            return 1 + m_Rng.Below(8);
        case 1:
        case 2:
            return 10 + m_Rng.Below(2000);
        case 3:
            return 20000 + m_Rng.Below(100000);
        case 4:
            return 200000 + m_Rng.Below(200000);
        default:
            return 100 + m_Rng.Below(100);
        }
    }

    void Create(int slot);
    void Release(int object);
    void Detach(int object, bool deleteIt);
    void Attach(int object);
    void SendData(int object, const std::string& bytes);
    void SendDatagram(int object);
    void GetData(int object, bool peek);
    void CloseSocket(int object);
    void Connect(int object, bool byName);
    void Listen(int object);
    void Accept(int object, SOCKET request);
    void CheckAcceptedEnds(int object, SOCKET request);
    void HandOut(int object);
    void Pump(std::size_t count);

    void DoStep(const Step& step);
    void HandlerAction(int object, const std::string& what, SOCKET request);
    void AfterEvent();
    void CheckObjects();
    void CheckStateTable();
    bool Settle(); // false when it does not come to rest
    void Finish();
    void Teardown();

    std::uint64_t m_Seed;
    std::vector<Step> m_Steps;
    Network m_Net;
    Rng m_Rng{0};
    std::optional<Fault> m_Fault;
    std::vector<std::string> m_Trace;
    Object m_Objects[kSlots];
    std::vector<std::unique_ptr<Receiver>> m_Receivers; // kept, also once deleted by the owner
    std::map<long, Owner> m_Owners;
    std::vector<Frame> m_Frames;
    std::set<long> m_Owed;
    std::vector<SOCKET> m_Requests;
    std::vector<int> m_OwnerClosed; // objects whose handed-out socket the owner closed
    int m_Handlers = 0;             // handler actions in this step
    int m_Depth = 0;                // nested message processing
    long m_Events = 0;
};

// ---- the receiver ----------------------------------------------------------

void Receiver::OnClose(CSocket& s)
{
    if (sim == nullptr)
        return;
    sim->Event(*this, s, "OnClose");
}
void Receiver::OnConnect(CSocket& s)
{
    if (sim == nullptr)
        return;
    sim->Event(*this, s, "OnConnect");
}
void Receiver::OnConnectionRequest(CSocket& s, SOCKET requestID)
{
    if (sim == nullptr)
        return;
    sim->Handle(*this, s, "OnConnectionRequest", requestID);
}
void Receiver::OnDataArrival(CSocket& s, std::int32_t bytesTotal)
{
    if (sim == nullptr)
        return;
    const int object = sim->ObjectOf(s);
    if (object >= 0 && !sim->Faulted())
        sim->EventData(object, bytesTotal);
    sim->Event(*this, s, "OnDataArrival " + std::to_string(bytesTotal));
}
void Receiver::OnError(CSocket& s, std::int16_t number, std::string&, std::int32_t, const std::string& source,
                       const std::string&, std::int32_t, bool&)
{
    if (sim == nullptr)
        return;
    const int object = sim->ObjectOf(s);
    if (object >= 0)
        sim->EventError(object, source, number);
    sim->Event(*this, s, "OnError " + std::to_string(number) + (source.empty() ? "" : " " + source));
}
void Receiver::OnSendComplete(CSocket& s)
{
    if (sim == nullptr)
        return;
    sim->Event(*this, s, "OnSendComplete");
}
void Receiver::OnSendProgress(CSocket& s, std::int32_t bytesSent, std::int32_t bytesRemaining)
{
    if (sim == nullptr)
        return;
    sim->Event(*this, s, "OnSendProgress " + std::to_string(bytesSent) + " " + std::to_string(bytesRemaining));
}

void Simulation::Event(Receiver& receiver, CSocket& socket, const std::string& what)
{
    Handle(receiver, socket, what);
}

void Simulation::EventError(int object, const std::string& source, std::int16_t number)
{
    (void)number;
    m_Objects[object].errorSeen = true;
    if (Frame* delivery = Delivery())
        delivery->errorTo.insert(object);
    const SocketState state = m_Objects[object].raw->State();
    Frame* delivery = Delivery();
    if (delivery != nullptr && delivery->called.count(object) == 0 && state != StateError &&
        !(state == StateHostResolved && source == "CSocket.PostGetHostEvent"))
        Record("state", "OnError of object " + std::to_string(object) + " in state " + std::to_string(state));
}

void Simulation::EventData(int object, std::int32_t bytesTotal)
{
    const Object& o = m_Objects[object];
    if (o.raw->Protocol() != ProtocolTcp)
        return;
    const std::size_t waiting = o.stream.size() - o.taken;
    if (static_cast<std::size_t>(bytesTotal) != waiting)
        Record("data", "OnDataArrival of object " + std::to_string(object) + " says " + std::to_string(bytesTotal) +
                           " bytes, " + std::to_string(waiting) + " were received and not taken");
}

void Simulation::Handle(Receiver& receiver, CSocket& socket, const std::string& what, SOCKET request)
{
    ++m_Events;
    const int object = ObjectOf(socket);
    Note("-> " + what + " to object " + std::to_string(object));
    if (m_Fault)
        return;
    if (object < 0)
    {
        Record("identity", what + " raised on an object the owner does not know");
        return;
    }
    Object& o = m_Objects[object];
    if (o.released)
    {
        Record("receiver", what + " reached object " + std::to_string(object) + "'s receiver after the owner let go");
        return;
    }
    if (receiver.deleted)
    {
        Record("receiver", what + " reached a receiver that its owner detached and deleted");
        return;
    }
    if (!receiver.attached || receiver.object != object)
    {
        Record("receiver", what + " reached a receiver that is not attached to object " + std::to_string(object));
        return;
    }
    // Identity: the event belongs to the object in charge.
    Frame* top = Top();
    if (top == nullptr)
    {
        Record("identity", what + " raised outside any call or notification");
        return;
    }
    if (top->kind == Frame::OwnerCall || top->kind == Frame::LookupResult)
    {
        if (top->object != object)
            Record("identity", what + " raised on object " + std::to_string(object) + " during a " +
                                   (top->kind == Frame::OwnerCall ? "call" : "lookup result") + " of object " +
                                   std::to_string(top->object));
    }
    else if (top->kind == Frame::Dispatch)
    {
        const auto owner = OwnerOf(top->gen);
        if (!owner || owner->object != object)
            Record("identity", what + " raised on object " + std::to_string(object) + " by " + EventName(top->event) +
                                   " of " + Describe(top->gen));
    }
    else if (top->kind == Frame::Timer)
    {
        const long gen = MainGen(object);
        const sim::Socket* socket = gen != 0 ? m_Net.Find(m_Objects[object].raw->SocketHandle()) : nullptr;
        if (gen == 0 || (top->owed.count(gen) == 0 && (socket == nullptr || !socket->selectedLate)))
            Record("identity", what + " raised on object " + std::to_string(object) +
                                   " by a retried FD_WRITE that was not owed to its connection");
    }
    if (m_Fault)
        return;

    // States inside the handler, while no handler has called into the object
    // during this delivery.
    const SocketState state = socket.State();
    if (top->kind != Frame::OwnerCall && top->called.count(object) == 0)
    {
        auto expect = [&](bool holds, const std::string& rule)
        {
            if (!holds)
                Record("state", what + " of object " + std::to_string(object) + " in state " + std::to_string(state) +
                                    (socket.SocketHandle() == INVALID_SOCKET ? " without a socket" : "") +
                                    ": expected " + rule);
        };
        if (what == "OnConnect")
            expect(state == StateConnected, "StateConnected");
        else if (what == "OnClose")
            expect(state == StateClosed && socket.SocketHandle() == INVALID_SOCKET, "StateClosed, no socket");
    }
    // The connection that closed is gone; a socket the object holds now is
    // a new one, whose close this is not.
    if (what == "OnClose" && socket.SocketHandle() != INVALID_SOCKET)
        Record("state", "OnClose of object " + std::to_string(object) + " while it holds a socket");
    if (what == "OnClose")
        EventClose(object, socket);
    if (m_Fault)
        return;

    // The owner's handler.
    HandlerAction(object, what, request);
}

void Simulation::EventClose(int object, CSocket&)
{
    Object& o = m_Objects[object];
    Frame* delivery = Delivery();
    if (delivery == nullptr || delivery->kind != Frame::Dispatch)
        return;
    if (!o.pending.empty() && o.pendingGen == delivery->gen && !o.errorSeen)
        Record("bytes", "OnClose of object " + std::to_string(object) + " while " + std::to_string(o.pending.size()) +
                            " bytes given to SendData never went out, and no OnError");
}

// ---- what the fake reports -----------------------------------------------

void Simulation::Observe()
{
    auto& o = m_Net.observer;
    o.fault = [this](const std::string& detail)
    {
        Record("receive size", detail);
    };
    o.window = [this](const std::string& detail)
    {
        Record("window", detail);
    };
    o.created = [this](long gen)
    {
        if (Frame* top = Top())
            top->created.insert(gen);
    };
    o.touched = [this](const char* call, SOCKET handle, long gen)
    {
        Touched(call, handle, gen);
    };
    o.sent = [this](long gen, const char* data, int length)
    {
        const auto owner = OwnerOf(gen);
        if (!owner || owner->kind != Owner::Main)
        {
            Record("bytes",
                   std::to_string(length) + " bytes sent on " + Describe(gen) + ", which is no object's connection");
            return;
        }
        Object& obj = m_Objects[owner->object];
        const std::string bytes(data, static_cast<std::size_t>(length));
        if (obj.pendingGen != gen || !obj.pending.starts_with(bytes))
        {
            Record("bytes", std::to_string(length) + " bytes sent on " + Describe(gen) +
                                " that are not the next ones of its last SendData (" +
                                std::to_string(obj.pending.size()) + " waiting)");
            return;
        }
        obj.pending.erase(0, bytes.size());
    };
    o.sentTo = [this](long gen, const std::string& destination, const char* data, int length)
    {
        const auto owner = OwnerOf(gen);
        if (!owner || owner->kind != Owner::Main)
        {
            Record("bytes", "a datagram sent on " + Describe(gen) + ", which is no object's socket");
            return;
        }
        Object& obj = m_Objects[owner->object];
        const std::string bytes(data, static_cast<std::size_t>(length));
        if (!obj.datagramWaits || obj.datagram != bytes)
        {
            Record("bytes", "a datagram of " + std::to_string(length) + " bytes sent by object " +
                                std::to_string(owner->object) + " that no waiting SendData gave");
            return;
        }
        if (destination != obj.datagramTo)
        {
            Record("bytes", "object " + std::to_string(owner->object) + "'s datagram went to " + destination +
                                ", it was sent to " + obj.datagramTo);
            return;
        }
        obj.datagramWaits = false;
    };
    o.received = [this](long gen, const char* data, int length)
    {
        const auto owner = OwnerOf(gen);
        if (owner && owner->kind == Owner::Main)
            m_Objects[owner->object].stream.append(data, static_cast<std::size_t>(length));
    };
    o.shutDown = [this](long gen)
    {
        const auto owner = OwnerOf(gen);
        if (!owner || owner->kind != Owner::Main)
            return;
        const Object& obj = m_Objects[owner->object];
        if (obj.pendingGen == gen && !obj.pending.empty())
            Record("bytes", "sending of " + Describe(gen) + " shut down while " + std::to_string(obj.pending.size()) +
                                " bytes given to SendData were still unsent");
    };
    o.dispatch = [this](const sim::Queued& message, bool begin)
    {
        if (begin)
            DispatchBegins(message);
        else
            DispatchEnds(message);
    };
    o.timer = [this](bool begin)
    {
        if (begin)
        {
            Frame frame;
            frame.kind = Frame::Timer;
            frame.owed = std::exchange(m_Owed, {});
            Note("timer: the layer's retry");
            Push(frame);
        }
        else
        {
            Pop();
            Sync();
            CheckObjects();
        }
    };
    o.writeRefused = [this](SOCKET, long gen)
    {
        m_Owed.insert(gen);
    };
    o.winsockEnded = [this]()
    {
        for (int i = 0; i < kSlots; ++i)
            if (m_Objects[i].used && !m_Objects[i].weak.expired())
                Record("winsock", "Winsock ended while object " + std::to_string(i) + " lives");
    };
}

void Simulation::Touched(const char* call, SOCKET handle, long gen)
{
    if (gen == 0)
        return; // not a socket (any more): nothing happens to anybody's socket
    Frame* top = Top();
    if (top == nullptr)
        return;
    // The peer's close drains what it sent before: nothing of it is left
    // when that close ends in closing the socket, unless a receive of the
    // drain failed.
    const sim::Socket* socket = m_Net.Find(handle);
    if (std::string(call) == "closesocket" && top->kind == Frame::Dispatch && top->event == FD_CLOSE &&
        top->gen == gen && socket != nullptr && !socket->udp && socket->fin && !socket->reset &&
        !socket->inbound.empty() && socket->recvFailures == top->recvFailuresBefore)
        Record("data", "the peer's close of " + Describe(gen) + " closed it with " +
                           std::to_string(socket->inbound.size()) + " of its bytes unread");
    top->touched.insert(gen);
    for (Frame& frame : m_Frames)
        frame.touched.insert(gen);
    const auto owner = m_Owners.find(gen);
    if (std::string(call) == "closesocket" && owner != m_Owners.end() && owner->second.kind == Owner::Main)
    {
        Object& o = m_Objects[owner->second.object];
        o.taken = o.stream.size(); // its receive buffer goes with it
    }
    for (const Frame& frame : m_Frames)
        if (frame.created.count(gen) != 0)
            return;
    if (owner == m_Owners.end())
        return;
    const int object = owner->second.object;
    if (Expired(object))
        return; // the object is ending: it closes its own sockets
    std::string fault;
    switch (top->kind)
    {
    case Frame::OwnerCall:
        // A request, and a socket that is the owner's alone, are the owner's
        // to hand to any object (Accept).
        if (object != top->object && owner->second.kind != Owner::Request && owner->second.kind != Owner::OwnersOwn)
            fault = std::string(call) + " on " + Describe(gen) + " in a call of object " + std::to_string(top->object);
        break;
    case Frame::Dispatch:
        if (gen != top->gen && !(owner->second.kind == Owner::Request && object == top->object))
            fault = std::string(call) + " on " + Describe(gen) + " while handling " + EventName(top->event) + " of " +
                    Describe(top->gen);
        break;
    case Frame::LookupResult:
        if (object != top->object || owner->second.kind != Owner::Main)
            fault = std::string(call) + " on " + Describe(gen) + " by a lookup result of object " +
                    std::to_string(top->object);
        break;
    case Frame::Timer:
    {
        // The retry selects the registrations that waited for a fence, and
        // delivers the FD_WRITEs owed.
        const sim::Socket* socket = m_Net.Find(handle);
        if (top->owed.count(gen) == 0 && std::string(call) != "WSAAsyncSelect" &&
            (socket == nullptr || !socket->selectedLate))
            fault = std::string(call) + " on " + Describe(gen) + " by a retry that was not owed to it";
        break;
    }
    case Frame::Loose:
        break;
    }
    if (!fault.empty())
        Record("identity", fault);
}

void Simulation::DispatchBegins(const sim::Queued& message)
{
    Frame frame;
    if (message.origin == sim::Queued::Resolve)
    {
        frame.kind = Frame::LookupResult;
        frame.object = message.requester;
        if (frame.object >= 0 && !Expired(frame.object))
            frame.portBefore = m_Objects[frame.object].raw->RemotePort();
        Note("dispatch: lookup result for object " + std::to_string(message.requester));
    }
    else if (message.gen != 0 || message.origin == sim::Queued::Winsock)
    {
        frame.kind = Frame::Dispatch;
        frame.gen = message.gen;
        frame.event = WSAGETSELECTEVENT(message.lParam);
        const auto owner = m_Owners.find(message.gen);
        frame.object = owner != m_Owners.end() ? owner->second.object : -1;
        const sim::Socket* socket = m_Net.Find(static_cast<SOCKET>(message.wParam));
        frame.recvFailuresBefore = socket != nullptr ? socket->recvFailures : 0;
        // Liveness: a notification of a live, selected socket that is an
        // object's connection, posted after its selection, must be acted on.
        frame.eligibleForLiveness =
            message.origin == sim::Queued::Winsock && socket != nullptr && socket->gen == message.gen &&
            socket->events != 0 && message.seq > socket->selectSeq && frame.object >= 0 &&
            owner->second.kind == Owner::Main && !Expired(frame.object) && MainGen(frame.object) == message.gen &&
            (frame.event == FD_READ || frame.event == FD_ACCEPT || frame.event == FD_CONNECT ||
             frame.event == FD_CLOSE);
        Note(std::string("dispatch: ") + (message.origin == sim::Queued::Layer ? "layer's " : "") +
             EventName(frame.event) +
             (WSAGETSELECTERROR(message.lParam) != 0 ? " error " + std::to_string(WSAGETSELECTERROR(message.lParam))
                                                     : std::string()) +
             " of " + Describe(message.gen) + (socket == nullptr || socket->gen != message.gen ? " (gone)" : ""));
    }
    else
    {
        frame.kind = Frame::Loose;
        Note("dispatch: layer's message");
    }
    Push(frame);
}

void Simulation::DispatchEnds(const sim::Queued& message)
{
    const Frame frame = m_Frames.back();
    Pop();
    if (frame.eligibleForLiveness && frame.event == FD_CLOSE && WSAGETSELECTERROR(message.lParam) == 0)
        if (sim::Socket* socket = m_Net.Find(static_cast<SOCKET>(message.wParam)); socket && socket->gen == frame.gen)
            socket->closeDelivered = true;
    if (frame.kind == Frame::LookupResult && frame.object >= 0 && frame.called.count(frame.object) == 0 &&
        !Expired(frame.object) && m_Objects[frame.object].raw->RemotePort() != frame.portBefore)
        Record("state", "a lookup result changed RemotePort of object " + std::to_string(frame.object) + " from " +
                            std::to_string(frame.portBefore) + " to " +
                            std::to_string(m_Objects[frame.object].raw->RemotePort()));
    if (frame.eligibleForLiveness && frame.touched.count(frame.gen) == 0 && !m_Fault)
        Record("liveness", std::string(EventName(frame.event)) + " of " + Describe(frame.gen) +
                               " was handled and nothing acted on the socket");
    Sync();
    CheckObjects();
}

// ---- the owner program ------------------------------------------------------

void Simulation::Create(int slot)
{
    Object& o = m_Objects[slot];
    o = Object();
    o.used = true;
    Frame frame;
    frame.kind = Frame::OwnerCall;
    frame.object = slot;
    Push(frame);
    try
    {
        o.owner = CSocket::Create();
    }
    catch (const SocketError& error)
    {
        Pop();
        o.used = false;
        Note("create failed: " + std::to_string(error.Number()));
        return;
    }
    Pop();
    o.weak = o.owner;
    o.raw = o.owner.get();
    const bool udp = m_Rng.Chance(15);
    if (udp)
        o.owner->Protocol(ProtocolUdp);
    Note("object " + std::to_string(slot) + ": created" + (udp ? " (UDP)" : ""));
    Attach(slot);
}

void Simulation::Attach(int object)
{
    Object& o = m_Objects[object];
    if (!o.used || o.released || o.weak.expired())
        return;
    if (o.receiver != nullptr)
        o.receiver->attached = false;
    o.receiver = nullptr;
    o.sharedReceiver.reset();
    auto receiver = std::make_unique<Receiver>();
    receiver->sim = this;
    receiver->object = object;
    receiver->attached = true;
    o.weakReceiver = m_Rng.Chance(30);
    if (o.weakReceiver)
    {
        // Owned by the owner; the layer holds it weakly.
        o.sharedReceiver = std::shared_ptr<Receiver>(receiver.get(), [](Receiver*) {});
        o.receiver = receiver.get();
        Invoke(object, "Events(weak receiver)",
               [&] { o.owner->Events(std::weak_ptr<CSocketEvents>(o.sharedReceiver)); });
    }
    else
    {
        o.receiver = receiver.get();
        Invoke(object, "Events(receiver)", [&] { o.owner->Events(o.receiver); });
    }
    m_Receivers.push_back(std::move(receiver));
}

void Simulation::Detach(int object, bool deleteIt)
{
    Object& o = m_Objects[object];
    if (!o.used || o.released || o.weak.expired())
        return;
    Invoke(object, deleteIt ? "Events(nullptr), receiver deleted" : "Events(nullptr)",
           [&] { o.owner->Events(static_cast<CSocketEvents*>(nullptr)); });
    if (o.receiver != nullptr)
    {
        o.receiver->attached = false;
        o.receiver->deleted = deleteIt;
    }
    o.receiver = nullptr;
    o.sharedReceiver.reset();
}

void Simulation::Release(int object)
{
    Object& o = m_Objects[object];
    if (!o.used || o.released)
        return;
    o.released = true;
    // The receiver goes with its owner.
    if (o.receiver != nullptr)
        o.receiver->deleted = true;
    o.sharedReceiver.reset();
    Invoke(object, "released by its owner", [&] { o.owner.reset(); });
    CheckObjects();
}

void Simulation::SendData(int object, const std::string& bytes)
{
    Object& o = m_Objects[object];
    if (!o.used || o.released)
        return;
    if (o.raw->Protocol() == ProtocolUdp)
    {
        SendDatagram(object);
        return;
    }
    // Bytes given while earlier ones wait go out behind them.
    const long gen = m_Net.GenOf(o.raw->SocketHandle());
    if (o.pendingGen == gen)
        o.pending += bytes;
    else
        o.pending = bytes;
    o.pendingGen = gen;
    o.errorSeen = false;
    const bool raised = Invoke(object, "SendData(" + std::to_string(bytes.size()) + " bytes)",
                               [&] { o.owner->SendData(TaggedValue(bytes)); });
    if (raised)
        o.pending.clear(); // a SendData that raised sends nothing
}

void Simulation::SendDatagram(int object)
{
    Object& o = m_Objects[object];
    if (!o.used || o.released || o.raw->Protocol() != ProtocolUdp)
        return;
    if (o.raw->RemoteHost().empty())
        return;
    const std::string bytes = Bytes(1 + m_Rng.Below(500));
    const std::string ip =
        o.raw->RemoteHostIP().empty() ? Network::AddressOf(o.raw->RemoteHost()) : o.raw->RemoteHostIP();
    o.datagramWaits = true;
    o.datagram = bytes;
    o.datagramTo = ip + ":" + std::to_string(o.raw->RemotePort());
    if (Invoke(object, "SendData(datagram of " + std::to_string(bytes.size()) + " to " + o.datagramTo + ")",
               [&] { o.owner->SendData(TaggedValue(bytes)); }))
        o.datagramWaits = false;
}

void Simulation::GetData(int object, bool peek)
{
    Object& o = m_Objects[object];
    if (!o.used || o.released || o.raw->Protocol() != ProtocolTcp)
        return;
    static const std::int32_t kTypes[] = {-1, VarType::Empty, VarType::Text, VarType::ByteArray, VarType::I4, 9};
    const std::int32_t type = kTypes[m_Rng.Below(std::size(kTypes))];
    const std::size_t waiting = o.stream.size() - o.taken;
    TaggedValue maxLen = TaggedValue::Omitted();
    std::string maxText = "omitted";
    double limit = 0;
    bool given = true;
    switch (m_Rng.Below(5))
    {
    case 0:
        given = false;
        break;
    case 1:
        limit = static_cast<double>(1 + m_Rng.Below(waiting + 3));
        break;
    case 2:
        limit = static_cast<double>(1 + m_Rng.Below(waiting + 2)) + (m_Rng.Chance(50) ? 0.5 : 0.7);
        break;
    case 3:
        limit = -1;
        break;
    default:
        limit = 0;
        break;
    }
    if (given)
    {
        maxLen = TaggedValue(limit);
        std::ostringstream text;
        text << limit;
        maxText = text.str();
    }
    TaggedValue data(std::int32_t(-777));
    const TaggedValue varType = type < 0 ? TaggedValue::Omitted() : TaggedValue(type);
    const bool raised =
        Invoke(object,
               std::string(peek ? "PeekData" : "GetData") + "(type " + (type < 0 ? "omitted" : std::to_string(type)) +
                   ", maxLen " + maxText + ") with " + std::to_string(waiting) + " waiting",
               [&]
               {
                   if (peek)
                       o.owner->PeekData(data, varType, maxLen);
                   else
                       o.owner->GetData(data, varType, maxLen);
               });
    if (waiting == 0)
    {
        if (raised || data.Type() != VarType::I4 || data.Int32() != -777)
            Record("data", "GetData on an empty buffer changed the data or raised");
        return;
    }
    std::size_t count = waiting;
    if (limit > 0 && limit <= static_cast<double>(waiting))
        count = static_cast<std::size_t>(std::nearbyint(limit));
    const std::string expected = o.stream.substr(o.taken, count);
    const std::string what = std::string(peek ? "PeekData" : "GetData") + " of object " + std::to_string(object);
    if (type == VarType::I4 && count < 4)
    {
        if (!raised)
            Record("data", what + " of a Long from " + std::to_string(count) + " bytes raised nothing");
        return; // nothing is taken
    }
    if (raised)
    {
        Record("data", what + " raised");
        return;
    }
    if (type < 0 || type == VarType::Empty || type == VarType::Text)
    {
        if (data.Type() != VarType::Text || data.Text() != expected)
            Record("data", what + " did not give the " + std::to_string(count) + " bytes as text");
    }
    else if (type == VarType::ByteArray)
    {
        if (data.Type() != VarType::ByteArray || std::string(data.Bytes().begin(), data.Bytes().end()) != expected)
            Record("data", what + " did not give the " + std::to_string(count) + " bytes as an array");
    }
    else if (type == VarType::I4)
    {
        std::int32_t value = 0;
        std::memcpy(&value, expected.data(), 4);
        if (data.Type() != VarType::I4 || data.Int32() != value)
            Record("data", what + " did not give the Long of the first four bytes");
    }
    else if (data.Type() != VarType::I4 || data.Int32() != -777)
    {
        Record("data", what + " with an unknown type changed the data");
    }
    if (!peek)
        o.taken += count;
    if (o.raw->BytesReceived() != static_cast<std::int32_t>(o.stream.size() - o.taken))
        Record("data", what + ": BytesReceived " + std::to_string(o.raw->BytesReceived()) + ", " +
                           std::to_string(o.stream.size() - o.taken) + " are waiting");
}

void Simulation::CloseSocket(int object)
{
    Object& o = m_Objects[object];
    if (!o.used || o.released)
        return;
    const SocketState before = o.raw->State();
    const SOCKET handle = o.raw->SocketHandle();
    const long events = m_Events;
    const int failures = m_Net.failuresUsed;
    Invoke(object, "CloseSocket() in state " + std::to_string(before), [&] { o.owner->CloseSocket(); });
    // A close that throws the socket away drops what waits to be sent.
    if (!o.weak.expired() && o.raw->SocketHandle() == INVALID_SOCKET)
        o.pending.clear();
    if (m_Events != events || m_Net.failuresUsed != failures || o.weak.expired())
        return;
    const SocketState after = o.raw->State();
    if (handle == INVALID_SOCKET)
    {
        if (after != before || o.raw->SocketHandle() != INVALID_SOCKET)
            Record("state", "CloseSocket without a socket changed the object");
    }
    else if (before == StateConnected)
    {
        if (after != StateClosing || o.raw->SocketHandle() != handle)
            Record("state", "CloseSocket when connected: state " + std::to_string(after) +
                                ", expected StateClosing "
                                "with its socket");
    }
    else if (before != StateClosing && (after != StateClosed || o.raw->SocketHandle() != INVALID_SOCKET))
    {
        Record("state", "CloseSocket in state " + std::to_string(before) + ": state " + std::to_string(after) +
                            ", expected StateClosed without a socket");
    }
}

void Simulation::Connect(int object, bool byName)
{
    Object& o = m_Objects[object];
    if (!o.used || o.released)
        return;
    const std::string host =
        byName ? "host" + std::to_string(m_Rng.Below(5)) : "127.0.40." + std::to_string(2 + m_Rng.Below(3));
    const std::int32_t port = static_cast<std::int32_t>(1000 + m_Rng.Below(5));
    const SocketState before = o.raw->State();
    const long events = m_Events;
    const int failures = m_Net.failuresUsed;
    const bool raised =
        Invoke(object, "Connect(\"" + host + "\", " + std::to_string(port) + ") in state " + std::to_string(before),
               [&] { o.owner->Connect(host, port); });
    if (m_Events != events || m_Net.failuresUsed != failures || o.weak.expired())
        return;
    const SocketState after = o.raw->State();
    if (o.raw->SocketHandle() == INVALID_SOCKET && !raised)
    {
        Record("liveness",
               "Connect of object " + std::to_string(object) + " made no socket, raised nothing, and nothing failed");
        return;
    }
    if (raised)
    {
        if (after != before && !(byName && after == StateResolvingHost))
            Record("state", "a Connect that raised moved object " + std::to_string(object) + " from " +
                                std::to_string(before) + " to " + std::to_string(after));
    }
    else if (after != (byName ? StateResolvingHost : o.raw->Protocol() == ProtocolTcp ? StateConnecting : before))
    {
        Record("state", "Connect of object " + std::to_string(object) + " left state " + std::to_string(after));
    }
}

void Simulation::Listen(int object)
{
    Object& o = m_Objects[object];
    if (!o.used || o.released || o.raw->Protocol() != ProtocolTcp)
        return;
    // Now and then bound first to one address (the port the system's or a
    // given one), so that what is accepted has the listener's local end.
    if (m_Rng.Chance(30))
    {
        const std::int32_t port = m_Rng.Chance(50) ? 0 : static_cast<std::int32_t>(5100 + m_Rng.Below(3));
        const std::string address = m_Rng.Chance(50) ? "127.0.40.1" : "127.0.40.9";
        Invoke(object, "Bind(" + std::to_string(port) + ", " + address + ")", [&] { o.owner->Bind(port, address); });
        if (!o.used || o.released || o.weak.expired())
            return;
    }
    const SocketState before = o.raw->State();
    const long events = m_Events;
    const int failures = m_Net.failuresUsed;
    const bool raised = Invoke(object, "Listen() in state " + std::to_string(before), [&] { o.owner->Listen(); });
    if (m_Events != events || m_Net.failuresUsed != failures || o.weak.expired())
        return;
    if (o.raw->SocketHandle() == INVALID_SOCKET && !raised)
    {
        Record("liveness",
               "Listen of object " + std::to_string(object) + " made no socket, raised nothing, and nothing failed");
        return;
    }
    const SocketState after = o.raw->State();
    if (!raised && after != StateListening)
        Record("state", "Listen succeeded in state " + std::to_string(after));
    if (raised && after != StateError && after != before)
        Record("state", "a Listen that raised left state " + std::to_string(after));
}

void Simulation::Accept(int object, SOCKET request)
{
    Object& o = m_Objects[object];
    if (!o.used || o.released)
        return;
    const SocketState before = o.raw->State();
    const SOCKET handle = o.raw->SocketHandle();
    const long requestGen = m_Net.GenOf(request);
    const auto owner = m_Owners.find(requestGen);
    const bool isRequest = requestGen != 0 && owner != m_Owners.end() && owner->second.kind == Owner::Request;
    // A socket that an object holds (its own, or one it handed out), as
    // against one that nobody holds (a leftover whose close Winsock refused).
    const bool held = requestGen != 0 && owner != m_Owners.end() && owner->second.kind != Owner::Request &&
                      owner->second.kind != Owner::OwnersOwn && !Expired(owner->second.object);
    const std::string holder = held ? Describe(requestGen) : std::string();
    const long events = m_Events;
    const int failures = m_Net.failuresUsed;
    const bool raised =
        Invoke(object,
               "Accept(" + (request == INVALID_SOCKET ? std::string("INVALID_SOCKET") : Describe(requestGen)) +
                   ") in state " + std::to_string(before),
               [&] { o.owner->Accept(request); });
    o.lastAcceptRaised = raised;
    if (isRequest && !raised && m_Net.GenOf(request) == requestGen && o.raw->SocketHandle() == request)
    {
        m_Owners[requestGen] = Owner{object, Owner::Main};
        std::erase(m_Requests, request);
        o.pending.clear();
        o.pendingGen = requestGen;
        o.datagramWaits = false;
        CheckAcceptedEnds(object, request);
    }
    if (m_Events != events || m_Net.failuresUsed != failures || o.weak.expired())
        return;
    const SocketState after = o.raw->State();
    if (request == INVALID_SOCKET)
    {
        if (after != before || o.raw->SocketHandle() != handle || raised)
            Record("state", "Accept(INVALID_SOCKET) changed object " + std::to_string(object) + ": state " +
                                std::to_string(before) + " -> " + std::to_string(after) +
                                (o.raw->SocketHandle() == INVALID_SOCKET ? ", no socket" : ""));
    }
    else if (isRequest && !raised && (after != StateConnected || o.raw->SocketHandle() != request))
    {
        Record("state", "Accept of a request left state " + std::to_string(after));
    }
    else if (held && !raised)
    {
        Record("identity", "Accept of " + holder + ", which an object holds, raised nothing");
    }
}

// An accepted connection reads as Winsock tells it: the local end
// (getsockname), the peer (getpeername, as accept wrote it), a stream.
void Simulation::CheckAcceptedEnds(int object, SOCKET request)
{
    const CSocket& s = *m_Objects[object].raw;
    const auto text = [](const sockaddr_in& end)
    {
        return std::string(inet_ntoa(end.sin_addr)) + ":" + std::to_string(ntohs(end.sin_port));
    };
    const std::string local = text(m_Net.LocalEndOf(request));
    const std::string peer = text(sim::Network::PeerEndOf(request));
    const std::string seen = s.LocalIP() + ":" + std::to_string(s.LocalPort()) + " (" + s.LocalHostName() + ") to " +
                             s.RemoteHostIP() + ":" + std::to_string(s.RemotePort()) + " (" + s.RemoteHost() + ")" +
                             (s.Protocol() == ProtocolTcp ? "" : " udp");
    const std::string told =
        local + " (" + local.substr(0, local.find(':')) + ") to " + peer + " (" + peer.substr(0, peer.find(':')) + ")";
    if (seen != told)
        Record("ends", "Accept of object " + std::to_string(object) + " reads " + seen + ", Winsock tells " + told);
}

void Simulation::HandOut(int object)
{
    Object& o = m_Objects[object];
    if (!o.used || o.released)
        return;
    SOCKET made = INVALID_SOCKET;
    const int failures = m_Net.failuresUsed;
    Invoke(object, "vbSocket()", [&] { made = o.owner->vbSocket(); });
    const long gen = m_Net.GenOf(made);
    if (made != INVALID_SOCKET && gen != 0)
    {
        m_Owners[gen] = Owner{object, Owner::HandedOut};
        Note("  handed out " + Describe(gen));
    }
    else if (m_Net.failuresUsed == failures)
    {
        Record("liveness", "vbSocket of object " + std::to_string(object) + " gave no socket and nothing failed");
    }
}

void Simulation::Pump(std::size_t count)
{
    ++m_Depth;
    for (std::size_t i = 0; i < count && !m_Fault; ++i)
        if (!m_Net.PumpOne())
            break;
    --m_Depth;
}

void Simulation::HandlerAction(int object, const std::string& what, SOCKET request)
{
    if (what == "OnConnectionRequest")
    {
        if (request != INVALID_SOCKET)
        {
            const long gen = m_Net.GenOf(request);
            if (gen != 0)
            {
                m_Owners[gen] = Owner{object, Owner::Request};
                m_Requests.push_back(request);
            }
        }
        if (request != INVALID_SOCKET && m_Rng.Chance(70))
        {
            int slot = -1;
            for (int i = 0; i < kSlots; ++i)
                if (!m_Objects[i].used || m_Objects[i].ended)
                    slot = i;
            if (slot >= 0 && m_Rng.Chance(70))
            {
                Create(slot);
                if (m_Objects[slot].used)
                    Accept(slot, request);
            }
            else
            {
                const int other = PickObject(true);
                if (other >= 0)
                    Accept(other, request);
            }
        }
        return;
    }
    if (m_Handlers >= 6)
        return;
    // A reconnect from the drain of the peer's close, now and then.
    if (what.starts_with("OnDataArrival") && Delivery() != nullptr && Delivery()->event == FD_CLOSE && m_Rng.Chance(25))
    {
        ++m_Handlers;
        CloseSocket(object);
        Connect(object, m_Rng.Chance(30));
        return;
    }
    if (!m_Rng.Chance(40))
        return;
    ++m_Handlers;
    const Object& o = m_Objects[object];
    switch (m_Rng.Below(16))
    {
    case 0:
    case 1:
    case 2:
        GetData(object, false);
        break;
    case 3:
        GetData(object, true);
        break;
    case 4:
        CloseSocket(object);
        break;
    case 5:
        CloseSocket(object);
        Connect(object, m_Rng.Chance(50));
        break;
    case 6:
        SendData(object, Bytes(SendSize()));
        break;
    case 7:
        Release(object);
        break;
    case 8:
    {
        const int other = PickObject(true);
        if (other >= 0 && other != object && m_Rng.Chance(50))
            Release(other);
        else if (other >= 0)
            CloseSocket(other);
        break;
    }
    case 9:
        Detach(object, m_Rng.Chance(60));
        break;
    case 10:
        if (m_Depth < 3)
        {
            Note("object " + std::to_string(object) + "'s handler processes messages");
            Pump(1 + m_Rng.Below(20));
        }
        break;
    case 11:
        Note("object " + std::to_string(object) + "'s handler throws");
        if (Frame* delivery = Delivery())
            delivery->handlerThrew.insert(object);
        if (m_Rng.Chance(50))
            throw std::runtime_error("handler failure");
        throw SocketError(5, "Handler", "handler failure");
    case 12:
        HandOut(object);
        break;
    case 13:
        Attach(object);
        break;
    case 14:
        if (o.raw->Protocol() == ProtocolUdp)
        {
            Invoke(object, "RemoteHost(address)", [&] { m_Objects[object].owner->RemoteHost("127.0.40.9"); });
        }
        else
        {
            Connect(object, m_Rng.Chance(50));
        }
        break;
    default:
        if (what.starts_with("OnDataArrival"))
        {
            // Reconnect from the drain.
            CloseSocket(object);
            Connect(object, false);
        }
        break;
    }
}

void Simulation::DoStep(const Step& step)
{
    const auto connected = [](const sim::Socket& s)
    {
        return !s.udp && s.phase == sim::Socket::Connected;
    };
    const auto open = [](const sim::Socket& s)
    {
        return !s.udp && s.phase == sim::Socket::Connected && !s.fin && !s.reset;
    };
    int object = PickObject(true);
    switch (step.kind)
    {
    case StepKind::Create:
    {
        int slot = -1;
        for (int i = 0; i < kSlots; ++i)
            if (!m_Objects[i].used || m_Objects[i].ended)
            {
                slot = i;
                break;
            }
        if (slot >= 0)
            Create(slot);
        break;
    }
    case StepKind::Release:
        if (object >= 0)
            Release(object);
        break;
    case StepKind::ConnectAddress:
    case StepKind::ConnectName:
        if (object >= 0)
            Connect(object, step.kind == StepKind::ConnectName);
        break;
    case StepKind::Listen:
        if (object >= 0)
            Listen(object);
        break;
    case StepKind::Send:
        if (object >= 0)
            SendData(object, Bytes(SendSize()));
        break;
    case StepKind::Close:
        if (object >= 0)
            CloseSocket(object);
        break;
    case StepKind::Get:
    case StepKind::Peek:
        if (object >= 0)
            GetData(object, step.kind == StepKind::Peek);
        break;
    case StepKind::HandOut:
        if (object >= 0)
            HandOut(object);
        break;
    case StepKind::AcceptAny:
        if (object >= 0)
        {
            SOCKET handle = INVALID_SOCKET;
            switch (m_Rng.Below(4))
            {
            case 0:
                break;
            case 1:
                if (!m_Requests.empty())
                    handle = m_Requests[m_Rng.Below(m_Requests.size())];
                break;
            default:
                handle = PickSocket([](const sim::Socket&) { return true; });
                break;
            }
            Accept(object, handle);
        }
        break;
    case StepKind::Detach:
        if (object >= 0)
            Detach(object, m_Rng.Chance(50));
        break;
    case StepKind::Attach:
        if (object >= 0)
            Attach(object);
        break;
    case StepKind::RemoteHost:
        if (object >= 0)
        {
            const std::string host = m_Rng.Chance(50) ? "host" + std::to_string(m_Rng.Below(5))
                                                      : "127.0.40." + std::to_string(2 + m_Rng.Below(3));
            Invoke(object, "RemoteHost(\"" + host + "\")", [&] { m_Objects[object].owner->RemoteHost(host); });
        }
        break;
    case StepKind::RemotePort:
        if (object >= 0)
        {
            const std::int32_t port = static_cast<std::int32_t>(2000 + m_Rng.Below(5));
            Invoke(object, "RemotePort(" + std::to_string(port) + ")",
                   [&] { m_Objects[object].owner->RemotePort(port); });
        }
        break;
    case StepKind::ReceiveSize:
        if (object >= 0)
        {
            static const std::int32_t kSizes[] = {0, -1, -65536, 4096, 65536, 1 << 20, 1 << 30};
            const std::int32_t size = kSizes[m_Rng.Below(std::size(kSizes))];
            Invoke(object, "ReceiveBufferSize(" + std::to_string(size) + ")",
                   [&] { m_Objects[object].owner->ReceiveBufferSize(size); });
        }
        break;
    case StepKind::OwnerClosesHandedOut:
    {
        std::vector<SOCKET> handed;
        for (const auto& [handle, socket] : m_Net.Live())
        {
            const auto owner = m_Owners.find(socket.gen);
            if (owner != m_Owners.end() &&
                (owner->second.kind == Owner::HandedOut || owner->second.kind == Owner::OwnersOwn))
                handed.push_back(handle);
        }
        if (!handed.empty())
        {
            const SOCKET handle = handed[m_Rng.Below(handed.size())];
            Note("the owner closes " + Describe(m_Net.GenOf(handle)) + " itself");
            const Owner& owner = m_Owners[m_Net.GenOf(handle)];
            if (owner.kind == Owner::HandedOut)
                m_OwnerClosed.push_back(owner.object);
            m_Net.OwnerCloses(handle);
        }
        break;
    }
    case StepKind::SendDatagram:
        if (object >= 0 && m_Objects[object].raw->Protocol() == ProtocolUdp)
        {
            if (m_Objects[object].raw->RemoteHost().empty() || m_Rng.Chance(30))
            {
                const std::string host = m_Rng.Chance(50) ? "host" + std::to_string(m_Rng.Below(5)) : "127.0.40.7";
                Invoke(object, "RemoteHost(\"" + host + "\")", [&] { m_Objects[object].owner->RemoteHost(host); });
            }
            SendDatagram(object);
        }
        break;

    // ---- the network
    case StepKind::ConnectDone:
    {
        const SOCKET handle = PickSocket([](const sim::Socket& s) { return s.phase == sim::Socket::Connecting; });
        if (handle != INVALID_SOCKET)
        {
            const int error = m_Rng.Chance(25) ? WSAECONNREFUSED : 0;
            sim::Socket* socket = m_Net.Find(handle);
            socket->room = m_Rng.Chance(30) ? 1000 + m_Rng.Below(5000) : 65536 + m_Rng.Below(1 << 20);
            socket->partCap = m_Rng.Chance(40) ? 500 + m_Rng.Below(20000) : 0;
            Note("network: connect of " + Describe(socket->gen) + (error ? " refused" : " completes"));
            m_Net.CompleteConnect(handle, error);
        }
        break;
    }
    case StepKind::Incoming:
    {
        const SOCKET handle = PickSocket([](const sim::Socket& s) { return s.phase == sim::Socket::Listening; });
        if (handle != INVALID_SOCKET)
        {
            Note("network: a connection comes in at " + Describe(m_Net.GenOf(handle)));
            m_Net.Incoming(handle);
        }
        break;
    }
    case StepKind::PeerSends:
    {
        const SOCKET handle = PickSocket(open);
        if (handle != INVALID_SOCKET)
        {
            const std::string bytes = Bytes(m_Rng.Chance(80) ? 1 + m_Rng.Below(3000) : 10000 + m_Rng.Below(300000));
            Note("network: the peer of " + Describe(m_Net.GenOf(handle)) + " sends " + std::to_string(bytes.size()));
            m_Net.PeerSends(handle, bytes);
        }
        break;
    }
    case StepKind::PeerHalfCloses:
    case StepKind::PeerCloses:
    case StepKind::PeerResets:
    {
        const SOCKET handle = PickSocket(open);
        if (handle != INVALID_SOCKET)
        {
            if (m_Rng.Chance(30))
                m_Net.PeerSends(handle, Bytes(1 + m_Rng.Below(200)));
            Note("network: the peer of " + Describe(m_Net.GenOf(handle)) +
                 (step.kind == StepKind::PeerHalfCloses ? " stops sending"
                  : step.kind == StepKind::PeerCloses   ? " closes"
                                                        : " resets"));
            if (step.kind == StepKind::PeerHalfCloses)
                m_Net.PeerHalfCloses(handle);
            else if (step.kind == StepKind::PeerCloses)
                m_Net.PeerCloses(handle);
            else
                m_Net.PeerResets(handle);
        }
        break;
    }
    case StepKind::PeerStalls:
    {
        const SOCKET handle = PickSocket(connected);
        if (handle != INVALID_SOCKET)
        {
            const bool stall = !m_Net.Find(handle)->stalled;
            Note("network: the peer of " + Describe(m_Net.GenOf(handle)) + (stall ? " stalls" : " reads again"));
            m_Net.PeerStalls(handle, stall);
        }
        break;
    }
    case StepKind::PeerReads:
    {
        const SOCKET handle = PickSocket([](const sim::Socket& s) { return s.peerReadable > 0 && !s.stalled; });
        if (handle != INVALID_SOCKET)
        {
            Note("network: the peer of " + Describe(m_Net.GenOf(handle)) + " reads");
            m_Net.PeerReads(handle, m_Rng.Chance(50) ? SIZE_MAX : 1 + m_Rng.Below(50000));
        }
        break;
    }
    case StepKind::Datagram:
    {
        const SOCKET handle = PickSocket([](const sim::Socket& s) { return s.udp; });
        if (handle != INVALID_SOCKET)
        {
            Note("network: a datagram comes to " + Describe(m_Net.GenOf(handle)));
            m_Net.DatagramArrives(handle, Bytes(1 + m_Rng.Below(300)),
                                  "127.0.40.5:" + std::to_string(5000 + m_Rng.Below(3)));
        }
        break;
    }
    case StepKind::LookupDone:
    {
        const auto& lookups = m_Net.PendingLookups();
        if (!lookups.empty())
        {
            const auto lookup = lookups[m_Rng.Below(lookups.size())];
            const bool found = m_Rng.Chance(75);
            Note("network: the lookup of " + lookup.name + " for object " + std::to_string(lookup.requester) +
                 (found ? " finds it" : " fails"));
            m_Net.CompleteLookup(lookup.task, found);
        }
        break;
    }
    case StepKind::Flood:
    {
        const std::size_t room = m_Rng.Below(4);
        Note("the queue fills up (room for " + std::to_string(room) + ")");
        m_Net.Flood(room);
        break;
    }
    case StepKind::PumpSome:
        Note("messages are processed");
        Pump(1 + m_Rng.Below(30));
        break;
    case StepKind::PumpAll:
        Note("all messages are processed");
        Pump(200000);
        break;
    case StepKind::FailSomething:
    {
        using sim::Call;
        static const Call kCalls[] = {Call::Socket,
                                      Call::Closesocket,
                                      Call::AsyncSelect,
                                      Call::Connect,
                                      Call::Send,
                                      Call::Recv,
                                      Call::RecvThrows,
                                      Call::Post,
                                      Call::Lookup,
                                      Call::ReceiveSizeUnreadable,
                                      Call::ReceiveSizeZero,
                                      Call::Setsockopt,
                                      Call::Bind,
                                      Call::Listen};
        const Call call = kCalls[m_Rng.Below(std::size(kCalls))];
        Note("the next call of kind " + std::to_string(static_cast<int>(call)) + " fails");
        m_Net.Fail(call);
        break;
    }
    case StepKind::Count:
        break;
    }
}

// ---- the checks between events ---------------------------------------------

void Simulation::CheckObjects()
{
    for (int i = 0; i < kSlots; ++i)
    {
        Object& o = m_Objects[i];
        if (!o.used || o.ended || !o.weak.expired())
            continue;
        o.ended = true;
        Note("object " + std::to_string(i) + " has ended");
        for (auto& [gen, owner] : m_Owners)
            if (owner.object == i && owner.kind == Owner::HandedOut)
                owner.kind = Owner::OwnersOwn;
        for (const auto& [handle, socket] : m_Net.Live())
        {
            const auto owner = m_Owners.find(socket.gen);
            // A request not taken over, and a socket handed out by vbSocket,
            // are the owner's: the object's end leaves them open.
            if (owner == m_Owners.end() || owner->second.object != i || owner->second.kind == Owner::Request ||
                owner->second.kind == Owner::OwnersOwn)
                continue;
            if (socket.closeFailed && socket.events == 0)
                continue; // it was unregistered and its close tried: Winsock refused it
            Record("end", Describe(socket.gen) + " is still open after its object ended" +
                              (socket.events != 0 ? ", and still selected" : ""));
        }
    }
}

void Simulation::AfterEvent()
{
    Sync();
    CheckObjects();
    for (int i = 0; i < kSlots && !m_Fault; ++i)
    {
        const Object& o = m_Objects[i];
        if (!o.used || o.weak.expired())
            continue;
        const SocketState state = o.raw->State();
        const bool socket = o.raw->SocketHandle() != INVALID_SOCKET;
        static const std::set<int> kStates = {0, 2, 4, 5, 6, 7, 8, 9};
        if (kStates.count(state) == 0)
            Record("state", "object " + std::to_string(i) + " in state " + std::to_string(state));
        else if (state == StateClosing && !socket && !o.lastAcceptRaised)
            Record("state", "object " + std::to_string(i) + " closing without a socket");
        else if (state == StateConnected && !socket && !o.lastAcceptRaised)
            Record("state", "object " + std::to_string(i) + " connected without a socket");
    }
    CheckStateTable();
    // The window goes once nothing needs it.
    if (!m_Fault && m_Net.Quiet())
    {
        const bool selected = std::any_of(m_Net.Live().begin(), m_Net.Live().end(),
                                          [](const auto& entry) { return entry.second.events != 0; });
        // A socket handed out by vbSocket that the owner closed itself stays
        // registered while its object lives: the layer cannot know.
        const bool handedOutClosed =
            std::any_of(m_OwnerClosed.begin(), m_OwnerClosed.end(), [this](int object) { return !Expired(object); });
        if (!selected && !handedOutClosed && m_Net.PendingLookups().empty() && !m_Net.LookupMessagesQueued() &&
            m_Net.LiveWindows() != 0)
            Record("window", "the notification window stays although no socket is registered and no lookup runs");
    }
}

// state: between events every object is in a row of its state table (its
// state, its close step and whether a send is under way).
void Simulation::CheckStateTable()
{
    for (int i = 0; i < kSlots && !m_Fault; ++i)
    {
        const Object& o = m_Objects[i];
        if (!o.used || o.weak.expired())
            continue;
        const socket_layer::detail::StateRow row = socket_layer::detail::StateOf(*o.raw);
        if (!socket_layer::detail::InStateTable(row))
            Record("state", "object " + std::to_string(i) + " in state " + std::to_string(row.state) +
                                " with close step " + std::to_string(static_cast<int>(row.closeStep)) +
                                (row.sending ? " and a send under way" : " and no send under way") +
                                ": no row of its state table");
    }
}

// Lets the network and the queue come to rest: every peer reads, connects and
// lookups complete, a peer whose side was shut down closes.
bool Simulation::Settle()
{
    for (int round = 0; round < 2000 && !m_Fault; ++round)
    {
        Note("settle");
        if (!m_Net.PumpAll())
        {
            Record("liveness", "the queue never drains");
            return false;
        }
        AfterEvent();
        bool changed = false;
        for (const SOCKET handle : Sockets([](const sim::Socket&) { return true; }))
        {
            sim::Socket* socket = m_Net.Find(handle);
            if (socket == nullptr)
                continue;
            if (socket->stalled)
            {
                socket->stalled = false;
                changed = true;
            }
            if (socket->peerReadable > 0)
            {
                m_Net.PeerReads(handle, SIZE_MAX);
                changed = true;
            }
            socket = m_Net.Find(handle);
            if (socket != nullptr && socket->phase == sim::Socket::Connecting)
            {
                m_Net.CompleteConnect(handle, 0);
                changed = true;
            }
            socket = m_Net.Find(handle);
            if (socket != nullptr && socket->shutDown && !socket->fin && !socket->reset)
            {
                m_Net.PeerCloses(handle);
                changed = true;
            }
        }
        while (!m_Net.PendingLookups().empty())
        {
            m_Net.CompleteLookup(m_Net.PendingLookups().front().task, true);
            changed = true;
        }
        if (!changed && m_Net.Quiet())
            return true;
    }
    return false;
}

void Simulation::Finish()
{
    m_Rng = Rng(m_Seed ^ 0xF1F1);
    const bool atRest = Settle();
    // Liveness: what the layer still owes once the network is at rest.
    for (int i = 0; i < kSlots && !m_Fault && atRest; ++i)
    {
        const Object& o = m_Objects[i];
        if (!o.used || o.weak.expired())
            continue;
        const long gen = MainGen(i);
        const sim::Socket* socket = gen != 0 ? m_Net.Find(o.raw->SocketHandle()) : nullptr;
        if (socket == nullptr)
            continue;
        if (o.pendingGen == gen && !o.pending.empty() && !o.errorSeen && socket->phase == sim::Socket::Connected &&
            !socket->reset && !socket->peerGone)
            Record("bytes", std::to_string(o.pending.size()) + " bytes given to SendData by object " +
                                std::to_string(i) + " never went out, although its peer reads");
        else if (socket->closeDelivered && !socket->udp && !socket->closeFailed)
            Record("liveness", Describe(gen) + " stays open after its peer's close was handled");
    }
    // Every object ends; afterwards nothing of the layer is left.
    for (int i = 0; i < kSlots; ++i)
        if (m_Objects[i].used && !m_Objects[i].released)
            Release(i);
    Settle();
    for (const SOCKET request : m_Requests)
        m_Net.OwnerCloses(request);
    m_Requests.clear();
    // The owner closes the sockets that vbSocket handed to it.
    std::vector<SOCKET> handedOut;
    for (const auto& [handle, socket] : m_Net.Live())
    {
        const auto owner = m_Owners.find(socket.gen);
        if (owner != m_Owners.end() && owner->second.kind == Owner::OwnersOwn)
            handedOut.push_back(handle);
    }
    for (const SOCKET handle : handedOut)
        m_Net.OwnerCloses(handle);
    CheckObjects();
    if (m_Fault)
        return;
    const auto state = MSocketSupport::State();
    if (state.socketRegistryPresent || state.registeredSockets != 0)
        Record("end", std::to_string(state.registeredSockets) + " sockets still registered after every object ended");
    else if (state.lookupMapsPresent || state.outstandingBlocks != 0)
        Record("end", std::to_string(state.pendingLookups) + " lookups and " + std::to_string(state.outstandingBlocks) +
                          " result blocks left after every object ended");
    else if (state.messageWindow != nullptr || m_Net.LiveWindows() != 0)
        Record("window", "the notification window stays after every object ended");
    else if (state.winsockStarted || m_Net.winsockStarts != m_Net.winsockCleanups)
        Record("winsock", "Winsock is not ended after the last object (" + std::to_string(m_Net.winsockStarts) +
                              " starts, " + std::to_string(m_Net.winsockCleanups) + " ends)");
}

void Simulation::Teardown()
{
    // Leave nothing for the next run, also after a fault.
    m_Net.observer = sim::Observer();
    for (auto& o : m_Objects)
    {
        if (o.receiver != nullptr)
            o.receiver->deleted = true;
        o.owner.reset();
    }
    for (auto& receiver : m_Receivers)
        receiver->sim = nullptr;
    for (int round = 0; round < 20; ++round)
    {
        m_Net.PumpAll();
        while (!m_Net.PendingLookups().empty())
            m_Net.CompleteLookup(m_Net.PendingLookups().front().task, true);
        if (m_Net.Quiet())
            break;
    }
    // A registration that a fault left behind would spoil the next runs.
    for (const SOCKET handle : m_Net.everSelected)
    {
        if (!MSocketSupport::IsRegistered(handle))
            continue;
        try
        {
            MSocketSupport::UnregisterSocket(handle);
        }
        catch (...)
        {
        }
    }
    m_Net.PumpAll();
}

// ---- seeds, schedules and shrinking ------------------------------------------

std::vector<Step> Schedule(std::uint64_t seed)
{
    Rng rng(seed);
    int total = 0;
    for (const int weight : kWeights)
        total += weight;
    const std::size_t length = 60 + rng.Below(140);
    std::vector<Step> steps;
    // A start that gets the objects going.
    steps.push_back({StepKind::Create, rng.Next()});
    steps.push_back({StepKind::Create, rng.Next()});
    while (steps.size() < length)
    {
        int pick = static_cast<int>(rng.Below(static_cast<std::size_t>(total)));
        int kind = 0;
        while (pick >= kWeights[kind])
            pick -= kWeights[kind++];
        steps.push_back({static_cast<StepKind>(kind), rng.Next()});
    }
    return steps;
}

int g_Runs = 0;

// Whether the layer is at rest, as a run must find it: a run that a fault
// before left something behind proves nothing.
bool LayerAtRest()
{
    const auto state = MSocketSupport::State();
    return !state.socketRegistryPresent && state.registeredSockets == 0 && !state.lookupMapsPresent &&
           state.outstandingBlocks == 0 && state.messageWindow == nullptr && !state.winsockStarted;
}

std::optional<Fault> RunOnce(std::uint64_t seed, const std::vector<Step>& steps, std::vector<std::string>* trace)
{
    if (!LayerAtRest())
        return Fault{"rest", "the layer was not at rest when the run began"};
    Simulation simulation(seed, steps, g_Runs++);
    auto fault = simulation.Run();
    if (trace != nullptr)
        *trace = simulation.Trace();
    return fault;
}

// Removes steps while the same promise still fails.
std::vector<Step> Shrink(std::uint64_t seed, std::vector<Step> steps, const Fault& fault)
{
    int budget = 400;
    for (std::size_t chunk = std::max<std::size_t>(steps.size() / 2, 1); chunk >= 1 && budget > 0;)
    {
        bool removed = false;
        for (std::size_t start = 0; start < steps.size() && budget > 0;)
        {
            std::vector<Step> candidate = steps;
            candidate.erase(candidate.begin() + static_cast<std::ptrdiff_t>(start),
                            candidate.begin() + static_cast<std::ptrdiff_t>(std::min(start + chunk, steps.size())));
            --budget;
            if (!LayerAtRest())
                return steps; // a candidate left it unclean: no further run proves anything
            const auto again = RunOnce(seed, candidate, nullptr);
            if (again && again->promise == fault.promise)
            {
                steps = std::move(candidate);
                removed = true;
            }
            else
            {
                start += chunk;
            }
        }
        if (!removed)
        {
            if (chunk == 1)
                break;
            chunk /= 2;
        }
    }
    return steps;
}

std::uint64_t EnvironmentNumber(const char* name, std::uint64_t fallback)
{
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0')
        return fallback;
    return std::strtoull(text, nullptr, 10);
}

TEST(SocketSimulation, RandomOwnerProgramsKeepThePromises)
{
    const std::uint64_t seeds = EnvironmentNumber("TT_SIM_SEEDS", 800);
    const std::uint64_t first = EnvironmentNumber("TT_SIM_FIRST_SEED", 1);
    // TT_SIM_SURVEY=1: every seed runs and each failing one is listed in a
    // line, without shrinking, to see how often each promise fails.
    const bool survey = EnvironmentNumber("TT_SIM_SURVEY", 0) != 0;
    std::uint64_t failed = 0;
    const auto start = std::chrono::steady_clock::now();
    for (std::uint64_t seed = first; seed < first + seeds; ++seed)
    {
        const auto steps = Schedule(seed);
        std::vector<std::string> firstTrace;
        const auto fault = RunOnce(seed, steps, &firstTrace);
        if (!fault)
            continue;
        if (survey && fault->promise == "rest")
        {
            ADD_FAILURE() << "seed " << seed << ": the layer was not at rest after the seed before it";
            return;
        }
        if (survey)
        {
            ++failed;
            std::printf("seed %llu: %s: %s\n", static_cast<unsigned long long>(seed), fault->promise.c_str(),
                        fault->detail.c_str());
            continue;
        }
        if (fault->promise == "rest")
        {
            ADD_FAILURE() << "seed " << seed << ": the layer was not at rest after the seed before it";
            return;
        }
        // Shrinking reruns the seed; once a run has left the layer unclean,
        // the full trace is shown instead.
        std::vector<std::string> trace;
        std::vector<Step> shortest = steps;
        std::optional<Fault> shrunk;
        if (EnvironmentNumber("TT_SIM_NO_SHRINK", 0) == 0)
        {
            shortest = Shrink(seed, steps, *fault);
            shrunk = RunOnce(seed, shortest, &trace);
        }
        if (!shrunk || shrunk->promise != fault->promise || !LayerAtRest())
        {
            shortest = steps;
            shrunk.reset();
            trace = std::move(firstTrace);
        }
        const Fault& shown = shrunk ? *shrunk : *fault;
        const double found = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::ostringstream report;
        report << "seed " << seed << " (" << seed - first + 1 << " seeds from " << first << ", found after "
               << static_cast<int>(found * 10) / 10.0 << " s), " << steps.size() << " steps shrunk to "
               << shortest.size() << ": " << shown.promise << ": " << shown.detail << "\nTrace:\n";
        for (const auto& line : trace)
            report << "  " << line << "\n";
        ADD_FAILURE() << report.str();
        return;
    }
    if (failed != 0)
        ADD_FAILURE() << failed << " of " << seeds << " seeds failed";
    const auto seconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count() /
        1000.0;
    std::printf("%llu seeds from %llu kept every promise (%.1f s)\n", static_cast<unsigned long long>(seeds),
                static_cast<unsigned long long>(first), seconds);
}
} // namespace

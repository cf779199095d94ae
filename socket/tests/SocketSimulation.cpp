// A seeded simulation of the socket layer over the simulated network. Each seed
// (mixed first, so that near seeds make unrelated runs) gives three things:
//
// What is simulated: the fake Winsock of SimulatedNetwork (a network of peers
//   and a message queue of Windows' limit), with its options in one record,
//   sim::Options, drawn by DrawOptions: notifications refused by a full queue
//   lost (once a post of the layer's was refused), or every one lost from such
//   a refusal until the queue drains; SetTimer failing while the queue is
//   full; datagrams up to the largest.
//
// The schedule: steps drawn from kSteps (kind, weight, name), the owner
//   program's (several objects; calls of the public API, from the top and from
//   inside handlers; releases, receiver changes, nested message processing)
//   and the network's (peers that send, read, stall, half-close, close or
//   reset; connects and lookups that finish in any order; a full queue; calls
//   that fail).
//
// The promises, checked after every event, each by its checker:
//
//   receiver     no event reaches a receiver after the owner let go of the
//                object or detached the receiver (Handle);
//   identity     a notification acts only on the socket whose registration
//                produced it, and raises events only on that object (Handle,
//                Touched, Accept);
//   bytes        every byte given to SendData goes out in order on that
//                connection, behind those given before, before its sending is
//                shut down, and a connection that ends gracefully has sent them
//                all, or an OnError says why (the fake's sent and shutDown,
//                EventClose, Finish);
//   progress     the numbers of OnSendProgress add up to what was given: the
//                part gone out and all the bytes still waiting (CheckProgress);
//   completion   one OnSendComplete per send that went out (CheckCompletion);
//   close        a CloseSocket of a connection ends in OnClose or OnError
//                (CheckClosesEnded);
//   arrival      one OnDataArrival per arrival that brought bytes (CheckArrival);
//   datagram     a datagram whose receive fails reaches the owner as OnError
//                (CheckDatagramTold);
//   data         GetData and PeekData give the bytes received, in order, and
//                OnDataArrival tells how many wait (EventData, GetData, Touched);
//   ends         an accepted connection reads as Winsock tells it
//                (CheckAcceptedEnds);
//   end          every socket of an object is closed and unregistered when the
//                object ends (CheckObjects, Finish);
//   liveness     a notification of a registered socket is acted on; a
//                connection whose peer has closed is closed, a connect that
//                completed or failed is told, and no connection waits at a
//                listener nor a datagram at its socket once all is at rest,
//                also when a full queue lost the notification (DispatchEnds,
//                Settle, Finish);
//   window       the notification window goes when nothing needs it
//                (AfterEvent, Finish);
//   winsock      Winsock ends with the last object, never under a living one
//                (the fake's winsockEnded, Finish);
//   state        between events every object is in a row of its state table
//                (SocketObject.h: state, close step, send under way), and
//                the events come in the states they belong to
//                (CheckStateTable, Handle, EventError, the owner's calls);
//   receive size a receive reserves a bounded, usable size (the fake's fault).
//
// A failing seed is shrunk (steps are removed while the same promise still
// fails) and printed with its trace, how to rerun it, and its schedule as a
// row for FormerTraces. TT_SIM_SEEDS and TT_SIM_FIRST_SEED choose the seeds;
// tools/hunt runs many, TT_SIM_SURVEY=1 lists every failing seed unshrunk.
#include "SimulatedNetwork.h"
#include "SocketObject.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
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
    // The whole generator is this one counter. Giving a fresh Rng the same seed replays the same
    // draws, and that is what makes a failing seed repeatable.
    std::uint64_t state;
    explicit Rng(std::uint64_t seed) : state(seed * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull) {}
    // The counter moves on by an odd constant, so it takes all 2^64 values before it repeats. The
    // shifts and multiplications then spread its bits over the result. All of it is unsigned
    // arithmetic, whose overflow is defined to wrap.
    std::uint64_t Next()
    {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Gives 0 to n - 1. For n = 0 it gives 0 without drawing a number, so a caller that uses the
    // result as an index must test for an empty list first, as PickObject and PickSocket do.
    std::size_t Below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(Next() % n); }
    // Below(100) gives 0 to 99, so Chance(30) holds for 0 to 29. Chance(0) never holds and
    // Chance(100) always does. One number is drawn whatever the percentage.
    bool Chance(int percent) { return static_cast<int>(Below(100)) < percent; }
};

// Objects are known by their slot number, 0 to 3, in the frames, owners and receivers; -1 stands
// for none. Create reuses a slot once its object has ended, so the number alone does not tell an
// old object from the new one in its place.
constexpr int kSlots = 4;

// The order matters: Schedule draws an index into kWeights and casts it to this type. A new kind
// needs its weight at the same position in that table and a case in DoStep.
enum class StepKind
{
    // the owner program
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

// The steps a schedule is drawn from: what each is, how often it is drawn
// (out of the sum of the weights), and its name in a trace's list of steps.
struct StepInfo
{
    StepKind kind;
    int weight;
    const char* name;
};
constexpr StepInfo kSteps[] = {
    {StepKind::Create, 6, "Create"},
    {StepKind::Release, 3, "Release"},
    {StepKind::ConnectAddress, 6, "ConnectAddress"},
    {StepKind::ConnectName, 4, "ConnectName"},
    {StepKind::Listen, 4, "Listen"},
    {StepKind::Send, 6, "Send"},
    {StepKind::Close, 5, "Close"},
    {StepKind::Get, 3, "Get"},
    {StepKind::Peek, 1, "Peek"},
    {StepKind::HandOut, 2, "HandOut"},
    {StepKind::AcceptAny, 2, "AcceptAny"},
    {StepKind::Detach, 1, "Detach"},
    {StepKind::Attach, 1, "Attach"},
    {StepKind::RemoteHost, 1, "RemoteHost"},
    {StepKind::RemotePort, 1, "RemotePort"},
    {StepKind::ReceiveSize, 2, "ReceiveSize"},
    {StepKind::OwnerClosesHandedOut, 1, "OwnerClosesHandedOut"},
    {StepKind::SendDatagram, 2, "SendDatagram"},
    {StepKind::ConnectDone, 6, "ConnectDone"},
    {StepKind::Incoming, 4, "Incoming"},
    {StepKind::PeerSends, 6, "PeerSends"},
    {StepKind::PeerHalfCloses, 3, "PeerHalfCloses"},
    {StepKind::PeerCloses, 3, "PeerCloses"},
    {StepKind::PeerResets, 1, "PeerResets"},
    {StepKind::PeerStalls, 3, "PeerStalls"},
    {StepKind::PeerReads, 6, "PeerReads"},
    {StepKind::Datagram, 2, "Datagram"},
    {StepKind::LookupDone, 4, "LookupDone"},
    {StepKind::Flood, 1, "Flood"},
    {StepKind::PumpSome, 8, "PumpSome"},
    {StepKind::PumpAll, 5, "PumpAll"},
    {StepKind::FailSomething, 5, "FailSomething"},
};
constexpr bool StepTableInOrder()
{
    for (std::size_t i = 0; i < std::size(kSteps); ++i)
        if (static_cast<std::size_t>(kSteps[i].kind) != i)
            return false;
    return std::size(kSteps) == static_cast<std::size_t>(StepKind::Count);
}
static_assert(StepTableInOrder(), "one row per step kind, in the order of StepKind");

// Each step carries its own seed, and Run restarts the random numbers from it. Removing a step
// therefore leaves the seeds of the others as they were, and Shrink depends on that. What a step
// then does still depends on the objects and sockets that exist at that moment.
struct Step
{
    StepKind kind;
    std::uint64_t seed;
};

struct Fault
{
    // A short fixed key such as "bytes" or "identity". Shrink compares this key alone, because the
    // detail holds socket and object numbers that change when steps are removed.
    std::string promise;
    std::string detail;
};

class Simulation;

std::uint64_t EnvironmentNumber(const char* name, std::uint64_t fallback)
{
    // An unset or empty variable gives the fallback. Text that does not begin with a number gives
    // 0, as strtoull does.
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0')
        return fallback;
    return std::strtoull(text, nullptr, 10);
}

// splitmix64's finaliser: near seeds make unrelated schedules. (The
// generator's own start, seed times a constant, makes the stream of seed s+1
// the stream of seed s one number on.)
constexpr std::uint64_t MixSeed(std::uint64_t seed)
{
    std::uint64_t z = seed + 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// What is simulated besides the steps: the network's options, drawn from the
// seed. TT_SIM_LOST_NOTIFICATIONS=0 keeps every notification that a full
// queue refuses (in Winsock until there is room), for comparison.
sim::Options DrawOptions(std::uint64_t seed)
{
    Rng rng(MixSeed(seed) ^ 0x5EED0F7105ull);
    sim::Options options;
    const bool lossDrawn = rng.Chance(50);
    options.loseRefusedNotifications = lossDrawn && EnvironmentNumber("TT_SIM_LOST_NOTIFICATIONS", 1) != 0;
    options.largeDatagrams = rng.Chance(20);
    options.loseUntilDrained = rng.Chance(25) && EnvironmentNumber("TT_SIM_LOST_NOTIFICATIONS", 1) != 0;
    options.refuseTimersWhileFull = rng.Chance(25);
    return options;
}

// The receiver that the simulation attaches; every event goes to the
// simulation, which checks it and plays the owner's handler.
struct Receiver : CSocketEvents
{
    // Teardown sets this to null. Every handler tests it first, so an event that comes after the
    // run is dropped.
    Simulation* sim = nullptr;
    int object = -1; // the object it was made for
    bool attached = false;
    // Only a mark: the memory stays in m_Receivers until the simulation ends. An event that
    // reaches a receiver its owner has deleted is thus recorded as a fault instead of running on
    // freed memory.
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
    bool errorSeen = false;    // an OnError since the last SendData
    bool givenInError = false; // bytes were given to SendData in StateError
    // The connection failed (StateError) while they waited: its OnError told
    // it, also when no receiver was there to hear it.
    bool failureTold = false;
    // The datagram given to SendData and where it must go.
    bool datagramWaits = false;
    std::string datagram;
    std::string datagramTo;
    // What was received on the object's connections, and how much was taken.
    std::string stream;
    std::size_t taken = 0;
    bool lastAcceptRaised = false;
    // For the promises on the events: the part that went out last (-1 when
    // an OnSendProgress has told of it); whether a send has gone out whole
    // since the last OnSendComplete; whether bytes arrived since the last
    // OnDataArrival; the connection whose CloseSocket waits for its end, with
    // the failures struck by then and whether the receiver stayed since.
    std::int64_t lastPart = -1;
    bool completeOwed = false;
    bool arrived = false;
    long closeAwaited = 0;
    int closeFailures = 0;
    bool closeReceiverKept = false;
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
    std::set<long> owed;          // for Timer: connections whose own FD_WRITE was refused
    std::set<int> owedTo;         // for Timer: the objects that held them when it began
    bool asksAll = false;         // for Timer: it asks every object's socket (the queue was seen full)
    std::map<long, int> receives; // for Timer: the recv calls (peeks too) on each socket
    bool eligibleForLiveness = false;
    std::int32_t portBefore = 0;  // for LookupResult: the object's RemotePort before
    int recvFailuresBefore = 0;   // for Dispatch: the receives of its socket that had failed
    bool nested = false;          // a handler in it processed messages: others were dispatched
    std::size_t datagramLost = 0; // for Dispatch: the size of a datagram whose receive failed
    int datagramError = 0;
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
        m_Net.options = DrawOptions(seed);
        m_Net.firstHandle = 0x10000 + static_cast<SOCKET>(run % 16384) * 0x100;
        m_Net.Install();
        Observe();
    }

    // Plays the steps in order and stops at the first fault. Finish, which looks for what the
    // layer still owes, is only for a run without a fault. Teardown comes in both cases, since the
    // layer's registrations are global and the next run must find them empty.
    std::optional<Fault> Run()
    {
        for (std::size_t i = 0; i < m_Steps.size() && !m_Fault; ++i)
        {
            // Restarting from the step's own seed cuts the tie to how many numbers the steps
            // before it drew.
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
    std::int32_t progressSent = 0; // the numbers of the OnSendProgress under way
    std::int32_t progressRemaining = 0;

private:
    friend struct Receiver;

    void Record(const std::string& promise, const std::string& detail)
    {
        // The first fault is the result of the run, and later ones only go into the trace. Most
        // checks stop once a fault is set, because what follows is often a consequence of it.
        if (!m_Fault)
            m_Fault = Fault{promise, detail};
        m_Trace.push_back("  !! " + promise + ": " + detail);
    }
    // Indents by two spaces for each open frame, so a call made by a handler during a dispatch
    // stands four spaces in and the trace shows the nesting.
    void Note(const std::string& line) { m_Trace.push_back(std::string(2 * m_Frames.size(), ' ') + line); }

    // ---- the frames: who is in charge of what the layer does now
    Frame& Push(Frame frame)
    {
        // The reference that Push returns points into the vector and is good only until the next
        // Push or Pop. The network's requester follows the innermost frame, so a lookup started
        // now is marked with the object whose call started it; its result is checked against that
        // object later.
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
        // An owner's call made by a handler lies above the delivery that ran the handler, so the
        // search goes from the innermost frame outwards and passes over such calls. Null means
        // that everything under way began with a step of the owner program itself.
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
        // Covers a socket made and used within the same call, such as a connection whose first
        // bytes go out before Sync has seen it.
        for (const Frame& frame : m_Frames)
            if (frame.created.count(gen) != 0 && frame.object >= 0)
                return Owner{frame.object, Owner::Main};
        return std::nullopt;
    }

    bool Expired(int object) const { return m_Objects[object].used && m_Objects[object].weak.expired(); }

    // The socket generation an object holds as its own.
    long MainGen(int object)
    {
        // Gives 0 for an object without a socket, for one that has ended, and for one whose socket
        // is recorded as somebody else's or as handed out. Callers can take 0 as "no connection of
        // its own".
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
        // Runs one call of the owner inside its own frame and tells whether it raised a
        // SocketError. Raising is not a fault in itself: each caller compares the result with what
        // it expects. Handlers may run inside the call, so afterwards the object can be in another
        // state or gone.
        Note("object " + std::to_string(object) + ": " + what);
        // Noted on the delivery around the call and not on the call's own frame, because the state
        // checks ask whether a handler of that delivery has interfered with the object.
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
        // The frame goes first and Sync follows at once. The sockets made in the call lose their
        // temporary owner with the frame and get their lasting one from Sync.
        Pop();
        Sync();
        return raised;
    }

    // Leaves out released objects, since their owner has no reference left to call through. With
    // live set, it also leaves out those that have ended. Gives -1 when none is left, and then
    // draws no number.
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
        // The handles are copied out in the map's order, which is ascending and so the same in
        // every run of a seed. With a copy, a caller like Settle can go through them while sockets
        // are closed or made.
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

    // A pattern that shows lost, repeated or swapped bytes. The step of 7 goes through all 64
    // values before it repeats, and i / 251 shifts the pattern by one every 251 bytes, so that
    // blocks further on differ. With the tag 'a' the bytes begin 'a', 'h', 'o'; byte 251 is 'a' +
    // 30, where it would be 'a' + 29 without the shift.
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
        // The ranges are 1 to 8, 10 to 2009 (twice as likely), 20000 to 119999, 200000 to 399999,
        // and 100 to 199. The large ones can exceed the 65536 bytes that a peer's window takes by
        // default, so the rest must wait for a later FD_WRITE.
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
    // One checker per promise on the events (the others are where the fake
    // reports what they concern).
    void CheckProgress(int object);
    void CheckCompletion(int object);
    void CheckArrival(int object);
    void CheckClosesEnded();
    void CheckDatagramTold(const Frame& frame);
    void CloseAwaitEnds(int object) { m_Objects[object].closeAwaited = 0; }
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
    bool m_QueueSeenFull = false; // a post of the layer's was refused since the last retry
    // Handles given to OnConnectionRequest and not yet accepted. Finish closes those that are
    // left, because no object is responsible for them.
    std::vector<SOCKET> m_Requests;
    std::vector<int> m_OwnerClosed; // objects whose handed-out socket the owner closed
    int m_Handlers = 0;             // handler actions in this step
    int m_Depth = 0;                // nested message processing
    // The owner's calls compare this before and after. When it has changed, a handler ran during
    // the call and may have done anything to the object, so the rules for the state after the call
    // are not applied.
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
    sim->progressSent = bytesSent;
    sim->progressRemaining = bytesRemaining;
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
    // A datagram that could not be received is told; the socket goes on.
    if (delivery != nullptr && delivery->called.count(object) == 0 && state != StateError &&
        !(state == StateHostResolved && source == "CSocket.PostGetHostEvent") && delivery->datagramLost == 0)
        Record("state", "OnError of object " + std::to_string(object) + " in state " + std::to_string(state));
}

void Simulation::EventData(int object, std::int32_t bytesTotal)
{
    // Only a stream has a running count. Datagram sockets are left out, so nothing is checked
    // about the size they announce.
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
        // (The FD_WRITE owed may end the close of its connection: the socket
        // is gone when OnClose comes.)
        const bool closedByIt = gen == 0 && top->owedTo.count(object) != 0;
        if (!closedByIt && (gen == 0 || (top->owed.count(gen) == 0 && (socket == nullptr || !socket->selectedLate))))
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
    if (what.starts_with("OnSendProgress"))
        CheckProgress(object);
    else if (what == "OnSendComplete")
        CheckCompletion(object);
    else if (what.starts_with("OnDataArrival"))
        CheckArrival(object);
    else if (what == "OnClose" || what.starts_with("OnError"))
        CloseAwaitEnds(object);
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
    if (!o.pending.empty() && o.pendingGen == delivery->gen && !o.errorSeen && !o.failureTold)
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
        obj.lastPart = length;
        if (obj.pending.empty())
            obj.completeOwed = true;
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
        obj.lastPart = length;
        obj.completeOwed = true;
    };
    o.received = [this](long gen, const char* data, int length)
    {
        const auto owner = OwnerOf(gen);
        if (owner && owner->kind == Owner::Main)
        {
            Object& obj = m_Objects[owner->object];
            if (!obj.weak.expired() && obj.raw->Protocol() == ProtocolTcp)
                obj.stream.append(data, static_cast<std::size_t>(length));
            obj.arrived = true;
        }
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
            // A timer inside a handler's processing is another dispatch:
            // what its retry raises (a datagram's arrival) may change the ends.
            for (Frame& outer : m_Frames)
                outer.nested = true;
            Frame frame;
            frame.kind = Frame::Timer;
            frame.owed = std::exchange(m_Owed, {});
            // A registration that waits unselected owes its FD_WRITE to the
            // retry without a refused post.
            for (const auto& [handle, socket] : m_Net.Live())
                if (socket.events == 0 && socket.window != nullptr)
                    frame.owed.insert(socket.gen);
            // After a refused post the retry asks every object's socket what
            // a notification lost meanwhile would have said.
            frame.asksAll = std::exchange(m_QueueSeenFull, false);
            if (frame.asksAll)
                for (const auto& [handle, socket] : m_Net.Live())
                    if (const auto owner = OwnerOf(socket.gen); owner && owner->kind == Owner::Main)
                        frame.owed.insert(socket.gen);
            for (const long gen : frame.owed)
                if (const auto owner = OwnerOf(gen); owner && owner->kind == Owner::Main)
                    frame.owedTo.insert(owner->object);
            Note("timer: the layer's retry");
            Push(frame);
        }
        else
        {
            const bool askedAll = m_Frames.back().asksAll;
            const std::map<long, int> receives = m_Frames.back().receives;
            Pop();
            // Asking reads a bounded number of times (64); one that read that
            // often may have stopped before the end of its stream, and every
            // socket is asked again at the next retry.
            if (askedAll)
                for (const auto& [gen, count] : receives)
                    if (count >= 64)
                        m_QueueSeenFull = true;
            Sync();
            CheckObjects();
        }
    };
    o.writeRefused = [this](SOCKET, long gen)
    {
        m_Owed.insert(gen);
    };
    o.postRefused = [this]
    {
        m_QueueSeenFull = true;
    };
    // A send that fails while the layer handles a notification ends the
    // connection (OnError): what waited to be sent on it is lost.
    o.sendFailed = [this](long gen)
    {
        const Frame* top = Top();
        const auto owner = OwnerOf(gen);
        if (top != nullptr && top->kind != Frame::OwnerCall && owner && owner->kind == Owner::Main &&
            m_Objects[owner->object].pendingGen == gen)
            m_Objects[owner->object].pending.clear();
    };
    o.datagramLost = [this](long gen, int error, std::size_t size)
    {
        Frame* delivery = Delivery();
        if (delivery != nullptr && delivery->kind == Frame::Dispatch && delivery->gen == gen)
        {
            delivery->datagramLost = size;
            delivery->datagramError = error;
        }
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
    if (top->kind == Frame::Timer && std::string(call) == "recv")
        ++top->receives[gen];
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
    if (Expired(object) || owner->second.kind == Owner::OwnersOwn)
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
    for (Frame& outer : m_Frames)
        outer.nested = true;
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
        // object's connection, posted after its selection, must be acted on;
        // but an FD_READ of a stream whose end the layer has read asks for
        // nothing (another receive would only return 0 again).
        frame.eligibleForLiveness =
            message.origin == sim::Queued::Winsock && socket != nullptr && socket->gen == message.gen &&
            socket->events != 0 && message.seq > socket->selectSeq && frame.object >= 0 &&
            owner->second.kind == Owner::Main && !Expired(frame.object) && MainGen(frame.object) == message.gen &&
            ((frame.event == FD_READ && !socket->endRead) || frame.event == FD_ACCEPT || frame.event == FD_CONNECT ||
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
    // (A datagram received in a nested dispatch sets the remote end.)
    if (frame.kind == Frame::LookupResult && frame.object >= 0 && frame.called.count(frame.object) == 0 &&
        !frame.nested && !Expired(frame.object) && m_Objects[frame.object].raw->RemotePort() != frame.portBefore)
        Record("state", "a lookup result changed RemotePort of object " + std::to_string(frame.object) + " from " +
                            std::to_string(frame.portBefore) + " to " +
                            std::to_string(m_Objects[frame.object].raw->RemotePort()));
    CheckDatagramTold(frame);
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
    // Clears everything remembered of the slot's earlier object, its stream and unsent bytes
    // included. Callers choose a slot that is unused or whose object has ended.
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
        // The slot counts as unused again, so the loops over the objects skip it and a later step
        // can try once more.
        o.used = false;
        Note("create failed: " + std::to_string(error.Number()));
        return;
    }
    Pop();
    o.weak = o.owner;
    o.raw = o.owner.get();
    // About one object in seven is a datagram socket. The protocol is set before a receiver is
    // attached and before any socket is made for it.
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
    o.closeReceiverKept = false;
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
    o.closeReceiverKept = false;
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
    // Set before the reference is dropped, so an event raised while the object is being destroyed
    // already counts as one too many.
    o.released = true;
    // The receiver goes with its owner.
    if (o.receiver != nullptr)
        o.receiver->deleted = true;
    o.sharedReceiver.reset();
    // Destroys the object at once unless something else still holds it, as when its own handler is
    // running. CheckObjects then finds the end after a later message or step.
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
    o.givenInError = o.raw->State() == StateError || (o.pendingGen == gen && o.givenInError);
    if (o.pendingGen == gen)
        o.pending += bytes;
    else
        o.pending = bytes;
    o.pendingGen = gen;
    o.errorSeen = false;
    o.failureTold = false;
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
    // OnSendProgress follows each part at once: a part still untold went out
    // while no receiver heard (detached, or its handler failed), and tells
    // nothing of this datagram.
    o.lastPart = -1;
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
    // A type of -1 means that the argument is left out, and 9 serves as a type the layer does not
    // know. The rest are the default and the supported conversions.
    static const std::int32_t kTypes[] = {-1, VarType::Empty, VarType::Text, VarType::ByteArray, VarType::I4, 9};
    const std::int32_t type = kTypes[m_Rng.Below(std::size(kTypes))];
    const std::size_t waiting = o.stream.size() - o.taken;
    TaggedValue maxLen = TaggedValue::Omitted();
    std::string maxText = "omitted";
    double limit = 0;
    bool given = true;
    // Covers a maximum left out, whole numbers up to a little beyond what waits, fractions, and
    // the values -1 and 0, which here mean no limit.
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
    // A mark that no successful read is expected to leave behind, so the checks can tell "not
    // changed" from "filled in".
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
    // With nothing waiting, the call must neither raise nor touch the data, whatever type and
    // maximum were given.
    if (waiting == 0)
    {
        if (raised || data.Type() != VarType::I4 || data.Int32() != -777)
            Record("data", "GetData on an empty buffer changed the data or raised");
        return;
    }
    std::size_t count = waiting;
    // Only a positive maximum that does not exceed what waits cuts the amount. nearbyint rounds a
    // half to the even neighbour in the default mode: with ten bytes waiting, 2.5 gives 2, 3.5
    // gives 4 and 2.7 gives 3. A maximum of 12 gives all ten.
    if (limit > 0 && limit <= static_cast<double>(waiting))
        count = static_cast<std::size_t>(std::nearbyint(limit));
    const std::string expected = o.stream.substr(o.taken, count);
    const std::string what = std::string(peek ? "PeekData" : "GetData") + " of object " + std::to_string(object);
    // A Long needs four bytes. With fewer the call must raise and leave the buffer alone, so the
    // model does not move on either.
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
        // Copied in the machine's own byte order, which is how the layer is expected to read the
        // Long.
        std::int32_t value = 0;
        std::memcpy(&value, expected.data(), 4);
        if (data.Type() != VarType::I4 || data.Int32() != value)
            Record("data", what + " did not give the Long of the first four bytes");
    }
    else if (data.Type() != VarType::I4 || data.Int32() != -777)
    {
        Record("data", what + " with an unknown type changed the data");
    }
    // The whole count is taken, also for a Long: with ten bytes waiting and no maximum, the value
    // comes from the first four and all ten are gone. An unknown type takes them too, though it
    // gives no data. PeekData takes nothing.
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
    CloseAwaitEnds(object); // a close of its own ends what an earlier one awaited
    Invoke(object, "CloseSocket() in state " + std::to_string(before), [&] { o.owner->CloseSocket(); });
    // A close that throws the socket away drops what waits to be sent.
    if (!o.weak.expired() && o.raw->SocketHandle() == INVALID_SOCKET)
        o.pending.clear();
    // A connection's close goes on: it ends in OnClose, or in OnError. (Not
    // so a socket that is no connection, which an Accept took as one.)
    const sim::Socket* connection = m_Net.Find(handle);
    if (before == StateConnected && !o.weak.expired() && o.raw->SocketHandle() == handle &&
        o.raw->State() == StateClosing && connection != nullptr && connection->phase == sim::Socket::Connected)
    {
        o.closeAwaited = m_Net.GenOf(handle);
        o.closeFailures = failures;
        o.closeReceiverKept = o.receiver != nullptr && !o.receiver->deleted;
    }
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
    CloseAwaitEnds(object); // the object's socket is the owner's business again
    const long connection = MainGen(object);
    const bool raised =
        Invoke(object, "Connect(\"" + host + "\", " + std::to_string(port) + ") in state " + std::to_string(before),
               [&] { o.owner->Connect(host, port); });
    // A Connect that throws the object's connection away drops what waits to
    // be sent on it.
    if (connection != 0 && !o.weak.expired() && MainGen(object) != connection && o.pendingGen == connection)
        o.pending.clear();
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
    CloseAwaitEnds(object);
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
    CloseAwaitEnds(object);
    const bool raised =
        Invoke(object,
               "Accept(" + (request == INVALID_SOCKET ? std::string("INVALID_SOCKET") : Describe(requestGen)) +
                   ") in state " + std::to_string(before),
               [&] { o.owner->Accept(request); });
    // What a failed Accept left stays until a call changes it; an Accept of
    // INVALID_SOCKET changes nothing.
    if (request != INVALID_SOCKET)
        o.lastAcceptRaised = raised;
    if (isRequest && !raised && m_Net.GenOf(request) == requestGen && o.raw->SocketHandle() == request)
    {
        m_Owners[requestGen] = Owner{object, Owner::Main};
        std::erase(m_Requests, request);
        o.pending.clear();
        o.pendingGen = requestGen;
        o.datagramWaits = false;
        o.lastPart = -1;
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
    // inet_ntoa gives a buffer that its next call may overwrite, so the text is copied into a
    // string at once.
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
        // Recorded after the call, in place of what Sync may have noted, so the socket counts as
        // handed out and not as the object's connection. It must still be closed when the object
        // ends.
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
    // Counts how deep message processing is nested. A handler starts another round only below a
    // depth of 3, which bounds the recursion of handlers that pump messages whose handlers pump
    // again.
    ++m_Depth;
    for (std::size_t i = 0; i < count && !m_Fault; ++i)
        if (!m_Net.PumpOne())
            break;
    --m_Depth;
}

void Simulation::HandlerAction(int object, const std::string& what, SOCKET request)
{
    // A request is recorded as held by the listening object until somebody accepts it. In about
    // half the cases with a free slot a new object accepts it; otherwise an existing one may, the
    // listener included, or nobody does and it stays in m_Requests.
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
    // At most six handler actions in a step. Without a limit, a handler that closes and connects
    // again could keep producing events for itself. Requests are handled above and are not
    // counted.
    if (m_Handlers >= 6)
        return;
    // A reconnect from the drain of the peer's close, now and then.
    if (what.starts_with("OnDataArrival") && Delivery() != nullptr && Delivery()->event == FD_CLOSE && m_Rng.Chance(25))
    {
        // The object gets a new socket while the FD_CLOSE of its old one is still being handled.
        // Whatever the layer does next for the old connection must not touch the new one.
        ++m_Handlers;
        CloseSocket(object);
        Connect(object, m_Rng.Chance(30));
        return;
    }
    if (!m_Rng.Chance(40))
        return;
    ++m_Handlers;
    const Object& o = m_Objects[object];
    // Sixteen equal chances; the cases sharing a branch, such as the three for GetData, make it
    // more likely. Many of these change or end the very object whose event is being delivered.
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
        // The object goes away inside its own event, so the layer must not use the receiver, or
        // the object once it has ended, after the handler returns.
        Release(object);
        break;
    case 8:
    {
        // Acts on an object other than the one whose event this is, or on this one if it is picked
        // again. An event of one object can thus end or close another in the middle of a delivery.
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
        // Two kinds of exception, because the layer's own error type and a foreign one may take
        // different ways through its handlers.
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
        // For a datagram object the host changes while an earlier datagram may still wait. Its
        // recorded destination stays as it was, so the sentTo hook reports a datagram that follows
        // the new host.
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
            const std::size_t size = m_Net.options.largeDatagrams && m_Rng.Chance(30)
                                         ? sim::kLargestDatagram - m_Rng.Below(40)
                                         : 1 + m_Rng.Below(300);
            m_Net.DatagramArrives(handle, Bytes(size), "127.0.40.5:" + std::to_string(5000 + m_Rng.Below(3)));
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

// ---- the checks of the events' numbers and counts ----------------------------

// progress: the numbers of OnSendProgress add up to what was given: the part
// just gone out, and the bytes given to SendData that still wait.
void Simulation::CheckProgress(int object)
{
    Object& o = m_Objects[object];
    const bool udp = o.raw->Protocol() != ProtocolTcp;
    const long gen = m_Net.GenOf(o.raw->SocketHandle());
    const std::size_t waiting =
        udp ? (o.datagramWaits ? o.datagram.size() : 0) : (gen != 0 && gen == o.pendingGen ? o.pending.size() : 0);
    const std::string what = "OnSendProgress " + std::to_string(progressSent) + " " +
                             std::to_string(progressRemaining) + " of object " + std::to_string(object);
    // A datagram that waits for its host's address tells that none went yet.
    const bool noneYet = udp && o.datagramWaits && progressSent == 0;
    if (progressRemaining < 0 || static_cast<std::size_t>(progressRemaining) != waiting)
        Record("progress", what + ": " + std::to_string(waiting) + " bytes given to SendData wait");
    else if (o.lastPart < 0 ? !noneYet : progressSent != o.lastPart)
        Record("progress",
               what + ": " +
                   (o.lastPart < 0 ? std::string("no part went out since the one before")
                                   : "the part that went out had " + std::to_string(o.lastPart) + " bytes"));
    o.lastPart = -1;
}

// completion: one OnSendComplete per send that went out.
void Simulation::CheckCompletion(int object)
{
    Object& o = m_Objects[object];
    if (!o.completeOwed)
        Record("completion", "OnSendComplete of object " + std::to_string(object) +
                                 ", and no send of it has gone out whole since the one before");
    o.completeOwed = false;
}

// arrival: one OnDataArrival per arrival that brought bytes.
void Simulation::CheckArrival(int object)
{
    Object& o = m_Objects[object];
    if (!o.arrived)
        Record("arrival",
               "OnDataArrival of object " + std::to_string(object) + ", and no bytes arrived since the one before");
    o.arrived = false;
}

// close: a CloseSocket of a connection ends in OnClose or OnError, once the
// network is at rest (unless a call failed on the way, or the owner took
// the object elsewhere meanwhile).
void Simulation::CheckClosesEnded()
{
    for (int i = 0; i < kSlots && !m_Fault; ++i)
    {
        const Object& o = m_Objects[i];
        if (!o.used || o.weak.expired() || o.closeAwaited == 0 || m_Net.failuresUsed != o.closeFailures)
            continue;
        if (MainGen(i) == o.closeAwaited)
            Record("close", "CloseSocket of object " + std::to_string(i) + " never ended: state " +
                                std::to_string(o.raw->State()) + " with " + Describe(o.closeAwaited) +
                                ", and neither OnClose nor OnError");
        else if (o.closeReceiverKept)
            Record("close", "CloseSocket of object " + std::to_string(i) + " ended " + Describe(o.closeAwaited) +
                                " with neither OnClose nor OnError");
    }
}

// datagram: a datagram that arrives reaches the owner: as data, or, when its
// receive fails (one larger than the buffer: WSAEMSGSIZE), as OnError.
void Simulation::CheckDatagramTold(const Frame& frame)
{
    if (m_Fault || frame.datagramLost == 0 || frame.object < 0 || Expired(frame.object))
        return;
    const Object& o = m_Objects[frame.object];
    const bool listening = o.receiver != nullptr && o.receiver->attached && !o.receiver->deleted;
    if (listening && frame.errorTo.count(frame.object) == 0 && frame.handlerThrew.empty() &&
        frame.called.count(frame.object) == 0)
        Record("datagram", "a datagram of " + std::to_string(frame.datagramLost) + " bytes to object " +
                               std::to_string(frame.object) + " could not be received (" +
                               std::to_string(frame.datagramError) + "), and no OnError told");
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
        // What it held as its own is nobody's now (a socket whose close
        // Winsock refused): not the connection of the next object made in
        // its slot.
        std::erase_if(m_Owners,
                      [i](const auto& entry) { return entry.second.object == i && entry.second.kind == Owner::Main; });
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
        if (state == StateError && !o.givenInError && !o.pending.empty())
            m_Objects[i].failureTold = true;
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
    // Each round empties the queue, lets the network answer, and goes round again, because each
    // answer brings new notifications. A connect completed in one round is seen by the layer in
    // the next, which may lead to a send, a read and a close in later ones. It ends when a round
    // changed nothing.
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
            // The handles were collected at the start of the round, and the socket may have gone
            // since.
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
            // Looked up again after each action of the network, so that no pointer from before the
            // action is used.
            socket = m_Net.Find(handle);
            if (socket != nullptr && socket->phase == sim::Socket::Connecting)
            {
                m_Net.CompleteConnect(handle, 0);
                changed = true;
            }
            socket = m_Net.Find(handle);
            // This side has finished sending, so the peer answers by closing. That lets a graceful
            // close complete; without it a closing object would wait for its peer for ever.
            if (socket != nullptr && socket->shutDown && !socket->fin && !socket->reset)
            {
                m_Net.PeerCloses(handle);
                changed = true;
            }
        }
        // Goes on until the list is empty; each completion takes one lookup off it.
        while (!m_Net.PendingLookups().empty())
        {
            m_Net.CompleteLookup(m_Net.PendingLookups().front().task, true);
            changed = true;
        }
        if (!changed && m_Net.Quiet())
            return true;
    }
    // Reached when a fault was recorded or 2000 rounds were not enough. Finish then skips what
    // holds only for a network at rest.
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
        // (StateError: the failure was raised as OnError, also when no
        // receiver was there to hear it; not so for bytes given afterwards.)
        const bool failureTold = o.raw->State() == StateError && !o.givenInError;
        if (o.pendingGen == gen && !o.pending.empty() && !o.errorSeen && socket->phase == sim::Socket::Connected &&
            !socket->reset && !socket->peerGone && !failureTold)
            Record("bytes", std::to_string(o.pending.size()) + " bytes given to SendData by object " +
                                std::to_string(i) + " never went out, although its peer reads");
        else if (socket->closeDelivered && !socket->udp && !socket->closeFailed)
            Record("liveness", Describe(gen) + " stays open after its peer's close was handled");
        // Also when the notification was lost to a full queue: the layer asks
        // its sockets once the queue has drained.
        else if (!socket->udp && o.raw->State() == StateConnecting &&
                 (socket->phase == sim::Socket::Connected || socket->phase == sim::Socket::Failed))
            Record("liveness", Describe(gen) + " stays connecting although its connect " +
                                   (socket->phase == sim::Socket::Failed ? "failed" : "completed"));
        else if (!socket->udp && !socket->closeFailed && socket->closeSignalled && (socket->events & FD_CLOSE) != 0)
            Record("liveness", Describe(gen) + " stays open after its peer's close");
        else if (socket->phase == sim::Socket::Listening && socket->pendingAccepts > 0 &&
                 (socket->events & FD_ACCEPT) != 0 && o.raw->State() == StateListening)
            Record("liveness",
                   Describe(gen) + " leaves " + std::to_string(socket->pendingAccepts) + " connections unaccepted");
        else if (socket->udp && !socket->datagrams.empty() && (socket->events & FD_READ) != 0 &&
                 socket->recvFailures == 0) // (a receive failed on demand brings no further FD_READ)
            Record("liveness",
                   Describe(gen) + " leaves " + std::to_string(socket->datagrams.size()) + " datagrams unread");
    }
    if (!m_Fault && atRest)
        CheckClosesEnded();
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
    // The marks are set before the references go. The receivers are then cut off from the
    // simulation, so the pumping below can reach no check and no handler.
    for (auto& o : m_Objects)
    {
        if (o.receiver != nullptr)
            o.receiver->deleted = true;
        o.owner.reset();
    }
    for (auto& receiver : m_Receivers)
        receiver->sim = nullptr;
    // Completing a lookup puts its result into the queue, so pumping and completing alternate.
    // Twenty rounds bound this in case a faulty run never comes to rest.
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
        // All handles ever selected are tried, as after a fault it is not known which are still
        // registered. One that raises must not keep the others from being removed, so exceptions
        // are dropped here.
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
    // Processes whatever the unregistering has posted.
    m_Net.PumpAll();
}

// ---- seeds, schedules and shrinking ------------------------------------------

std::vector<Step> Schedule(std::uint64_t seed)
{
    Rng rng(MixSeed(seed));
    int total = 0;
    for (const StepInfo& step : kSteps)
        total += step.weight;
    const std::size_t length = 60 + rng.Below(140);
    std::vector<Step> steps;
    // A start that gets the objects going.
    steps.push_back({StepKind::Create, rng.Next()});
    steps.push_back({StepKind::Create, rng.Next()});
    while (steps.size() < length)
    {
        int pick = static_cast<int>(rng.Below(static_cast<std::size_t>(total)));
        int kind = 0;
        while (pick >= kSteps[kind].weight)
            pick -= kSteps[kind++].weight;
        steps.push_back({static_cast<StepKind>(kind), rng.Next()});
    }
    return steps;
}

// A schedule as source text, for the table of former hunts' traces.
std::string StepsRow(std::uint64_t seed, const std::vector<Step>& steps)
{
    std::ostringstream row;
    row << "    {" << seed << "u, {";
    for (std::size_t i = 0; i < steps.size(); ++i)
        row << (i == 0 ? "" : ", ") << "{StepKind::" << kSteps[static_cast<int>(steps[i].kind)].name << ", 0x"
            << std::hex << steps[i].seed << std::dec << "u}";
    row << "}},";
    return row.str();
}

// Counts all runs of the process, those made while shrinking included, and gives each its own
// range of handles.
int g_Runs = 0;

// Whether the layer is at rest, as a run must find it: a run that a fault
// before left something behind proves nothing.
bool LayerAtRest()
{
    // Must name everything that Finish demands to be gone. If the layer gets new global state,
    // both places need it.
    const auto state = MSocketSupport::State();
    return !state.socketRegistryPresent && state.registeredSockets == 0 && !state.lookupMapsPresent &&
           state.outstandingBlocks == 0 && state.messageWindow == nullptr && !state.winsockStarted;
}

std::optional<Fault> RunOnce(std::uint64_t seed, const std::vector<Step>& steps, std::vector<std::string>* trace)
{
    // This fault belongs to the run before, so the steps given are not played and the trace is
    // left as it was.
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
    // At most 400 reruns, so a long seed cannot hold up the test for ever. When they are used up,
    // the shortest list found so far is returned.
    int budget = 400;
    // Tries large pieces first. With 8 steps it leaves out 1 to 4, then 5 to 8, then pairs, then
    // single steps. A size is repeated as long as a pass removed something. When a pass of single
    // steps removes nothing, no step can be left out any more without losing the fault.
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
            // The start stays where it is after a removal, because the following steps have moved
            // up to it. Only a piece that is needed is passed over.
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
        report << "Rerun: tools/hunt socket 1 " << seed << "\nAs a row of the former hunts' traces:\n"
               << StepsRow(seed, shortest) << "\n";
        ADD_FAILURE() << report.str();
        return;
    }
    const auto seconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count() /
        1000.0;
    if (failed != 0)
    {
        ADD_FAILURE() << failed << " of " << seeds << " seeds from " << first << " failed ("
                      << static_cast<long long>(seconds) << " s); rerun one with tools/hunt socket 1 SEED";
        return;
    }
    std::printf("%llu seeds from %llu kept every promise (%.1f s)\n", static_cast<unsigned long long>(seeds),
                static_cast<unsigned long long>(first), seconds);
}

// Schedules that former hunts found failing, shrunk, each with its seed (the
// seed gives the settling at the end). What each found is in its name.
struct FormerTrace
{
    const char* name;
    std::uint64_t seed;
    std::vector<Step> steps;
};

void PrintTo(const FormerTrace& row, std::ostream* out)
{
    *out << row.name << " (seed " << row.seed << ", " << row.steps.size() << " steps)";
}

class FormerTraces : public ::testing::TestWithParam<FormerTrace>
{
};

TEST_P(FormerTraces, KeepThePromises)
{
    const FormerTrace& row = GetParam();
    std::vector<std::string> trace;
    const auto fault = RunOnce(row.seed, row.steps, &trace);
    if (fault)
    {
        std::ostringstream report;
        report << fault->promise << ": " << fault->detail << "\nTrace:\n";
        for (const auto& line : trace)
            report << "  " << line << "\n";
        ADD_FAILURE() << report.str();
    }
}

std::string RowName(const ::testing::TestParamInfo<FormerTrace>& info)
{
    return info.param.name;
}

// The hunt of seeds 7000001 to 7020000 (before the seeds were mixed).
INSTANTIATE_TEST_SUITE_P(Hunt7000001, FormerTraces,
                         ::testing::Values(
                             // The peer's close drained the stream and its closesocket failed: the
                             // FD_READs posted during the drain find the stream ended, and need
                             // nothing more (the check asked for a receive).
                             FormerTrace{"StaleReadsAfterAClosedStream",
                                         7002270u,
                                         {{StepKind::Create, 0x3ea0757e2267ea0fu},
                                          {StepKind::ConnectAddress, 0x43ce1c69cb5eee43u},
                                          {StepKind::ConnectDone, 0x9888717c1364ebf9u},
                                          {StepKind::Detach, 0xb17309ae9381e74u},
                                          {StepKind::FailSomething, 0x61dbb4e96e20aeaeu},
                                          {StepKind::PeerSends, 0xbd7ee86d90a72148u},
                                          {StepKind::PeerCloses, 0x1722b093e4058e0u}}},
                             // A send that fails at FD_WRITE: no FD_WRITE comes again, so the
                             // rest never goes out; the owner must hear of it (OnError).
                             FormerTrace{"SendFailingAtFdWrite",
                                         7017371u,
                                         {{StepKind::Create, 0xed1c81971cdc8c0bu},
                                          {StepKind::ConnectName, 0xc9cb0671cdb886e8u},
                                          {StepKind::LookupDone, 0x39977e53a32a5ccu},
                                          {StepKind::PumpAll, 0xa987bedad04cbd82u},
                                          {StepKind::ConnectDone, 0x434722b5b83ba43u},
                                          {StepKind::Send, 0xb220a4cb8f7e6b4du},
                                          {StepKind::PumpSome, 0x1364aa550387053fu},
                                          {StepKind::FailSomething, 0x1147366989731e0du}}},
                             // A socket whose close Winsock refused outlives its object; a new
                             // object in the same slot is not its holder (the check took it for one).
                             FormerTrace{"LeftoverOfAnEndedObject",
                                         7018421u,
                                         {{StepKind::Create, 0xd3d5442ce0ad5cdeu},
                                          {StepKind::FailSomething, 0xe943faa454f0b7c8u},
                                          {StepKind::FailSomething, 0xab3af66eb92aa1f6u},
                                          {StepKind::ConnectName, 0xcc1574b4127779ddu},
                                          {StepKind::Release, 0x562471c25d290175u},
                                          {StepKind::Create, 0x5e1e3cae8c326aa9u},
                                          {StepKind::AcceptAny, 0xa372bc4abd02322fu}}},
                             // A registration that waited silent for a fence the full queue
                             // refused, whose late WSAAsyncSelect at the retry fails: nothing
                             // selected it again, its connect never reported, the object stayed
                             // StateConnecting and the window stayed.
                             FormerTrace{"LateSelectionFails",
                                         7007522u,
                                         {{StepKind::Create, 0x32250b7561c9743fu},
                                          {StepKind::ConnectName, 0xa6312dad095b69b7u},
                                          {StepKind::ConnectAddress, 0xce0216509692cdcfu},
                                          {StepKind::FailSomething, 0xca28f4f2eb8a6d61u},
                                          {StepKind::Flood, 0x28f300d4cf633d78u},
                                          {StepKind::ConnectDone, 0xa6c7705b51520a20u},
                                          {StepKind::Close, 0xba7b5e61016d9ee9u},
                                          {StepKind::ConnectAddress, 0xf7ad85b6a6d8041fu}}}),
                         RowName);

// The hunts of mixed seeds from 50000001 and 60000001.
INSTANTIATE_TEST_SUITE_P(Hunt50000001, FormerTraces,
                         ::testing::Values(
                             // An FD_WRITE owed since a refused post, delivered by the retry timer
                             // inside a handler of the peer's close, ends that close: OnClose comes
                             // from the retry when the socket has gone (the check took it for
                             // another connection's).
                             FormerTrace{"OwedWriteEndsTheClose",
                                         50004576u,
                                         {{StepKind::Create, 0xf03fb837f6358829u},
                                          {StepKind::Create, 0x1000960d24f931eau},
                                          {StepKind::Create, 0x6b52586a5f5f9f3cu},
                                          {StepKind::Create, 0xa8dc69cc5660cf9du},
                                          {StepKind::Listen, 0xd42bc93db0fd5140u},
                                          {StepKind::Incoming, 0x2aacf163357112a7u},
                                          {StepKind::PumpSome, 0x334dbf4c51e84e78u},
                                          {StepKind::FailSomething, 0x9bc63472e36e1e7fu},
                                          {StepKind::Send, 0xdf2e786506fb4538u},
                                          {StepKind::PeerCloses, 0xd5c8a991e3a4d3d0u}}},
                             // A send that fails at FD_WRITE while the next closesocket fails too:
                             // the connection's OnError must come although its socket stays.
                             FormerTrace{"SendAndCloseFailingAtFdWrite",
                                         50070621u,
                                         {{StepKind::Create, 0x92f4f31bbc7dbf95u},
                                          {StepKind::ConnectAddress, 0x3aa987032753feb3u},
                                          {StepKind::FailSomething, 0xca5a8b5c25bb7b9u},
                                          {StepKind::ConnectDone, 0x81d6c996082f1454u},
                                          {StepKind::Send, 0xf1efb8af85af8ab4u},
                                          {StepKind::PumpSome, 0xcf6eec80d6e4fe1du},
                                          {StepKind::FailSomething, 0x8ffbb1184b76c140u}}},
                             // An object whose Accept failed is left connected without a socket
                             // until a call changes it; an Accept of INVALID_SOCKET changes nothing
                             // (the check forgot the failed Accept).
                             FormerTrace{"AcceptOfNothingAfterAFailedAccept",
                                         50014066u,
                                         {{StepKind::Create, 0x2f2321a6698039a3u},
                                          {StepKind::Create, 0x3b10956f8b4372c5u},
                                          {StepKind::Create, 0x77d2e68506e73949u},
                                          {StepKind::Create, 0x23cf1ffc8f56fc7bu},
                                          {StepKind::Listen, 0x507f2158b7844a39u},
                                          {StepKind::Release, 0x77a1b06a735221f3u},
                                          {StepKind::Release, 0x3b0e0aeabedf1527u},
                                          {StepKind::Release, 0xe5b63279a1b47a74u},
                                          {StepKind::Create, 0x6bfaaabf89029827u},
                                          {StepKind::ConnectAddress, 0xac9d3ba39d66e0c7u},
                                          {StepKind::ConnectDone, 0x75fbfbd23d35d65eu},
                                          {StepKind::FailSomething, 0x5be69b8cf88ea8cu},
                                          {StepKind::Incoming, 0xba93e677cdaba1f2u},
                                          {StepKind::PumpSome, 0x80a4568e1d0989d7u},
                                          {StepKind::AcceptAny, 0xcfa2d056b8ac84deu}}},
                             // A handed-out socket waiting for its late selection, closed by its
                             // owner: the retry gives it up (trying again for ever, the queue
                             // never drained).
                             FormerTrace{"SelectionOfAClosedHandedOutSocket",
                                         50023728u,
                                         {{StepKind::Create, 0xf33592f8484b2231u},
                                          {StepKind::Create, 0x19299e47a12bf36eu},
                                          {StepKind::ConnectAddress, 0xafbab1416e5a828bu},
                                          {StepKind::HandOut, 0xe27b87290ff25ca2u},
                                          {StepKind::Release, 0x2fef59702b4fc533u},
                                          {StepKind::OwnerClosesHandedOut, 0xb12e536df648d134u},
                                          {StepKind::HandOut, 0xec3030a8c84352deu},
                                          {StepKind::Flood, 0x4b4cc31360f70851u},
                                          {StepKind::HandOut, 0xbe6d9c1970e1b12fu},
                                          {StepKind::OwnerClosesHandedOut, 0x6331485117d7fdbu}}},
                             // A Connect from the drain of the peer's close throws the connection
                             // away, and with it the bytes still waiting to be sent (the check
                             // still waited for them).
                             FormerTrace{"ConnectInTheDrainDropsWhatWaits",
                                         50140794u,
                                         {{StepKind::Create, 0x264e7d1219934458u},
                                          {StepKind::ConnectAddress, 0xb1471b6c3beaa74du},
                                          {StepKind::FailSomething, 0x79b2cecd6cdb7ab2u},
                                          {StepKind::ConnectDone, 0x9f05e649bd10e52bu},
                                          {StepKind::PeerSends, 0x5e0096a027a96221u},
                                          {StepKind::PumpSome, 0x1b45527e2033306fu},
                                          {StepKind::PeerHalfCloses, 0x4838dc0b5cb0ddf3u}}},
                             // A registration waiting unselected owes its FD_WRITE without a
                             // refused post; the retry delivers it (the check knew only refused
                             // posts).
                             FormerTrace{"OwedWriteOfAnUnselectedRegistration",
                                         50037545u,
                                         {{StepKind::Create, 0x320023c9ebad9d53u},
                                          {StepKind::Create, 0x14ed13f79d95aa81u},
                                          {StepKind::ConnectAddress, 0x80db870443f96030u},
                                          {StepKind::ConnectDone, 0x326acc2dbdad409fu},
                                          {StepKind::PeerSends, 0x5e27985cc2fef3cbu},
                                          {StepKind::PumpSome, 0x43320e7096ff4cd1u},
                                          {StepKind::ConnectName, 0xcb100e12dcb0b71du},
                                          {StepKind::Flood, 0x365902c44d908e10u},
                                          {StepKind::HandOut, 0x4fee817fb4524bb4u},
                                          {StepKind::Release, 0x6b9be448fe957aeau},
                                          {StepKind::Create, 0x3ab5e111040d8bb1u},
                                          {StepKind::AcceptAny, 0x2ae9c75ceed2da1du},
                                          {StepKind::ConnectAddress, 0xc1c4819a985dd1b5u},
                                          {StepKind::Create, 0xf9614e91602cfcbfu},
                                          {StepKind::ConnectDone, 0xba2d9270d18cf2bcu},
                                          {StepKind::Create, 0x7532067f5c5dc4cu},
                                          {StepKind::Send, 0xddfcf570e73abd5eu}}},
                             // A send and its connection's closesocket fail at FD_WRITE: OnError,
                             // the socket stays; a SendData afterwards appended behind bytes that
                             // nothing would send any more.
                             FormerTrace{"SendDataAfterAFailedConnection",
                                         60069605u,
                                         {{StepKind::Create, 0xfeb547f18f57b1f8u},
                                          {StepKind::ConnectAddress, 0xacf90007b2b89e67u},
                                          {StepKind::ConnectDone, 0x2333afce5173a9d2u},
                                          {StepKind::Send, 0x87f645e577e36ef5u},
                                          {StepKind::PumpSome, 0x4b7bf222474b77e0u},
                                          {StepKind::PeerReads, 0x1dccb60115a073a2u},
                                          {StepKind::FailSomething, 0x94dbf6560d236223u},
                                          {StepKind::FailSomething, 0x1a25da7924a6586eu},
                                          {StepKind::PumpAll, 0x76755675c306ee31u},
                                          {StepKind::Send, 0x4db43bf24a449ec4u}}},
                             // A send that fails at FD_WRITE with no receiver attached, whose
                             // closesocket fails: OnError told nobody, the socket stayed; the
                             // peer's FD_CLOSE then brings OnClose to a receiver attached again
                             // (the check did not count an OnError that no receiver heard).
                             FormerTrace{"OnCloseAfterAFailureToldToNoReceiver",
                                         60023585u,
                                         {{StepKind::Create, 0x73fba4fb57af64d2u},
                                          {StepKind::Create, 0x5037ece128b74805u},
                                          {StepKind::Create, 0x97f8d6304a27ce38u},
                                          {StepKind::Create, 0xe121434f7f95b236u},
                                          {StepKind::ConnectAddress, 0x770ab9d92257b715u},
                                          {StepKind::ConnectDone, 0xb8ad531e787ef8a6u},
                                          {StepKind::PeerSends, 0x58110cd7483f52fcu},
                                          {StepKind::PumpAll, 0x3d0a6e7be80df1cbu},
                                          {StepKind::Send, 0x5db3a2162f74558fu},
                                          {StepKind::FailSomething, 0xdc1e2ed46c1b08ddu},
                                          {StepKind::Listen, 0xa194b308d9fdd3e0u},
                                          {StepKind::PeerReads, 0x11b08ad4635a3d9au},
                                          {StepKind::Incoming, 0xca70ca4582eba95u},
                                          {StepKind::PeerCloses, 0xaa23705c9ecadecdu},
                                          {StepKind::PumpSome, 0x82beff4795043c9au},
                                          {StepKind::Attach, 0x7d9db85f02dac9ecu}}},
                             // A listening object's Accept of a UDP socket fails to register
                             // it: the object took the datagram protocol all the same, and a
                             // SendData then started a datagram in StateListening.
                             FormerTrace{"FailedAcceptOfADatagramSocketKeepsTheProtocol",
                                         60191687u,
                                         {{StepKind::Create, 0x66457f324dd95df1u},
                                          {StepKind::Create, 0x58685398525d31d4u},
                                          {StepKind::Create, 0xbb1f53308d381d84u},
                                          {StepKind::Listen, 0xd4456cd3e6809d14u},
                                          {StepKind::HandOut, 0x202ec88361f38713u},
                                          {StepKind::Release, 0xe753b4c61c540448u},
                                          {StepKind::Release, 0xd07ed6c6bf8bd6e7u},
                                          {StepKind::ConnectAddress, 0xd2bbecca26f8aca0u},
                                          {StepKind::FailSomething, 0x2113273ad621ec13u},
                                          {StepKind::AcceptAny, 0xff5909313b36b90au},
                                          {StepKind::Send, 0x7b558377b4986cd7u}}}),
                         RowName);

// The hunt of mixed seeds from 70000001.
INSTANTIATE_TEST_SUITE_P(Hunt70000001, FormerTraces,
                         ::testing::Values(
                             // A stream's part goes out while no receiver is attached; the object
                             // then takes over a UDP socket, and its datagram waits for its host:
                             // OnSendProgress 0 tells that none went (the check took the untold
                             // part of the stream for this datagram's).
                             FormerTrace{"UntoldPartBeforeADatagramThatWaits",
                                         70152735u,
                                         {{StepKind::Create, 0x33ff60b13d48427du},
                                          {StepKind::Create, 0xc0ec68a9ec087dfau},
                                          {StepKind::Create, 0x4395df6414fe563cu},
                                          {StepKind::FailSomething, 0x1e69312a1397304au},
                                          {StepKind::ConnectAddress, 0x6e011ff4d00be316u},
                                          {StepKind::FailSomething, 0x48171e53f7e57a6cu},
                                          {StepKind::ConnectAddress, 0x87a771c30f322d60u},
                                          {StepKind::Detach, 0xf52a266de0130bd0u},
                                          {StepKind::Create, 0xad2b547d00a34869u},
                                          {StepKind::ConnectAddress, 0x944058a5aee80be4u},
                                          {StepKind::ConnectDone, 0x43a23ef4f007456fu},
                                          {StepKind::Send, 0x255003fe69d0824fu},
                                          {StepKind::AcceptAny, 0x64fadd72760624cbu},
                                          {StepKind::Attach, 0x61b5fff3b8554757u},
                                          {StepKind::Send, 0x5fc65c9672cc0398u}}}),
                         RowName);

// Notifications of a socket the layer no longer follows (a connection request
// it closed, which inherited its listener's selection; a handed-out socket
// that an ended object forgot, still selected), queued when the socket is
// closed, taken by the next socket with the same handle.
INSTANTIATE_TEST_SUITE_P(Registration, FormerTraces,
                         ::testing::Values(
                             // Accept could not register the request (WSAAsyncSelect failed); a
                             // Connect's socket then gets its handle and recv is called on it for
                             // the request's FD_READ.
                             FormerTrace{"ReadOfAFailedAcceptTakenByTheNextSocket",
                                         50054270u,
                                         {{StepKind::Create, 0x2da3b3cce3efa513u},
                                          {StepKind::Create, 0x4641cc59f78926b9u},
                                          {StepKind::Listen, 0xef49e57d6fc7975u},
                                          {StepKind::Incoming, 0xd2c0722be7439c83u},
                                          {StepKind::PumpSome, 0x24ecc2bf60960eceu},
                                          {StepKind::FailSomething, 0xa94d6b221560836eu},
                                          {StepKind::PeerSends, 0xff973c1fe8f09e5du},
                                          {StepKind::AcceptAny, 0xb0f057698a29af71u},
                                          {StepKind::ConnectAddress, 0x7a8bfbff7a4abe53u}}},
                             // A request nobody took, closed under a full queue: a UDP SendData's
                             // socket gets its handle and raises OnSendComplete for its FD_WRITE.
                             FormerTrace{"WriteOfAnUnclaimedRequestTakenByTheNextSocket",
                                         50002843u,
                                         {{StepKind::Create, 0xf3f97919dc0c931du},
                                          {StepKind::Create, 0x67cc492c79e44789u},
                                          {StepKind::Release, 0x75da7155a0ba980du},
                                          {StepKind::Create, 0x16d63c67cb037f0du},
                                          {StepKind::Create, 0x8a613e2239f90d27u},
                                          {StepKind::ConnectAddress, 0x6714c9932d1ed292u},
                                          {StepKind::Create, 0x2e0ea3f39faf92edu},
                                          {StepKind::Datagram, 0xa04e4030c7e9774du},
                                          {StepKind::Listen, 0x6cd68319b35cf130u},
                                          {StepKind::Release, 0x64f41d0997979cf8u},
                                          {StepKind::PumpSome, 0x642b8d4ab36d9425u},
                                          {StepKind::Detach, 0x994bd451309f29e9u},
                                          {StepKind::Close, 0x13f1fca22de3a556u},
                                          {StepKind::Incoming, 0x642627c7d431084du},
                                          {StepKind::Flood, 0x6daf421e26ed6d84u},
                                          {StepKind::Create, 0x81499c9f696529cau},
                                          {StepKind::PumpSome, 0x84e1b748ba70de94u},
                                          {StepKind::Send, 0xac776977fb8461d3u}}},
                             // The object's end forgets a socket it handed out but leaves it
                             // selected onto the window; a datagram's FD_READ, still queued when
                             // the owner has closed it, is taken by the next socket with its
                             // handle (a Connect's).
                             FormerTrace{"NotificationOfAForgottenHandedOutSocket",
                                         50053801u,
                                         {{StepKind::Create, 0x2eea10bf7709c59eu},
                                          {StepKind::HandOut, 0xc3df96803943c6cu},
                                          {StepKind::Create, 0x37e0f27c57b30da4u},
                                          {StepKind::ConnectName, 0x1594a924cf5fb2c5u},
                                          {StepKind::Release, 0xff21e6deba32e8f3u},
                                          {StepKind::Datagram, 0xc23ab955274265d2u},
                                          {StepKind::Close, 0xbbd0cbd3b52363e3u},
                                          {StepKind::OwnerClosesHandedOut, 0x3e494079e9ce6846u},
                                          {StepKind::ConnectName, 0x22d59c495b8f2e79u}}},
                             // Accept ends a request's record, then neither selects nor closes
                             // it: still selected under the listener's message, without a record.
                             // Its FD_READ comes after the fence; a second Accept fails the same
                             // way but closes it, with no fence behind that FD_READ, and a
                             // Connect's socket gets its handle and that message.
                             FormerTrace{"ReadOfAnUnclosedRequestTakenByTheNextSocket",
                                         72148087u,
                                         {{StepKind::Create, 0x3d046847fc7ee9f3u},
                                          {StepKind::Create, 0xfc68b0465b563d80u},
                                          {StepKind::Listen, 0x8cf7d05bf412c553u},
                                          {StepKind::FailSomething, 0x82b920ced63b3021u},
                                          {StepKind::FailSomething, 0xdda28a5be7f58435u},
                                          {StepKind::FailSomething, 0x26d17d0f3d8db0e7u},
                                          {StepKind::Incoming, 0x3807395a20a01200u},
                                          {StepKind::Create, 0xdc10a0747a29c228u},
                                          {StepKind::PumpSome, 0xc84f63a8a79da094u},
                                          {StepKind::PeerSends, 0xee891b28f099eeb1u},
                                          {StepKind::AcceptAny, 0x93a5b42f96413665u},
                                          {StepKind::Create, 0x455d45fe694e909eu},
                                          {StepKind::ConnectAddress, 0x31a60e92f5be0113u}}},
                             // A closed listener's fence is refused by the full queue; a request
                             // another listener accepts then gets its handle and the same
                             // message, held by that record, and is left without a record. Once
                             // the old record has retired, the request's FD_READ is queued; an
                             // Accept that cannot select it closes it with no fence behind that
                             // FD_READ, and a Connect's socket gets its handle and that message.
                             FormerTrace{"ReadOfARequestUnderAHeldMessageTakenByTheNextSocket",
                                         120058517u,
                                         {{StepKind::Create, 0x245f4ba4d594ad1u},
                                          {StepKind::Create, 0x3587397709cdca9du},
                                          {StepKind::Create, 0x7c41b70f6140d093u},
                                          {StepKind::ConnectName, 0xec9603c3cea60a28u},
                                          {StepKind::Listen, 0xdc13f41bf9a64de5u},
                                          {StepKind::Incoming, 0xc362641056237543u},
                                          {StepKind::PumpSome, 0x7f5796c9a791d126u},
                                          {StepKind::Listen, 0x469e6cb6af8e32feu},
                                          {StepKind::PeerResets, 0x57095a40c5f3c8dau},
                                          {StepKind::PumpSome, 0xe4dd255680659691u},
                                          {StepKind::Incoming, 0xd19bb8ab5598ae75u},
                                          {StepKind::FailSomething, 0xa7193904721b71eeu},
                                          {StepKind::Close, 0x60277aaddea0c282u},
                                          {StepKind::PumpAll, 0xe07de028570bd96au},
                                          {StepKind::FailSomething, 0xf4f2aba60a31d35bu},
                                          {StepKind::PeerSends, 0xdf45bb80717d3c95u},
                                          {StepKind::AcceptAny, 0x5aed03771ce1389bu},
                                          {StepKind::ConnectAddress, 0x8cf6eecf7cad5aedu}}}),
                         RowName);
// The hunt of seeds 93000001 on, with lost notifications: a full queue
// refused a fence of the layer's, then the peer's FD_CLOSE, lost; the object's
// CloseSocket after it waited for it for good.
INSTANTIATE_TEST_SUITE_P(LostNotifications, FormerTraces,
                         ::testing::Values(FormerTrace{"LostCloseDuringTheWaitOfCloseSocket",
                                                       93006702u,
                                                       {{StepKind::Create, 0x78cd8a0c603b9260u},
                                                        {StepKind::Create, 0x5b1d237eff0f4071u},
                                                        {StepKind::Create, 0xfe86dc89a4733c88u},
                                                        {StepKind::Create, 0xb30dc457a765122fu},
                                                        {StepKind::HandOut, 0xbd1a6862f114eef9u},
                                                        {StepKind::ConnectAddress, 0x25559393ed944327u},
                                                        {StepKind::OwnerClosesHandedOut, 0x9485fa5afe18998cu},
                                                        {StepKind::Flood, 0x739ad5960b59bcc9u},
                                                        {StepKind::ConnectDone, 0x6567122cc700e8b1u},
                                                        {StepKind::ConnectName, 0x4e5bbe7c197c1632u},
                                                        {StepKind::Close, 0x9b8979e0fe1c1513u},
                                                        {StepKind::PeerHalfCloses, 0xc295b4ad43f9371au},
                                                        {StepKind::PumpAll, 0x4a03e9e6a48968f4u},
                                                        {StepKind::Release, 0x12e8f8c1f3d99848u},
                                                        {StepKind::Close, 0xa1f10f397b66fd53u}}},
                                           // The retry's recovery, run by a timer inside a
                                           // lookup result's handler, receives a datagram that
                                           // sets the remote end: another dispatch, as any
                                           // nested notification is.
                                           FormerTrace{"DatagramRecoveredInsideALookupResult",
                                                       120150426u,
                                                       {{StepKind::Create, 0xe8df001f6ca359fdu},
                                                        {StepKind::FailSomething, 0xe8c105a09baad185u},
                                                        {StepKind::ConnectAddress, 0x39c1a80aae0e8140u},
                                                        {StepKind::FailSomething, 0x9acb48413cc27027u},
                                                        {StepKind::Send, 0x937af3fd048f0e3cu},
                                                        {StepKind::Datagram, 0xf3711a2a292ea32u},
                                                        {StepKind::PumpAll, 0x14b1161b29b0324fu},
                                                        {StepKind::LookupDone, 0x73c1f885f3794461u},
                                                        {StepKind::PumpAll, 0xf02ff7b28b6ea3dcu}}},
                                           // A failed Listen left an accepted connection Error
                                           // with a send under way; the peer's read brought an
                                           // FD_WRITE the full queue lost, and the retry did not
                                           // ask a socket in that state.
                                           FormerTrace{"LostWriteOfASendUnderWayInError",
                                                       94065830u,
                                                       {{StepKind::Create, 0xb0397e3887dde135u},
                                                        {StepKind::Create, 0x7a705818995b7788u},
                                                        {StepKind::Listen, 0x92f00649cb1ac6u},
                                                        {StepKind::Incoming, 0xadf97671576480f1u},
                                                        {StepKind::PumpAll, 0xb2fac040aeede946u},
                                                        {StepKind::Create, 0x1f37a80fc1a88337u},
                                                        {StepKind::Release, 0x6d732f09a8f40393u},
                                                        {StepKind::Create, 0xff676645c77df3a4u},
                                                        {StepKind::Incoming, 0x460707f4d598f1beu},
                                                        {StepKind::PumpSome, 0x1fd944a337739039u},
                                                        {StepKind::Listen, 0x9dbd267dfa6e8b14u},
                                                        {StepKind::ConnectAddress, 0xcbac9314eedfd893u},
                                                        {StepKind::FailSomething, 0x3375fa03e418b09au},
                                                        {StepKind::Send, 0x1170f19010325a4cu},
                                                        {StepKind::Flood, 0x6b569473802d16c2u},
                                                        {StepKind::ConnectDone, 0xa7f6b66f73586526u},
                                                        {StepKind::ConnectName, 0xc5f78b42e3b0eb8bu},
                                                        {StepKind::PeerReads, 0xc0e75faefdb63a74u}}}),
                         RowName);

// Seeds 1 to 30000 (and a commit's batch) once notifications could be lost
// from a refused post until the queue drained, SetTimer could fail while the
// queue was full, and the end of a run asked for connects told, closes acted
// on and connections accepted.
INSTANTIATE_TEST_SUITE_P(DrainedQueue, FormerTraces,
                         ::testing::Values(
                             // The retry timer could not be set while the queue was full; the
                             // owed fence went out at the next notification and nothing was owed
                             // any more, so the timer was never asked for again and the lost
                             // FD_CONNECT was never asked for.
                             FormerTrace{"TimerRefusedWhileFullIsAskedForAgain",
                                         1596u,
                                         {{StepKind::Create, 0xc03c83cb1d2f8c4u},
                                          {StepKind::Create, 0x5570662d45dc51dcu},
                                          {StepKind::Create, 0xb16e9f800d2ae008u},
                                          {StepKind::Listen, 0xa9491743ddd4302bu},
                                          {StepKind::Incoming, 0xdf36dbe60efe702eu},
                                          {StepKind::FailSomething, 0x15c71aaca526c965u},
                                          {StepKind::ConnectAddress, 0xd8aea05cd791f7aau},
                                          {StepKind::HandOut, 0x1c21ae45d181a93du},
                                          {StepKind::OwnerClosesHandedOut, 0x3540923445ce6798u},
                                          {StepKind::Flood, 0xcde271f4d66b3952u},
                                          {StepKind::ConnectName, 0x8d52809987bbfcf3u},
                                          {StepKind::Close, 0xef6016aaf4ee1a72u},
                                          {StepKind::ConnectDone, 0x8e08c8065a2d4fcbu}}},
                             // A failed Listen left Error on a working connection whose peer's
                             // FD_CLOSE was lost; the retry asked no stream in that state.
                             FormerTrace{"LostCloseOfAConnectionInError",
                                         1231u,
                                         {{StepKind::Create, 0x774ea36bc0584b9u},
                                          {StepKind::ConnectAddress, 0xa1d4fad17676e7ffu},
                                          {StepKind::Create, 0x38766274d8d11f2eu},
                                          {StepKind::ConnectDone, 0xe07bacdb1b526ddeu},
                                          {StepKind::ConnectName, 0xe65e3d61374dfbedu},
                                          {StepKind::PumpSome, 0x4bb4c82f0288f11au},
                                          {StepKind::Create, 0xb78301798c4a532du},
                                          {StepKind::FailSomething, 0x5cb64d43fc1f949du},
                                          {StepKind::Create, 0x52d425be5591c29au},
                                          {StepKind::Close, 0x3b204482870b956du},
                                          {StepKind::PeerCloses, 0xa70de35307c36706u},
                                          {StepKind::Listen, 0x77894942a0363e18u}}},
                             // The retry read 64 times from a connection with small receives
                             // and stopped with bytes left; the peer's close behind them, lost,
                             // was never asked for.
                             FormerTrace{"LostCloseBehindMoreThanOneAskingReads",
                                         29328u,
                                         {{StepKind::Create, 0x3586eeb9575d8071u},
                                          {StepKind::Listen, 0x2dadb8c920765f99u},
                                          {StepKind::Incoming, 0xf4a3973361574eb8u},
                                          {StepKind::Incoming, 0x435dbd386c493a9bu},
                                          {StepKind::PumpSome, 0x153b4beed774f688u},
                                          {StepKind::PeerSends, 0xaef329e482c130b3u},
                                          {StepKind::Create, 0x2962aa7b6758f804u},
                                          {StepKind::Create, 0xf829c951b7f1af22u},
                                          {StepKind::ReceiveSize, 0x33292bfddb2b2863u},
                                          {StepKind::PeerCloses, 0xac8a41f95268a6adu},
                                          {StepKind::Detach, 0xa3bde5531f6a637u},
                                          {StepKind::FailSomething, 0x820f93bbc340b8b9u},
                                          {StepKind::AcceptAny, 0x3f97a559d0c36104u}}},
                             // A Connect after Listen waits for its lookup on the listening
                             // socket; a connection's FD_ACCEPT is lost, the retry's peek finds
                             // the socket readable but not connected, and a Listen again leaves
                             // the connection waiting for good.
                             FormerTrace{"LostAcceptOfAListenerWaitingForALookup",
                                         415206515919u,
                                         {{StepKind::Create, 0xe7876c6ab09d9f2au},
                                          {StepKind::Create, 0x517b532d57f3a912u},
                                          {StepKind::Flood, 0x59aed8fe8b75620fu},
                                          {StepKind::ConnectAddress, 0xf999d7027d003893u},
                                          {StepKind::Create, 0x85b03e2e7dd0b31du},
                                          {StepKind::Create, 0xeb59acbd466879aau},
                                          {StepKind::Listen, 0xaa7bebbdb0290144u},
                                          {StepKind::ConnectName, 0x384dc90be5da9a86u},
                                          {StepKind::Release, 0xdd00004b5a532068u},
                                          {StepKind::Incoming, 0x892566387f7e4538u},
                                          {StepKind::PumpAll, 0x7c9aa623604f3925u},
                                          {StepKind::ConnectAddress, 0x4ef90ad768f29898u},
                                          {StepKind::Listen, 0xb8327dbe0730473bu}}},
                             // The FD_CONNECT of a connect is lost; a SendData meanwhile fills
                             // the send buffer, so the socket is not writable when the retry
                             // asks, and the object stayed connecting for good.
                             FormerTrace{"LostConnectOfASocketWhoseSendFilledItsBuffer",
                                         140077087u,
                                         {{StepKind::Create, 0xe88a1ff11ed58863u},
                                          {StepKind::Create, 0xd8b479e6eaf7dcc9u},
                                          {StepKind::Create, 0x8eab6937cfb93688u},
                                          {StepKind::ConnectAddress, 0xc29b3136467b7da0u},
                                          {StepKind::Flood, 0x7120c899726e080bu},
                                          {StepKind::ConnectDone, 0x876a526f0e9088e2u},
                                          {StepKind::Create, 0x8b38723ff2881c90u},
                                          {StepKind::Send, 0xfb253983278ca84fu},
                                          {StepKind::ConnectAddress, 0x2b59517dee53311eu},
                                          {StepKind::ConnectDone, 0x9da496c12fc94558u},
                                          {StepKind::Send, 0xdea6d9929aacc75bu}}}),
                         RowName);
} // namespace

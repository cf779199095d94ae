#pragma once
// clsOrvane: fetches the time from one Time Protocol server (RFC 868 over
// TCP) through a CSocket and sets the computer's clock from it.
//
// The owner creates one object per fetch, may write Server and Port (values
// written before Init win over Init's arguments), calls Init, may switch
// SetTime off, then calls Run and Done. Run returns when the fetch is over;
// meanwhile the thread keeps processing its window messages, and the socket's
// events (and with them the setting of the clock) arrive nested inside it.
//
// One fetch, from the start of Run to its end, is one record (Fetch):
//
//   Idle --Begin--> Connecting --StartWait--> Waiting
//   Connecting, Waiting --Answer--> Answered     the server has closed: reply in hand
//   Waiting --GiveUp--> GivenUp                  the limit, from the loop or its timer
//   any --Finish--> Done                         the clean-up: the socket closed and released
//
// The moments: the start of the wait, as soon as Connect has returned
// (the limit lies kWaitLimit after it), the arrival of the bytes kept as the
// reply (the server's time is theirs: the clock gets the time since then as
// well), and the answer. Data and the close count only while the fetch is
// Connecting or Waiting: once it has been answered or given up nothing
// that arrives is an answer, whichever path got it there. GiveUp
// detaches the client from its socket before it closes it, so that the
// closing raises nothing here. The timeout message belongs to a fetch
// that was given up, and to no other.

#include "CSocket.h"

#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>

namespace Orvane
{

class clsOrvane : private CSocketEvents
{
public:
    // How long Run waits for the server to close, in milliseconds.
    static constexpr ULONGLONG kWaitLimit = 10'000;
    // The error number of a reply that cannot be used: not four bytes long,
    // or a time before the program's build date.
    static constexpr std::int32_t kUnusableReply = -2147221504; // 0x80040000
    // A step of the clock larger than this (in either direction) is set only
    // when the user says so, unless the clock itself lies before the build
    // date (a dead clock battery), milliseconds.
    static constexpr std::int64_t kLargestSilentStep = 15 * 3'600'000;

    clsOrvane() = default;
    ~clsOrvane() override;
    clsOrvane(const clsOrvane&) = delete;
    clsOrvane& operator=(const clsOrvane&) = delete;

    std::int32_t Port() const noexcept { return m_Port; }
    void Port(std::int32_t lngData) noexcept { m_Port = lngData; }

    const std::wstring& Server() const noexcept { return m_Server; }
    void Server(std::wstring strData) noexcept { m_Server = std::move(strData); }

    bool SetTime() const noexcept { return m_SetTime; }
    void SetTime(bool blnData) noexcept { m_SetTime = blnData; }

    // The window that owns the timeout message. Without one, Run takes the
    // window that is active when it starts: by the end of the wait the user
    // may have switched to another program, and the box must still come up
    // with the window that started the fetch.
    HWND Owner() const noexcept { return m_Owner; }
    void Owner(HWND hwndData) noexcept { m_Owner = hwndData; }

    // Called by the owner after Run; the socket is already gone by then.
    void Done() noexcept {}

    // Settles server and port (an empty or all-blank server means the
    // default host, port 0 means 37; a value already written wins) and
    // switches clock setting on. Always true.
    bool Init(const std::wstring& strTimeServer, std::int32_t lngTimePort) noexcept;

    // One complete fetch: connect, wait at most kWaitLimit for the server to
    // close, clean up, and tell the user when it did not close in time. The
    // limit also holds while a modal loop runs nested in the wait (a menu,
    // moving the window): the connection is given up when it is reached and
    // the message follows once that loop has returned.
    void Run() noexcept;

private:
    friend struct clsOrvaneTestPeer;

    // The end of every error that Init and Run trap: nothing is shown or kept.
    void ReportError(std::int32_t number, const std::string& description) noexcept;

    // Decodes a Time Protocol reply and sets the clock (UTC) to it plus the
    // time since its bytes came (replyAt, a tick count), the sum rounded once
    // to the second. The count of seconds wraps: a reply below 692657152,
    // which would lie before 1921-12-13 20:45:52, belongs to the counter's
    // next era, from 2036-02-07 06:28:16 on. A time before the build date is
    // never set. A step of more than kLargestSilentStep from a clock at or
    // after the build date is asked of the user first (a box owned by owner,
    // default No); a clock before the build date is put right without asking.
    // Raises SocketError: kUnusableReply for a reply of other than four bytes
    // or before the build date, and the system's code and text when the clock
    // is refused.
    static void SyncClock(const std::string& reply, ULONGLONG replyAt, HWND owner, const std::wstring& server);

    void wskTime_OnClose();
    void wskTime_OnDataArrival(std::int32_t bytesTotal);

    // One fetch: its phases and moves are stated at the top of this file.
    enum class Phase
    {
        Idle,
        Connecting,
        Waiting,
        Answered,
        GivenUp,
        Done,
    };
    struct Fetch
    {
        Phase phase = Phase::Idle;
        std::string reply;         // the bytes of the latest arrival, one char per byte
        ULONGLONG replyAt = 0;     // tick count when they came
        ULONGLONG waitStart = 0;   // tick count at the start of the wait
        HWND owner = nullptr;      // the window that the fetch's boxes belong to
        Phase ended = Phase::Idle; // the phase that Finish ended: the fetch's outcome

        bool TakesEvents() const noexcept { return phase == Phase::Connecting || phase == Phase::Waiting; }
    };

    void Begin(HWND owner) noexcept;
    void StartWait() noexcept;
    // The limit's timer has gone off: gives up if the limit has come. Returns
    // the milliseconds still to wait when it goes off too early (a timer may
    // come a little early by the tick count), else 0.
    ULONGLONG GiveUpIfDue() noexcept;
    // The limit has come: from Waiting (only) to GivenUp.
    void GiveUp() noexcept;
    void Answer() noexcept;
    void Finish() noexcept;

    // The timer of the wait's limit, which goes off also while the wait is
    // stuck under a modal loop.
    class LimitTimer;

    // CSocketEvents
    void OnClose(CSocket& socket) override;
    void OnDataArrival(CSocket& socket, std::int32_t bytesTotal) override;

    Fetch m_Fetch;
    std::shared_ptr<CSocket> wskTime;
    std::wstring m_Server;
    std::int32_t m_Port = 0;
    bool m_SetTime = false;
    HWND m_Owner = nullptr;
};
} // namespace Orvane

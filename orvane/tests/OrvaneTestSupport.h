#pragma once
// What Orvane's tests share: the faked clock and message box (installed for
// the whole test program before any test runs, so that no test can set the
// real clock), access to clsOrvane's private parts, and leak counts.

#include "OrvanePlatform.h"
#include "clsOrvane.h"

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// The records SetSystemTime was given, the boxes that were shown, and what
// the fakes do when they are called.
struct FakeDesktop
{
    struct Box
    {
        HWND owner;
        std::wstring text;
        std::wstring caption;
        UINT type;
        ULONGLONG shownAt; // GetTickCount64
    };

    static std::vector<SYSTEMTIME> clockSettings;
    static std::vector<Box> boxes;

    // 0: SetSystemTime succeeds; otherwise it fails with this last error.
    static DWORD refusal;
    // Run inside the fakes, after the call has been recorded.
    static std::function<void()> onSetSystemTime;
    static std::function<void()> onMessageBox;
    // What GetLocalTime reports.
    static SYSTEMTIME localTime;
    // What GetSystemTime reports: the clock in UTC.
    static SYSTEMTIME systemTime;
    // What MessageBoxW returns.
    static int answer;
    // The build date the client takes (by default before every reply of
    // these tests).
    static Orvane::CivilDay buildDate;

    // Forgets every record and puts the behaviour back to its start.
    static void Reset();
};

namespace Orvane
{
// Reaches the private parts of clsOrvane.
struct clsOrvaneTestPeer
{
    // The reply as if its bytes had come just now, for the server named.
    static void SyncClock(const std::string& reply, const std::wstring& server = L"time.example")
    {
        clsOrvane::SyncClock(reply, ActiveOrvanePlatform().GetTickCount64(), nullptr, server);
    }
    // The reply as if its bytes had come at the tick count replyAt.
    static void SyncClock(const std::string& reply, ULONGLONG replyAt, HWND owner, const std::wstring& server)
    {
        clsOrvane::SyncClock(reply, replyAt, owner, server);
    }
    static const std::string& Reply(const clsOrvane& client) { return client.m_Fetch.reply; }
    // Whether the server's close was taken as the answer.
    static bool Answered(const clsOrvane& client)
    {
        return client.m_Fetch.phase == clsOrvane::Phase::Answered || client.m_Fetch.ended == clsOrvane::Phase::Answered;
    }
    // Puts the client into its wait, as Run does after Connect.
    static void StartWaiting(clsOrvane& client)
    {
        client.Begin(nullptr);
        client.StartWait();
    }
    static bool HoldsSocket(const clsOrvane& client) { return client.wskTime != nullptr; }
    // Gives the client a socket as Run would, or takes it away (nullptr).
    static void HoldSocket(clsOrvane& client, std::shared_ptr<CSocket> socket) { client.wskTime = std::move(socket); }
    static void OnClose(clsOrvane& client) { client.wskTime_OnClose(); }
};
} // namespace Orvane

// Top-level windows of the calling thread (the socket layer's hidden window
// among them).
int ThreadWindowCount();

// Bytes from hexadecimal text ("C31AF196").
std::string Bytes(const char* hex);

std::string Hex(const std::string& bytes);

// clsOrvane among windows, on a display of its own: whose the timeout message
// is, and the limit while a modal loop (the system menu) runs nested in the
// wait. The socket layer and Winsock are the real ones; the server here is a
// listener of the test's own that notes when the client lets go.
#include "MessagePump.h"
#include "OrvaneHandles.h"
#include "OrvaneTestSupport.h"
#include "clsOrvane.h"

#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

using namespace Orvane;

namespace
{
constexpr wchar_t kSilent[] = L"127.0.20.22"; // never answers, never closes

// A silent Time Protocol server: accepts one connection, sends nothing, and
// notes when the client closes its end.
class SilentServer
{
public:
    SilentServer()
    {
        WSADATA data{};
        WSAStartup(MAKEWORD(2, 2), &data);
        m_Listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int length = sizeof address;
        if (bind(m_Listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
            listen(m_Listener, 1) == 0 && getsockname(m_Listener, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            m_Port = ntohs(address.sin_port);
        m_Thread = std::thread([this] { Serve(); });
    }
    ~SilentServer()
    {
        closesocket(m_Listener); // ends an accept that still waits
        m_Thread.join();
        WSACleanup();
    }
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;

    int Port() const { return m_Port; }
    // GetTickCount64 when the client closed, 0 while it has not.
    ULONGLONG ClosedAt() const { return m_ClosedAt; }

private:
    void Serve()
    {
        const SOCKET peer = accept(m_Listener, nullptr, nullptr);
        if (peer == INVALID_SOCKET)
            return;
        char scratch[64];
        while (recv(peer, scratch, sizeof scratch, 0) > 0)
        {
        }
        m_ClosedAt = GetTickCount64();
        closesocket(peer);
    }

    SOCKET m_Listener = INVALID_SOCKET;
    int m_Port = 0;
    std::atomic<ULONGLONG> m_ClosedAt{0};
    std::thread m_Thread;
};

// A plain top-level window that notes when a menu loop starts and ends in it.
struct MenuTimes
{
    ULONGLONG entered = 0;
    ULONGLONG left = 0;
};

LRESULT CALLBACK TestWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (auto* times = reinterpret_cast<MenuTimes*>(GetWindowLongPtrW(window, GWLP_USERDATA)))
    {
        if (message == WM_ENTERMENULOOP)
            times->entered = GetTickCount64();
        else if (message == WM_EXITMENULOOP)
            times->left = GetTickCount64();
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

HWND MakeWindow(const wchar_t* caption, int x)
{
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = &TestWindowProc;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    windowClass.lpszClassName = L"OrvaneClientTestWindow";
    RegisterClassW(&windowClass);
    const HWND window = CreateWindowExW(0, windowClass.lpszClassName, caption, WS_OVERLAPPEDWINDOW | WS_VISIBLE, x, 100,
                                        300, 200, nullptr, nullptr, windowClass.hInstance, nullptr);
    MessagePump::ProcessPending();
    return window;
}

// Makes a window the active one and waits until it is.
bool Activate(HWND window)
{
    const ULONGLONG deadline = GetTickCount64() + 3000;
    do
    {
        SetForegroundWindow(window);
        MessagePump::ProcessPending();
        if (GetActiveWindow() == window)
            return true;
        MessagePump::WaitForMessage(20);
    } while (GetTickCount64() < deadline);
    return false;
}

// A window of another thread, as another program's would be.
class OtherProgram
{
public:
    OtherProgram()
    {
        m_Thread = std::thread(
            [this]
            {
                const UniqueWindow window(MakeWindow(L"another program", 500));
                m_Window = window.get();
                MSG message{};
                while (GetMessageW(&message, nullptr, 0, 0) > 0)
                    DispatchMessageW(&message);
            });
        while (m_Window == nullptr)
            Sleep(10);
        m_ThreadId = GetWindowThreadProcessId(m_Window, nullptr);
    }
    ~OtherProgram()
    {
        PostThreadMessageW(m_ThreadId, WM_QUIT, 0, 0);
        m_Thread.join();
    }
    OtherProgram(const OtherProgram&) = delete;
    OtherProgram& operator=(const OtherProgram&) = delete;

    HWND Window() const { return m_Window; }

private:
    std::atomic<HWND> m_Window{nullptr};
    DWORD m_ThreadId = 0;
    std::thread m_Thread;
};

// What a timer set by a test does when it goes off.
std::function<void()> g_OnTimer;

void CALLBACK RunOnTimer(HWND, UINT, UINT_PTR timer, DWORD)
{
    KillTimer(nullptr, timer);
    const auto action = std::move(g_OnTimer);
    g_OnTimer = nullptr;
    if (action)
        action();
}

void After(UINT milliseconds, std::function<void()> action)
{
    g_OnTimer = std::move(action);
    SetTimer(nullptr, 0, milliseconds, &RunOnTimer);
}

class ClsOrvaneWindow : public ::testing::Test
{
protected:
    void SetUp() override { FakeDesktop::Reset(); }
    void TearDown() override
    {
        g_OnTimer = nullptr;
        FakeDesktop::Reset();
    }
};

// The box comes up owned by the window that started the fetch: the one
// passed in, or else the one active when Run began, even when the user has
// gone on to another program meanwhile and the thread has no active window.
TEST_F(ClsOrvaneWindow, TheTimeoutMessageBelongsToTheWindowOfTheFetch)
{
    const UniqueWindow started(MakeWindow(L"started the fetch", 100));
    const UniqueWindow passed(MakeWindow(L"passed in", 300));
    const OtherProgram other;
    struct Case
    {
        const char* name;
        HWND ownerPassed;
        HWND expected;
    };
    const Case cases[] = {
        {"owner passed in", passed.get(), passed.get()},
        {"the window active at the start", nullptr, started.get()},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        FakeDesktop::Reset();
        ASSERT_TRUE(Activate(started.get()));
        After(1000, [&] { SetForegroundWindow(other.Window()); });
        HWND activeAtTheBox = started.get();
        FakeDesktop::onMessageBox = [&]
        {
            activeAtTheBox = GetActiveWindow();
        };

        clsOrvane client;
        client.Owner(c.ownerPassed);
        client.Init(kSilent, 37);
        client.Run();

        ASSERT_EQ(FakeDesktop::boxes.size(), 1u);
        EXPECT_NE(activeAtTheBox, started.get()) << "the user did not get to the other program";
        EXPECT_EQ(FakeDesktop::boxes[0].owner, c.expected);
    }
}

// The system menu held open from 2 s to 20 s of the wait runs a modal loop
// of its own: the connection is still given up at 10 s, as the server sees,
// and the message follows once the menu has closed.
TEST_F(ClsOrvaneWindow, TheLimitHoldsWhileTheSystemMenuIsHeldOpen)
{
    SilentServer server;
    ASSERT_NE(server.Port(), 0);
    MenuTimes menu;
    const UniqueWindow window(MakeWindow(L"Orvane test", 100));
    SetWindowLongPtrW(window.get(), GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&menu));
    ASSERT_TRUE(Activate(window.get()));

    After(2000,
          [&]
          {
              After(18'000, [] { EndMenu(); });
              // Alt+Space: returns when the menu closes.
              SendMessageW(window.get(), WM_SYSCOMMAND, SC_KEYMENU, VK_SPACE);
          });
    clsOrvane client;
    client.Init(L"127.0.0.1", server.Port());
    const ULONGLONG start = GetTickCount64();
    client.Run();

    ASSERT_NE(menu.entered, 0u) << "the system menu did not open";
    EXPECT_LT(menu.entered - start, 3'000u);
    EXPECT_GE(menu.left - start, 19'000u);
    ASSERT_NE(server.ClosedAt(), 0u) << "the server never saw the close";
    EXPECT_GE(server.ClosedAt() - start, 10'000u);
    EXPECT_LT(server.ClosedAt() - start, 11'000u);
    ASSERT_EQ(FakeDesktop::boxes.size(), 1u);
    EXPECT_GE(FakeDesktop::boxes[0].shownAt, menu.left);
    EXPECT_TRUE(FakeDesktop::clockSettings.empty());
    EXPECT_FALSE(clsOrvaneTestPeer::HoldsSocket(client));
}
} // namespace

// PumpMessagesUntil: what ends the wait (the condition, the limit, WM_QUIT),
// that it sleeps between messages, and that windows get Unicode messages.

#include "MessagePump.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace
{
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A Unicode window of its own class that writes down the messages it gets.
class RecordingWindow
{
public:
    RecordingWindow()
    {
        WNDCLASSW type{};
        type.lpfnWndProc = &Procedure;
        type.hInstance = GetModuleHandleW(nullptr);
        type.lpszClassName = L"MessagePumpTestWindow";
        RegisterClassW(&type); // a second registration fails harmlessly
        m_Window =
            CreateWindowExW(0, type.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, type.hInstance, nullptr);
        SetWindowLongPtrW(m_Window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    }
    ~RecordingWindow() { DestroyWindow(m_Window); }
    RecordingWindow(const RecordingWindow&) = delete;
    RecordingWindow& operator=(const RecordingWindow&) = delete;

    HWND Handle() const { return m_Window; }
    void Post(UINT message, WPARAM wParam = 0) const { PostMessageW(m_Window, message, wParam, 0); }

    std::vector<WPARAM> received; // the wParam of each WM_APP and WM_CHAR, in order

private:
    static LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
    {
        auto* self = reinterpret_cast<RecordingWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
        if (self && (message == WM_APP || message == WM_CHAR))
        {
            self->received.push_back(wParam);
            return 0;
        }
        return DefWindowProcW(window, message, wParam, lParam);
    }

    HWND m_Window = nullptr;
};

// Empties the thread's queue, so that a case finds only its own messages.
void DropWaitingMessages()
{
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE))
    {
    }
}

struct PumpCase
{
    const char* name;
    int posted;    // WM_APP messages posted before the call
    int doneAfter; // done() holds once the window has this many; -1 never
    bool quit;     // WM_QUIT (exit code 7) posted behind them
    std::chrono::milliseconds limit;
    bool result;
    std::size_t dispatched;            // messages the window got during the call
    std::chrono::milliseconds atLeast; // the call took at least this long
};

class PumpMessagesUntilTest : public ::testing::TestWithParam<PumpCase>
{
protected:
    void SetUp() override { DropWaitingMessages(); }
    void TearDown() override { DropWaitingMessages(); }
};

TEST_P(PumpMessagesUntilTest, EndsWhenTheConditionHoldsTheLimitPassesOrQuitComes)
{
    const PumpCase& c = GetParam();
    RecordingWindow window;
    for (int i = 0; i < c.posted; ++i)
        window.Post(WM_APP, static_cast<WPARAM>(i));
    if (c.quit)
        PostQuitMessage(7);

    const auto start = Clock::now();
    const bool result = PumpMessagesUntil(
        [&] { return c.doneAfter >= 0 && window.received.size() >= static_cast<std::size_t>(c.doneAfter); }, c.limit);
    const auto took = Clock::now() - start;

    EXPECT_EQ(result, c.result);
    EXPECT_EQ(window.received.size(), c.dispatched) << "it stops at the message that made done() hold";
    EXPECT_GE(took, c.atLeast);
    EXPECT_LT(took, c.limit < 1s ? 5s : c.limit + 5s) << "it ends at its limit";

    MSG message;
    const bool quitLeft = PeekMessageW(&message, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE) != 0;
    EXPECT_EQ(quitLeft, c.quit) << "WM_QUIT is left for the program's own loop";
    if (quitLeft)
    {
        EXPECT_EQ(message.wParam, 7u) << "with its exit code";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PumpMessagesUntilTest,
    ::testing::Values(PumpCase{"done at once dispatches nothing", 2, 0, false, 10s, true, 0, 0ms},
                      PumpCase{"done after the second message", 3, 2, false, 10s, true, 2, 0ms},
                      PumpCase{"never done: every message, then the limit", 3, -1, false, 300ms, false, 3, 300ms},
                      PumpCase{"a limit of zero dispatches what waits", 2, -1, false, 0ms, false, 2, 0ms},
                      PumpCase{"a negative limit too", 1, -1, false, -5ms, false, 1, 0ms},
                      PumpCase{"quit ends the wait long before the limit", 1, -1, true, 30s, false, 1, 0ms},
                      PumpCase{"quit after the message that made it done", 1, 1, true, 30s, true, 1, 0ms}),
    [](const auto& info)
    {
        std::string name;
        for (char ch : std::string(info.param.name))
            name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
        return name;
    });

// Between messages the thread sleeps: a wait in which nothing comes costs
// the thread almost no processor time, and done() is not asked over and over.
std::chrono::milliseconds ThreadTime()
{
    FILETIME created, ended, kernel, user;
    GetThreadTimes(GetCurrentThread(), &created, &ended, &kernel, &user);
    const auto ticks = [](const FILETIME& t)
    {
        return (std::uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    };
    return std::chrono::milliseconds((ticks(kernel) + ticks(user)) / 10000);
}

TEST(PumpMessagesUntil, SleepsWhileNoMessageComes)
{
    DropWaitingMessages();
    int asked = 0;
    const auto before = ThreadTime();
    EXPECT_FALSE(PumpMessagesUntil(
        [&]
        {
            ++asked;
            return false;
        },
        600ms));
    EXPECT_LT(ThreadTime() - before, 100ms) << "the thread worked while it should have slept";
    EXPECT_LE(asked, 3);
}

// A message posted by another thread while the pump sleeps wakes it at once.
TEST(PumpMessagesUntil, WakesForAMessageThatComesWhileItSleeps)
{
    DropWaitingMessages();
    RecordingWindow window;
    const HWND target = window.Handle();
    HANDLE poster = CreateThread(
        nullptr, 0,
        [](void* to) -> DWORD
        {
            Sleep(200);
            PostMessageW(static_cast<HWND>(to), WM_APP, 42, 0);
            return 0;
        },
        target, 0, nullptr);
    ASSERT_NE(poster, nullptr);
    const auto start = Clock::now();
    EXPECT_TRUE(PumpMessagesUntil([&] { return !window.received.empty(); }, 30s));
    EXPECT_LT(Clock::now() - start, 10s);
    WaitForSingleObject(poster, INFINITE);
    CloseHandle(poster);
    EXPECT_EQ(window.received, std::vector<WPARAM>{42});
}

// Messages are taken and dispatched in their Unicode form: a character
// outside the ANSI code page reaches a Unicode window as it was posted.
TEST(PumpMessagesUntil, UnicodeWindowsGetTheirCharactersWhole)
{
    DropWaitingMessages();
    RecordingWindow window;
    window.Post(WM_CHAR, 0x4E2D); // a CJK character, not in the ANSI code page
    EXPECT_TRUE(PumpMessagesUntil([&] { return !window.received.empty(); }, 10s));
    EXPECT_EQ(window.received, std::vector<WPARAM>{0x4E2D});
}
} // namespace

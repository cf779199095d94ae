/*
 * Checks that Winsock starts and a window can be created.
 */
#include <winsock2.h>
#include <windows.h>
#include <gtest/gtest.h>
TEST(Smoke, WindowAndWinsock)
{
    WSADATA d{};
    // Fatal on failure, so WSACleanup runs only after a successful start.
    ASSERT_EQ(0, WSAStartup(MAKEWORD(1, 1), &d));
    HWND h = CreateWindowExW(0, L"STATIC", L"x", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
    EXPECT_NE(nullptr, h);
    DestroyWindow(h);
    WSACleanup();
}

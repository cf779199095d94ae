#pragma once
// Owners of the window-system objects of Orvane's window.

#include <windows.h>

#include <utility>

// A GDI font, deleted when its owner ends.
class UniqueFont
{
public:
    UniqueFont() = default;
    explicit UniqueFont(HFONT font) noexcept : m_Font(font) {}
    ~UniqueFont() { reset(); }
    UniqueFont(UniqueFont&& other) noexcept : m_Font(other.release()) {}
    UniqueFont& operator=(UniqueFont&& other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }

    HFONT get() const noexcept { return m_Font; }
    explicit operator bool() const noexcept { return m_Font != nullptr; }
    HFONT release() noexcept { return std::exchange(m_Font, nullptr); }
    void reset(HFONT font = nullptr) noexcept
    {
        if (m_Font != nullptr)
            DeleteObject(m_Font);
        m_Font = font;
    }

private:
    HFONT m_Font = nullptr;
};

// A window, destroyed when its owner ends unless it has gone before.
class UniqueWindow
{
public:
    UniqueWindow() = default;
    explicit UniqueWindow(HWND window) noexcept : m_Window(window) {}
    ~UniqueWindow() { reset(); }
    UniqueWindow(const UniqueWindow&) = delete;
    UniqueWindow& operator=(const UniqueWindow&) = delete;

    HWND get() const noexcept { return m_Window; }
    explicit operator bool() const noexcept { return m_Window != nullptr; }
    // The window is gone already (WM_NCDESTROY): forget it.
    void release() noexcept { m_Window = nullptr; }
    void reset(HWND window = nullptr) noexcept
    {
        if (m_Window != nullptr && IsWindow(m_Window))
            DestroyWindow(m_Window);
        m_Window = window;
    }

private:
    HWND m_Window = nullptr;
};

// Runs a function when the scope ends, however it ends.
template <typename Function>
class ScopeExit
{
public:
    explicit ScopeExit(Function function) noexcept : m_Function(std::move(function)) {}
    ~ScopeExit() { m_Function(); }
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;

private:
    Function m_Function;
};

#pragma once
// Owners of the window-system objects of Orvane: one owner template, each
// kind of handle an alias with its release.

#include <windows.h>

#include <utility>

namespace Orvane
{
// Runs a function when the scope ends, however it ends.
template <class Function>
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

// Move-only owner of a handle value with its release and its "empty" value.
template <class Handle, Handle Empty, class Release>
class UniqueHandle
{
public:
    UniqueHandle() noexcept = default;
    explicit UniqueHandle(Handle handle) noexcept : m_Handle(handle) {}
    ~UniqueHandle() { reset(); }

    UniqueHandle(UniqueHandle&& other) noexcept : m_Handle(other.release()) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;

    [[nodiscard]] Handle get() const noexcept { return m_Handle; }
    explicit operator bool() const noexcept { return m_Handle != Empty; }

    // Gives the handle up without releasing it (a window that is gone
    // already, at WM_NCDESTROY).
    Handle release() noexcept { return std::exchange(m_Handle, Empty); }
    void reset(Handle handle = Empty) noexcept
    {
        if (const Handle old = std::exchange(m_Handle, handle); old != Empty)
            Release{}(old);
    }

private:
    Handle m_Handle = Empty;
};

// A window may have gone before its owner (its parent took it along).
struct DestroyWindowCall
{
    void operator()(HWND window) const noexcept
    {
        if (IsWindow(window))
            DestroyWindow(window);
    }
};
struct DeleteFontCall
{
    void operator()(HFONT font) const noexcept { DeleteObject(font); }
};

using UniqueWindow = UniqueHandle<HWND, nullptr, DestroyWindowCall>;
using UniqueFont = UniqueHandle<HFONT, nullptr, DeleteFontCall>;
} // namespace Orvane

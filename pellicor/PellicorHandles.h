// Small owners for the resources of the Pellicor tool. The releases go through the
// platform table, so tests see (and can count) them.
#pragma once

#include "PellicorPlatform.h"

#include <utility>

namespace pellicor
{

// Runs a callable when the scope ends.
template <class F>
class ScopeExit
{
public:
    explicit ScopeExit(F f) noexcept : f_{std::move(f)} {}
    ~ScopeExit() { f_(); }
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;

private:
    F f_;
};

// Move-only owner of a handle value with a release function and an "empty" value.
template <class Handle, Handle Empty, class Release>
class UniqueHandle
{
public:
    UniqueHandle() noexcept = default;
    explicit UniqueHandle(Handle h) noexcept : h_{h} {}
    ~UniqueHandle() { reset(); }

    UniqueHandle(UniqueHandle&& other) noexcept : h_{other.release()} {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept
    {
        if (this != &other)
        {
            reset(other.release());
        }
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;

    [[nodiscard]] Handle get() const noexcept { return h_; }
    [[nodiscard]] bool valid() const noexcept { return h_ != Empty; }
    explicit operator bool() const noexcept { return valid(); }

    Handle release() noexcept { return std::exchange(h_, Empty); }
    void reset(Handle h = Empty) noexcept
    {
        if (const Handle old = std::exchange(h_, h); old != Empty)
        {
            Release{}(old);
        }
    }

private:
    Handle h_ = Empty;
};

struct CloseSocketCall
{
    void operator()(SOCKET s) const noexcept { Platform().closesocket(s); }
};
struct DestroyWindowCall
{
    void operator()(HWND w) const noexcept { Platform().DestroyWindow(w); }
};
struct DeleteObjectCall
{
    void operator()(HGDIOBJ o) const noexcept { ::DeleteObject(o); }
};

using UniqueSocket = UniqueHandle<SOCKET, INVALID_SOCKET, CloseSocketCall>;
using UniqueWindow = UniqueHandle<HWND, nullptr, DestroyWindowCall>;
using UniqueGdiObject = UniqueHandle<HGDIOBJ, nullptr, DeleteObjectCall>;

// A window procedure put in place of a window's own for the owner's lifetime; the saved
// procedure is put back (and `saved` set to null) before the owner goes away.
class WindowProcReplacement
{
public:
    WindowProcReplacement(HWND window, WNDPROC replacement, WNDPROC& saved) noexcept : window_{window}, saved_{saved}
    {
        saved_ = reinterpret_cast<WNDPROC>(
            Platform().SetWindowLongPtrA(window_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(replacement)));
    }
    ~WindowProcReplacement()
    {
        Platform().SetWindowLongPtrA(window_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(saved_));
        saved_ = nullptr;
    }
    WindowProcReplacement(const WindowProcReplacement&) = delete;
    WindowProcReplacement& operator=(const WindowProcReplacement&) = delete;

private:
    HWND window_;
    WNDPROC& saved_;
};

} // namespace pellicor

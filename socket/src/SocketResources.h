#pragma once
// Owners of the platform resources of the socket layer. Each releases through
// the platform table and counts what it released.

#include "SocketInternal.h"

#include <utility>

namespace socket_layer::detail
{
// A socket handle, closed with closesocket unless released.
class UniqueSocket
{
public:
    UniqueSocket() = default;
    explicit UniqueSocket(SOCKET handle) noexcept : m_Handle(handle) {}
    ~UniqueSocket() { reset(); }
    UniqueSocket(UniqueSocket&& other) noexcept : m_Handle(other.release()) {}
    UniqueSocket& operator=(UniqueSocket&& other) noexcept
    {
        if (this != &other)
        {
            reset();
            m_Handle = other.release();
        }
        return *this;
    }

    SOCKET get() const noexcept { return m_Handle; }
    explicit operator bool() const noexcept { return m_Handle != INVALID_SOCKET; }
    SOCKET release() noexcept { return std::exchange(m_Handle, INVALID_SOCKET); }

    // Closes the socket; false (and the handle kept) when closesocket failed.
    bool reset() noexcept
    {
        if (m_Handle == INVALID_SOCKET)
            return true;
        if (Api().closesocket(m_Handle) == SOCKET_ERROR)
            return false;
        ++MutableSocketCounters().socketsClosed;
        m_Handle = INVALID_SOCKET;
        return true;
    }

private:
    SOCKET m_Handle = INVALID_SOCKET;
};

// A global memory block, freed with GlobalFree unless released.
class UniqueGlobal
{
public:
    UniqueGlobal() = default;
    explicit UniqueGlobal(HGLOBAL block) noexcept : m_Block(block) {}
    ~UniqueGlobal() { reset(); }
    UniqueGlobal(UniqueGlobal&& other) noexcept : m_Block(other.release()) {}
    UniqueGlobal& operator=(UniqueGlobal&& other) noexcept
    {
        if (this != &other)
        {
            reset();
            m_Block = other.release();
        }
        return *this;
    }

    // Allocates a fixed block; empty when GlobalAlloc fails.
    static UniqueGlobal Allocate(SIZE_T bytes) noexcept
    {
        UniqueGlobal block(Api().GlobalAlloc(GMEM_FIXED, bytes));
        if (block)
            ++MutableSocketCounters().blocksAllocated;
        return block;
    }

    HGLOBAL get() const noexcept { return m_Block; }
    explicit operator bool() const noexcept { return m_Block != nullptr; }
    HGLOBAL release() noexcept { return std::exchange(m_Block, nullptr); }

    void reset() noexcept
    {
        if (m_Block == nullptr)
            return;
        Api().GlobalFree(m_Block);
        ++MutableSocketCounters().blocksFreed;
        m_Block = nullptr;
    }

private:
    HGLOBAL m_Block = nullptr;
};

// A window, destroyed with DestroyWindow.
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
    // Lets go of a window that is gone already.
    HWND release() noexcept { return std::exchange(m_Window, nullptr); }

    void reset(HWND window = nullptr) noexcept
    {
        if (m_Window != nullptr)
        {
            Api().DestroyWindow(m_Window);
            ++MutableSocketCounters().windowsDestroyed;
        }
        m_Window = window;
    }

private:
    HWND m_Window = nullptr;
};

// A window procedure put in place of a window's own, put back by Restore or
// at the end of the scope.
class WindowProcedureReplacement
{
public:
    WindowProcedureReplacement() = default;
    ~WindowProcedureReplacement() { Restore(); }
    WindowProcedureReplacement(const WindowProcedureReplacement&) = delete;
    WindowProcedureReplacement& operator=(const WindowProcedureReplacement&) = delete;

    // False when the procedure could not be replaced.
    bool Replace(HWND window, WNDPROC procedure) noexcept
    {
        Restore();
        const LONG_PTR previous = Api().SetWindowLongPtrA(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(procedure));
        if (previous == 0)
            return false;
        m_Window = window;
        m_Previous = reinterpret_cast<WNDPROC>(previous);
        return true;
    }

    void Restore() noexcept
    {
        if (m_Window == nullptr)
            return;
        Api().SetWindowLongPtrA(m_Window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(m_Previous));
        m_Window = nullptr;
    }

    // Lets go of a window that is gone already, without putting anything back.
    void Forget() noexcept { m_Window = nullptr; }

    WNDPROC Previous() const noexcept { return m_Previous; }

private:
    HWND m_Window = nullptr;
    WNDPROC m_Previous = nullptr;
};
} // namespace socket_layer::detail

// uidriver: drives the windows of another process as a user would, for the black-box
// suites.
//
//   uidriver COMMAND [key=value...]     one command; exit code 0 ok, 1 failed, 2 usage
//   uidriver -                          commands from stdin, one per line, fields
//                                       separated by tabs; one answer line each,
//                                       after a first line "ready"
//
// Every answer is one line: "ok" or "error", then tab-separated fields. In the fields a
// backslash, tab, CR and LF appear as \\, \t, \r and \n. Text is UTF-8 both ways.
//
// Top-level windows are chosen by pid=, title=, wclass= (window class) or hwnd=; child
// controls inside them by class=, text=, id= and index= (the n-th match, from 0). The
// commands:
//
//   launch exe=PATH [arg=TEXT...] [env=NAME=VALUE...]  start a program; answers its pid.
//                                                       Its stderr is the driver's.
//   windows [top]                 list the top-level windows (hidden ones too)
//   controls top                  list the child controls of a window
//   wait top [timeout=S]          wait for a visible top-level window; answers hwnd, pid
//   absent top [timeout=S]        succeed if no such visible window shows up in that time
//   msgbox top [text=T | prefix=T] [timeout=S]
//                                 wait for a message box (class #32770); answers hwnd,
//                                 its text, the colour of its icon as it shows on the
//                                 screen (red, blue, yellow, none), and "shown" once its
//                                 message and buttons have been painted, else "blank"
//   dismiss top [id=N]            press a message box's button (default: the only or the
//                                 default one) and wait until the box is gone
//   items top ctl                 a combo box's entries
//   selection top ctl             a combo box's selected index (-1: none) and text
//   select top ctl value=T        choose a combo box entry by its text
//   check top ctl value=0|1       tick or clear a check box
//   checked top ctl               0, 1 or 2 (indeterminate)
//   click top ctl                 click a button
//   enabled top [ctl]             1 or 0
//   text top [ctl]                a window's or control's text
//   style top [ctl]               its style and extended style, hexadecimal
//   rect top [ctl]                its place on the screen: left, top, right, bottom
//   type top ctl value=T          type characters into a control
//   key top value=enter|escape|tab|space|up|down|f4
//                                 press a key in the window: posted to the focused
//                                 control of its thread, so that the program's message
//                                 loop (its dialog manager) sees it as a key press
//   close top [how=box|message]   the close box (SC_CLOSE) or a plain WM_CLOSE
//   gone pid=P [timeout=S]        wait until the process has ended and none of its
//                                 windows is left; answers its exit code
//   accname top [ctl]             what the accessibility interfaces (oleacc) tell a
//                                 screen reader of a window or control: its name (empty
//                                 when it has none) and its role number

#include <windows.h>

#include <oleacc.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cwchar>
#include <cwctype>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace
{

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------------------
// Text

std::wstring Widen(std::string_view text)
{
    if (text.empty())
        return {};
    const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
    return wide;
}

std::string Narrow(std::wstring_view text)
{
    if (text.empty())
        return {};
    const int size =
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string narrow(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), narrow.data(), size, nullptr, nullptr);
    return narrow;
}

std::string Escape(std::string_view field)
{
    std::string out;
    for (char c : field)
    {
        switch (c)
        {
        case '\\':
            out += "\\\\";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\n':
            out += "\\n";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::string Unescape(std::string_view field)
{
    std::string out;
    for (size_t i = 0; i < field.size(); ++i)
    {
        if (field[i] != '\\' || i + 1 == field.size())
        {
            out += field[i];
            continue;
        }
        switch (field[++i])
        {
        case 't':
            out += '\t';
            break;
        case 'r':
            out += '\r';
            break;
        case 'n':
            out += '\n';
            break;
        default:
            out += field[i];
        }
    }
    return out;
}

bool EqualNoCase(std::wstring_view a, std::wstring_view b)
{
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(),
                      [](wchar_t x, wchar_t y) { return std::towlower(x) == std::towlower(y); });
}

std::string Hex(uintptr_t value)
{
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "0x%llx", static_cast<unsigned long long>(value));
    return buffer;
}

std::string HexHandle(HWND window)
{
    return Hex(reinterpret_cast<uintptr_t>(window));
}

// ---------------------------------------------------------------------------------------
// Requests and answers

struct Failure : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

struct UsageFailure : Failure
{
    using Failure::Failure;
};

class Request
{
public:
    std::string command;

    void Add(std::string_view field)
    {
        const auto eq = field.find('=');
        if (eq == std::string_view::npos)
            throw UsageFailure("expected key=value, got '" + std::string(field) + "'");
        fields_.emplace_back(std::string(field.substr(0, eq)), std::string(field.substr(eq + 1)));
    }

    bool Has(std::string_view key) const
    {
        return std::any_of(fields_.begin(), fields_.end(), [&](const auto& f) { return f.first == key; });
    }

    std::optional<std::wstring> Text(std::string_view key) const
    {
        for (const auto& [k, v] : fields_)
            if (k == key)
                return Widen(v);
        return std::nullopt;
    }

    std::vector<std::wstring> All(std::string_view key) const
    {
        std::vector<std::wstring> values;
        for (const auto& [k, v] : fields_)
            if (k == key)
                values.push_back(Widen(v));
        return values;
    }

    std::wstring Required(std::string_view key) const
    {
        if (auto value = Text(key))
            return *value;
        throw UsageFailure(command + " needs " + std::string(key) + "=");
    }

    std::optional<long long> Number(std::string_view key) const
    {
        for (const auto& [k, v] : fields_)
        {
            if (k != key)
                continue;
            try
            {
                size_t used = 0;
                const long long number = std::stoll(v, &used, 0);
                if (used == v.size())
                    return number;
            }
            catch (const std::logic_error&)
            {
            }
            throw UsageFailure(std::string(key) + "=" + v + " is not a number");
        }
        return std::nullopt;
    }

    Clock::duration Timeout(double defaultSeconds = 10) const
    {
        double seconds = defaultSeconds;
        if (auto text = Text("timeout"))
        {
            try
            {
                seconds = std::stod(Narrow(*text));
            }
            catch (const std::logic_error&)
            {
                throw UsageFailure("timeout= is not a number");
            }
        }
        return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    }

private:
    std::vector<std::pair<std::string, std::string>> fields_;
};

using Answer = std::vector<std::string>;

// ---------------------------------------------------------------------------------------
// Owners

struct HandleCloser
{
    void operator()(HANDLE handle) const
    {
        if (handle && handle != INVALID_HANDLE_VALUE)
            CloseHandle(handle);
    }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

class ScreenDc
{
public:
    ScreenDc() : dc_(GetDC(nullptr)) {}
    ~ScreenDc()
    {
        if (dc_)
            ReleaseDC(nullptr, dc_);
    }
    ScreenDc(const ScreenDc&) = delete;
    ScreenDc& operator=(const ScreenDc&) = delete;
    HDC get() const { return dc_; }

private:
    HDC dc_;
};

class MemoryDc
{
public:
    explicit MemoryDc(HDC like) : dc_(CreateCompatibleDC(like)) {}
    ~MemoryDc()
    {
        if (dc_)
            DeleteDC(dc_);
    }
    MemoryDc(const MemoryDc&) = delete;
    MemoryDc& operator=(const MemoryDc&) = delete;
    HDC get() const { return dc_; }

private:
    HDC dc_;
};

class SelectedBitmap
{
public:
    SelectedBitmap(HDC dc, HBITMAP bitmap) : dc_(dc), bitmap_(bitmap), old_(SelectObject(dc, bitmap)) {}
    ~SelectedBitmap()
    {
        SelectObject(dc_, old_);
        DeleteObject(bitmap_);
    }
    SelectedBitmap(const SelectedBitmap&) = delete;
    SelectedBitmap& operator=(const SelectedBitmap&) = delete;

private:
    HDC dc_;
    HBITMAP bitmap_;
    HGDIOBJ old_;
};

// Processes started by `launch`, so that `gone` can report their exit codes.
std::map<DWORD, UniqueHandle>& Launched()
{
    static std::map<DWORD, UniqueHandle> launched;
    return launched;
}

// ---------------------------------------------------------------------------------------
// Windows

constexpr UINT kMessageTimeoutMs = 5000;

std::wstring ClassOf(HWND window)
{
    wchar_t name[256] = {};
    GetClassNameW(window, name, 256);
    return name;
}

// The text through WM_GETTEXT, which the target's own procedure answers (an edit's
// content, a combo box's current text). A window that is too busy to answer, or is being
// created or destroyed, gives the caption that the window manager keeps for it instead.
std::wstring TextOf(HWND window)
{
    DWORD_PTR length = 0;
    if (SendMessageTimeoutW(window, WM_GETTEXTLENGTH, 0, 0, SMTO_NORMAL, kMessageTimeoutMs, &length))
    {
        std::wstring text(static_cast<size_t>(length) + 1, L'\0');
        DWORD_PTR copied = 0;
        if (SendMessageTimeoutW(window, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()), SMTO_NORMAL,
                                kMessageTimeoutMs, &copied))
        {
            text.resize(std::min<size_t>(copied, length));
            return text;
        }
    }
    wchar_t caption[1024] = {};
    GetWindowTextW(window, caption, 1024);
    return caption;
}

LRESULT Send(HWND window, UINT message, WPARAM wParam = 0, LPARAM lParam = 0)
{
    DWORD_PTR result = 0;
    if (!SendMessageTimeoutW(window, message, wParam, lParam, SMTO_NORMAL, kMessageTimeoutMs, &result))
        throw Failure("the window " + HexHandle(window) + " does not answer");
    return static_cast<LRESULT>(result);
}

DWORD ProcessOf(HWND window)
{
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    return pid;
}

struct TopFilter
{
    std::optional<HWND> hwnd;
    std::optional<DWORD> pid;
    std::optional<std::wstring> title;
    std::optional<std::wstring> windowClass;
    bool visibleOnly = true;

    static TopFilter From(const Request& request, bool visibleOnly = true)
    {
        TopFilter filter;
        if (auto value = request.Number("hwnd"))
            filter.hwnd = reinterpret_cast<HWND>(static_cast<intptr_t>(*value));
        if (auto value = request.Number("pid"))
            filter.pid = static_cast<DWORD>(*value);
        filter.title = request.Text("title");
        filter.windowClass = request.Text("wclass");
        filter.visibleOnly = visibleOnly && !request.Has("hwnd");
        return filter;
    }

    bool Matches(HWND window) const
    {
        if (hwnd && window != *hwnd)
            return false;
        if (visibleOnly && !IsWindowVisible(window))
            return false;
        if (pid && ProcessOf(window) != *pid)
            return false;
        if (windowClass && !EqualNoCase(ClassOf(window), *windowClass))
            return false;
        if (title)
        {
            wchar_t caption[512] = {};
            GetWindowTextW(window, caption, 512);
            if (caption != *title)
                return false;
        }
        return true;
    }

    std::string Describe() const
    {
        std::string text;
        if (hwnd)
            text += " hwnd=" + HexHandle(*hwnd);
        if (pid)
            text += " pid=" + std::to_string(*pid);
        if (title)
            text += " title='" + Narrow(*title) + "'";
        if (windowClass)
            text += " wclass=" + Narrow(*windowClass);
        return text.empty() ? " (any)" : text;
    }
};

std::vector<HWND> TopLevelWindows()
{
    std::vector<HWND> windows;
    EnumWindows(
        [](HWND window, LPARAM param) -> BOOL
        {
            reinterpret_cast<std::vector<HWND>*>(param)->push_back(window);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&windows));
    return windows;
}

std::vector<HWND> FindTop(const TopFilter& filter)
{
    std::vector<HWND> found;
    if (filter.hwnd)
    {
        if (IsWindow(*filter.hwnd) && filter.Matches(*filter.hwnd))
            found.push_back(*filter.hwnd);
        return found;
    }
    for (HWND window : TopLevelWindows())
        if (filter.Matches(window))
            found.push_back(window);
    return found;
}

HWND OneTop(const Request& request)
{
    const TopFilter filter = TopFilter::From(request);
    const auto found = FindTop(filter);
    if (found.empty())
        throw Failure("no window" + filter.Describe());
    return found.front();
}

std::vector<HWND> Descendants(HWND top)
{
    std::vector<HWND> children;
    EnumChildWindows(
        top,
        [](HWND window, LPARAM param) -> BOOL
        {
            reinterpret_cast<std::vector<HWND>*>(param)->push_back(window);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&children));
    return children;
}

bool HasControlFilter(const Request& request)
{
    return request.Has("class") || request.Has("text") || request.Has("id") || request.Has("index");
}

HWND FindControl(HWND top, const Request& request)
{
    const auto wantedClass = request.Text("class");
    const auto wantedText = request.Text("text");
    const auto wantedId = request.Number("id");
    long long index = request.Number("index").value_or(0);
    for (HWND child : Descendants(top))
    {
        if (wantedClass && !EqualNoCase(ClassOf(child), *wantedClass))
            continue;
        if (wantedId && GetDlgCtrlID(child) != *wantedId)
            continue;
        if (wantedText && TextOf(child) != *wantedText)
            continue;
        if (index-- == 0)
            return child;
    }
    std::string what;
    if (wantedClass)
        what += " class=" + Narrow(*wantedClass);
    if (wantedText)
        what += " text='" + Narrow(*wantedText) + "'";
    if (wantedId)
        what += " id=" + std::to_string(*wantedId);
    throw Failure("no control" + what + " in " + HexHandle(top));
}

// The window a command works on: the control when one is named, else the top-level window.
HWND Target(const Request& request)
{
    HWND top = OneTop(request);
    return HasControlFilter(request) ? FindControl(top, request) : top;
}

HWND RequiredControl(const Request& request)
{
    if (!HasControlFilter(request))
        throw UsageFailure(request.command + " needs a control (class=, text=, id=, index=)");
    return FindControl(OneTop(request), request);
}

template <typename Predicate>
bool WaitUntil(Clock::duration timeout, Predicate ready)
{
    const auto deadline = Clock::now() + timeout;
    for (;;)
    {
        if (ready())
            return true;
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(50ms);
    }
}

std::string Describe(HWND window)
{
    wchar_t caption[512] = {};
    GetWindowTextW(window, caption, 512);
    return HexHandle(window) + " pid=" + std::to_string(ProcessOf(window)) + " class=" + Narrow(ClassOf(window)) +
           " id=" + std::to_string(GetDlgCtrlID(window)) + " visible=" + (IsWindowVisible(window) ? "1" : "0") +
           " enabled=" + (IsWindowEnabled(window) ? "1" : "0") + " title=" + Narrow(caption);
}

// ---------------------------------------------------------------------------------------
// Message boxes

bool IsIconStatic(HWND control)
{
    return EqualNoCase(ClassOf(control), L"Static") && (GetWindowLongW(control, GWL_STYLE) & SS_TYPEMASK) == SS_ICON;
}

std::wstring MessageTextOf(HWND box)
{
    for (HWND child : Descendants(box))
    {
        if (!EqualNoCase(ClassOf(child), L"Static") || IsIconStatic(child))
            continue;
        std::wstring text = TextOf(child);
        if (!text.empty())
            return text;
    }
    return {};
}

// Pixels copied from the screen, row by row from the top.
class ScreenImage
{
public:
    bool Capture(const RECT& rect)
    {
        width_ = rect.right - rect.left;
        height_ = rect.bottom - rect.top;
        pixels_.clear();
        if (width_ <= 0 || height_ <= 0)
            return false;
        ScreenDc screen;
        MemoryDc memory(screen.get());
        BITMAPINFO info{};
        info.bmiHeader.biSize = sizeof info.bmiHeader;
        info.bmiHeader.biWidth = width_;
        info.bmiHeader.biHeight = -height_;
        info.bmiHeader.biPlanes = 1;
        info.bmiHeader.biBitCount = 32;
        info.bmiHeader.biCompression = BI_RGB;
        void* bits = nullptr;
        HBITMAP bitmap = CreateDIBSection(screen.get(), &info, DIB_RGB_COLORS, &bits, nullptr, 0);
        if (!bitmap)
            return false;
        SelectedBitmap selected(memory.get(), bitmap);
        if (!BitBlt(memory.get(), 0, 0, width_, height_, screen.get(), rect.left, rect.top, SRCCOPY))
            return false;
        GdiFlush();
        const auto* first = static_cast<const RGBQUAD*>(bits);
        pixels_.assign(first, first + static_cast<size_t>(width_) * height_);
        origin_ = {rect.left, rect.top};
        return true;
    }

    // Calls `look` with every pixel of a part given in screen coordinates.
    template <typename Look>
    void Each(const RECT& part, Look look) const
    {
        for (LONG y = std::max(part.top, origin_.y); y < std::min(part.bottom, origin_.y + height_); ++y)
            for (LONG x = std::max(part.left, origin_.x); x < std::min(part.right, origin_.x + width_); ++x)
                look(pixels_[static_cast<size_t>(y - origin_.y) * width_ + (x - origin_.x)]);
    }

private:
    std::vector<RGBQUAD> pixels_;
    POINT origin_{};
    int width_ = 0, height_ = 0;
};

// The system's error icon is red, the information and question icons are blue, the
// warning icon is yellow.
std::string IconColour(const ScreenImage& image, const RECT& icon)
{
    int red = 0, blue = 0, yellow = 0, count = 0;
    image.Each(icon,
               [&](RGBQUAD pixel)
               {
                   const int r = pixel.rgbRed, g = pixel.rgbGreen, b = pixel.rgbBlue;
                   ++count;
                   if (r > 150 && g < 110 && b < 110)
                       ++red;
                   else if (b > 140 && r < 120 && b > g)
                       ++blue;
                   else if (r > 170 && g > 140 && b < 100)
                       ++yellow;
               });
    const int most = std::max({red, blue, yellow});
    if (count == 0 || most < count / 20)
        return "none";
    return most == red ? "red" : most == blue ? "blue" : "yellow";
}

// Whether a part shows dark text on its light face.
bool ShowsText(const ScreenImage& image, const RECT& part)
{
    int dark = 0;
    image.Each(part,
               [&](RGBQUAD pixel)
               {
                   if (pixel.rgbRed < 90 && pixel.rgbGreen < 90 && pixel.rgbBlue < 90)
                       ++dark;
               });
    return dark >= 10;
}

// A place on the screen for this driver alone, away from the middle where the programs
// open their windows: one of eight bands of 640 x 150 pixels at the top and the bottom.
// A driver claims the first free one (a named mutex each) and keeps it while it runs.
POINT OwnPlace()
{
    static const POINT place = []
    {
        constexpr int kPlaces = 8;
        HANDLE mutexes[kPlaces] = {};
        for (int i = 0; i < kPlaces; ++i)
            mutexes[i] = CreateMutexW(nullptr, FALSE, (L"Local\\uidriver-place-" + std::to_wstring(i)).c_str());
        DWORD got = WaitForMultipleObjects(kPlaces, mutexes, FALSE, 60000);
        int index = 0;
        if (got >= WAIT_OBJECT_0 && got < WAIT_OBJECT_0 + kPlaces)
            index = static_cast<int>(got - WAIT_OBJECT_0);
        else if (got >= WAIT_ABANDONED_0 && got < WAIT_ABANDONED_0 + kPlaces)
            index = static_cast<int>(got - WAIT_ABANDONED_0);
        // The mutexes stay open (and the claimed one owned) until the driver ends.
        const int bottom = GetSystemMetrics(SM_CYSCREEN) - 300;
        return POINT{(index % 2) * 640, (index / 2 % 2) * 150 + (index / 4) * bottom};
    }();
    return place;
}

struct BoxLook
{
    std::string icon = "none"; // the icon's colour
    bool textShown = false;    // the message and every button show their text
};

// How a message box shows on the screen: the colour of its icon, and whether its message
// and buttons have been painted.
//
// Windows of suites that run side by side open at the same place in the middle of the
// screen, and the X server shows the newest on top whatever Wine's order says. So the box
// is moved to this driver's own place for the look, and put back after it. The look is
// repeated until two in a row agree on a painted box, for ten seconds at most.
BoxLook LookAt(HWND box)
{
    HWND icon = nullptr;
    std::vector<HWND> texts;
    for (HWND child : Descendants(box))
    {
        if (!IsWindowVisible(child))
            continue;
        if (IsIconStatic(child))
            icon = child;
        else if (!TextOf(child).empty())
            texts.push_back(child);
    }

    RECT home{};
    GetWindowRect(box, &home);
    const POINT place = OwnPlace();
    constexpr UINT kMoveOnly = SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE;
    SetWindowPos(box, nullptr, place.x, place.y, 0, 0, kMoveOnly);

    BoxLook look, previous;
    ScreenImage image;
    for (int attempt = 0; attempt < 70; ++attempt)
    {
        std::this_thread::sleep_for(150ms);
        RECT whole{};
        GetWindowRect(box, &whole);
        if (!image.Capture(whole))
            continue;
        look = BoxLook{};
        if (icon)
        {
            RECT rect{};
            GetWindowRect(icon, &rect);
            look.icon = IconColour(image, rect);
        }
        look.textShown = std::all_of(texts.begin(), texts.end(),
                                     [&](HWND text)
                                     {
                                         RECT rect{};
                                         GetWindowRect(text, &rect);
                                         return ShowsText(image, rect);
                                     });
        const bool painted = look.textShown && (!icon || look.icon != "none");
        if (painted && look.icon == previous.icon && previous.textShown)
            break;
        previous = look;
    }
    SetWindowPos(box, nullptr, home.left, home.top, 0, 0, kMoveOnly);
    return look;
}

// ---------------------------------------------------------------------------------------
// Input

void PostKey(HWND window, WORD virtualKey)
{
    const UINT scan = MapVirtualKeyW(virtualKey, MAPVK_VK_TO_VSC);
    const LPARAM down = 1 | (static_cast<LPARAM>(scan) << 16);
    const LPARAM up = down | (1LL << 30) | (1LL << 31);
    PostMessageW(window, WM_KEYDOWN, virtualKey, down);
    PostMessageW(window, WM_KEYUP, virtualKey, up);
}

HWND FocusOf(HWND top)
{
    GUITHREADINFO info{};
    info.cbSize = sizeof info;
    const DWORD thread = GetWindowThreadProcessId(top, nullptr);
    if (GetGUIThreadInfo(thread, &info) && info.hwndFocus && (info.hwndFocus == top || IsChild(top, info.hwndFocus)))
        return info.hwndFocus;
    return top;
}

WORD VirtualKey(std::wstring_view name)
{
    static const std::pair<std::wstring_view, WORD> keys[] = {
        {L"enter", VK_RETURN}, {L"escape", VK_ESCAPE}, {L"tab", VK_TAB}, {L"space", VK_SPACE},
        {L"down", VK_DOWN},    {L"up", VK_UP},         {L"f4", VK_F4},
    };
    for (const auto& [keyName, key] : keys)
        if (EqualNoCase(name, keyName))
            return key;
    throw UsageFailure("unknown key '" + Narrow(name) + "'");
}

// A user can press a button only while it and every window it sits in are enabled (a
// modal box disables its owner) and shown.
void RequireUsable(HWND control)
{
    for (HWND window = control; window; window = GetAncestor(window, GA_PARENT))
    {
        if (window == GetDesktopWindow())
            break;
        if (!IsWindowEnabled(window))
            throw Failure(HexHandle(control) + " is disabled (" + HexHandle(window) + ")");
        if (!IsWindowVisible(window))
            throw Failure(HexHandle(control) + " is hidden (" + HexHandle(window) + ")");
    }
}

// What a click on a button tells its owner. It is posted straight to the owner: the
// button's own click handling (BM_CLICK) takes the focus and the mouse capture, which
// other programs on the same display can take away in between while suites run side
// by side.
void NotifyClicked(HWND button)
{
    const WORD id = static_cast<WORD>(GetDlgCtrlID(button));
    PostMessageW(GetParent(button), WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(button));
}

void Click(HWND button)
{
    RequireUsable(button);
    NotifyClicked(button);
}

// ---------------------------------------------------------------------------------------
// Commands

std::wstring EnvironmentWith(const std::vector<std::wstring>& overrides)
{
    std::map<std::wstring, std::wstring, bool (*)(const std::wstring&, const std::wstring&)> variables(
        [](const std::wstring& a, const std::wstring& b) { return _wcsicmp(a.c_str(), b.c_str()) < 0; });
    if (wchar_t* block = GetEnvironmentStringsW())
    {
        for (const wchar_t* entry = block; *entry; entry += wcslen(entry) + 1)
        {
            const std::wstring_view text(entry);
            const auto eq = text.find(L'=', 1);
            if (eq != std::wstring_view::npos)
                variables[std::wstring(text.substr(0, eq))] = std::wstring(text.substr(eq + 1));
        }
        FreeEnvironmentStringsW(block);
    }
    for (const auto& entry : overrides)
    {
        const auto eq = entry.find(L'=');
        if (eq == std::wstring::npos || eq == 0)
            throw UsageFailure("env= needs NAME=VALUE");
        variables[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    std::wstring block;
    for (const auto& [name, value] : variables)
        block += name + L'=' + value + L'\0';
    block += L'\0';
    return block;
}

std::wstring QuoteArgument(const std::wstring& argument)
{
    if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos)
        return argument;
    std::wstring quoted = L"\"";
    size_t backslashes = 0;
    for (wchar_t c : argument)
    {
        if (c == L'\\')
        {
            ++backslashes;
            continue;
        }
        quoted.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        quoted += c;
    }
    quoted.append(backslashes * 2, L'\\');
    return quoted + L'"';
}

Answer Launch(const Request& request)
{
    const std::wstring exe = request.Required("exe");
    std::wstring commandLine = QuoteArgument(exe);
    for (const auto& argument : request.All("arg"))
        commandLine += L' ' + QuoteArgument(argument);
    std::wstring environment = EnvironmentWith(request.All("env"));

    // The program gets no standard input or output (so it cannot hold on to the driver's
    // answer pipe) and shares the driver's standard error.
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    UniqueHandle nothingIn(
        CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING, 0, nullptr));
    UniqueHandle nothingOut(CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                        OPEN_EXISTING, 0, nullptr));
    HANDLE errors = nullptr;
    DuplicateHandle(GetCurrentProcess(), GetStdHandle(STD_ERROR_HANDLE), GetCurrentProcess(), &errors, 0, TRUE,
                    DUPLICATE_SAME_ACCESS);
    UniqueHandle sharedErrors(errors);

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nothingIn.get();
    startup.hStdOutput = nothingOut.get();
    startup.hStdError = sharedErrors.get();
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(exe.c_str(), commandLine.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
                        environment.data(), nullptr, &startup, &process))
        throw Failure("cannot start " + Narrow(exe) + ": error " + std::to_string(GetLastError()));
    CloseHandle(process.hThread);
    Launched()[process.dwProcessId].reset(process.hProcess);
    WaitForInputIdle(process.hProcess, 10000);
    return {std::to_string(process.dwProcessId)};
}

Answer Windows(const Request& request)
{
    Answer answer;
    for (HWND window : FindTop(TopFilter::From(request, false)))
        answer.push_back(Describe(window));
    return answer;
}

Answer Rect(const Request& request)
{
    RECT rect{};
    GetWindowRect(Target(request), &rect);
    return {std::to_string(rect.left), std::to_string(rect.top), std::to_string(rect.right),
            std::to_string(rect.bottom)};
}

Answer Controls(const Request& request)
{
    Answer answer;
    for (HWND child : Descendants(OneTop(request)))
        answer.push_back(Describe(child) + " text=" + Narrow(TextOf(child)));
    return answer;
}

Answer Wait(const Request& request)
{
    const TopFilter filter = TopFilter::From(request);
    HWND found = nullptr;
    if (!WaitUntil(request.Timeout(),
                   [&]
                   {
                       const auto windows = FindTop(filter);
                       found = windows.empty() ? nullptr : windows.front();
                       return found != nullptr;
                   }))
        throw Failure("no window" + filter.Describe() + " came up");
    return {HexHandle(found), std::to_string(ProcessOf(found))};
}

Answer Absent(const Request& request)
{
    const TopFilter filter = TopFilter::From(request);
    HWND found = nullptr;
    WaitUntil(request.Timeout(2),
              [&]
              {
                  const auto windows = FindTop(filter);
                  found = windows.empty() ? nullptr : windows.front();
                  return found != nullptr;
              });
    if (found)
    {
        std::string what = Describe(found);
        if (EqualNoCase(ClassOf(found), L"#32770"))
            what += " text=" + Narrow(MessageTextOf(found));
        throw Failure("a window showed up: " + what);
    }
    return {};
}

Answer MessageBoxCommand(const Request& request)
{
    TopFilter filter = TopFilter::From(request);
    filter.windowClass = L"#32770";
    const auto text = request.Text("text");
    const auto prefix = request.Text("prefix");
    HWND found = nullptr;
    std::wstring shown;
    std::vector<std::wstring> others;
    const bool came = WaitUntil(request.Timeout(),
                                [&]
                                {
                                    for (HWND box : FindTop(filter))
                                    {
                                        const std::wstring boxText = MessageTextOf(box);
                                        if ((!text || boxText == *text) && (!prefix || boxText.starts_with(*prefix)))
                                        {
                                            found = box;
                                            shown = boxText;
                                            return true;
                                        }
                                        if (std::find(others.begin(), others.end(), boxText) == others.end())
                                            others.push_back(boxText);
                                    }
                                    return false;
                                });
    if (!came)
    {
        std::string message = "no message box" + filter.Describe();
        if (text)
            message += " text='" + Narrow(*text) + "'";
        if (prefix)
            message += " prefix='" + Narrow(*prefix) + "'";
        message += " came up";
        for (const auto& other : others)
            message += "; seen instead: '" + Narrow(other) + "'";
        throw Failure(message);
    }
    // Let the box finish painting before its icon is looked at.
    std::this_thread::sleep_for(200ms);
    const BoxLook look = LookAt(found);
    return {HexHandle(found), Narrow(shown), look.icon, look.textShown ? "shown" : "blank"};
}

Answer Dismiss(const Request& request)
{
    HWND box = OneTop(request);
    HWND button = nullptr;
    if (auto id = request.Number("id"))
    {
        button = GetDlgItem(box, static_cast<int>(*id));
    }
    else
    {
        std::vector<HWND> buttons;
        for (HWND child : Descendants(box))
            if (EqualNoCase(ClassOf(child), L"Button") && IsWindowVisible(child))
                buttons.push_back(child);
        for (HWND candidate : buttons)
            if (buttons.size() == 1 || (GetWindowLongW(candidate, GWL_STYLE) & BS_DEFPUSHBUTTON))
                button = candidate;
    }
    if (!button)
        throw Failure("no button to press in " + HexHandle(box));
    Click(button);
    if (!WaitUntil(request.Timeout(5), [&] { return !IsWindow(box) || !IsWindowVisible(box); }))
        throw Failure("the message box " + HexHandle(box) + " stayed");
    return {};
}

void RequireComboBox(HWND control)
{
    if (!EqualNoCase(ClassOf(control), L"ComboBox"))
        throw Failure(HexHandle(control) + " is no combo box");
}

std::wstring ComboItem(HWND combo, LRESULT index)
{
    const LRESULT length = Send(combo, CB_GETLBTEXTLEN, static_cast<WPARAM>(index));
    if (length == CB_ERR)
        throw Failure("no entry " + std::to_string(index));
    std::wstring item(static_cast<size_t>(length) + 1, L'\0');
    const LRESULT copied = Send(combo, CB_GETLBTEXT, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(item.data()));
    item.resize(copied == CB_ERR ? 0 : static_cast<size_t>(copied));
    return item;
}

Answer Items(const Request& request)
{
    HWND combo = RequiredControl(request);
    RequireComboBox(combo);
    Answer answer;
    const LRESULT count = Send(combo, CB_GETCOUNT);
    for (LRESULT i = 0; i < count; ++i)
        answer.push_back(Narrow(ComboItem(combo, i)));
    return answer;
}

Answer Selection(const Request& request)
{
    HWND combo = RequiredControl(request);
    RequireComboBox(combo);
    const LRESULT index = Send(combo, CB_GETCURSEL);
    return {std::to_string(index == CB_ERR ? -1 : index), Narrow(TextOf(combo))};
}

// Chooses the entry the way a pick from the drop-down list does: the selection changes
// and the owner hears CBN_SELCHANGE and CBN_SELENDOK.
Answer Select(const Request& request)
{
    HWND combo = RequiredControl(request);
    RequireComboBox(combo);
    const std::wstring value = request.Required("value");
    const LRESULT count = Send(combo, CB_GETCOUNT);
    LRESULT index = CB_ERR;
    for (LRESULT i = 0; i < count && index == CB_ERR; ++i)
        if (ComboItem(combo, i) == value)
            index = i;
    if (index == CB_ERR)
        throw Failure("no entry '" + Narrow(value) + "'");
    if (!IsWindowEnabled(combo))
        throw Failure("the combo box is disabled");
    Send(combo, CB_SETCURSEL, static_cast<WPARAM>(index));
    HWND owner = GetParent(combo);
    const WORD id = static_cast<WORD>(GetDlgCtrlID(combo));
    PostMessageW(owner, WM_COMMAND, MAKEWPARAM(id, CBN_SELCHANGE), reinterpret_cast<LPARAM>(combo));
    PostMessageW(owner, WM_COMMAND, MAKEWPARAM(id, CBN_SELENDOK), reinterpret_cast<LPARAM>(combo));
    return {std::to_string(index)};
}

Answer Check(const Request& request)
{
    HWND box = RequiredControl(request);
    const auto wanted = request.Number("value").value_or(1) ? BST_CHECKED : BST_UNCHECKED;
    if (Send(box, BM_GETCHECK) != wanted)
    {
        // As the click on an automatic check box does: the mark changes, then the owner
        // is told.
        RequireUsable(box);
        Send(box, BM_SETCHECK, static_cast<WPARAM>(wanted));
        NotifyClicked(box);
    }
    return {};
}

Answer Checked(const Request& request)
{
    return {std::to_string(Send(RequiredControl(request), BM_GETCHECK))};
}

Answer ClickCommand(const Request& request)
{
    Click(RequiredControl(request));
    return {};
}

Answer Enabled(const Request& request)
{
    return {IsWindowEnabled(Target(request)) ? "1" : "0"};
}

Answer Text(const Request& request)
{
    return {Narrow(TextOf(Target(request)))};
}

Answer Style(const Request& request)
{
    HWND window = Target(request);
    return {Hex(static_cast<DWORD>(GetWindowLongW(window, GWL_STYLE))),
            Hex(static_cast<DWORD>(GetWindowLongW(window, GWL_EXSTYLE)))};
}

Answer Type(const Request& request)
{
    HWND control = RequiredControl(request);
    for (wchar_t c : request.Required("value"))
        Send(control, WM_CHAR, c, 1);
    return {};
}

Answer Key(const Request& request)
{
    HWND top = OneTop(request);
    const WORD key = VirtualKey(request.Required("value"));
    HWND focus = FocusOf(top);
    RequireUsable(focus);
    PostKey(focus, key);
    return {};
}

Answer Close(const Request& request)
{
    HWND top = OneTop(request);
    const std::wstring how = request.Text("how").value_or(L"box");
    if (how == L"box")
        PostMessageW(top, WM_SYSCOMMAND, SC_CLOSE, 0);
    else if (how == L"message")
        PostMessageW(top, WM_CLOSE, 0, 0);
    else
        throw UsageFailure("how= is box or message");
    return {};
}

Answer Gone(const Request& request)
{
    const auto pidNumber = request.Number("pid");
    if (!pidNumber)
        throw UsageFailure("gone needs pid=");
    const DWORD pid = static_cast<DWORD>(*pidNumber);
    HANDLE process = nullptr;
    UniqueHandle opened;
    if (auto it = Launched().find(pid); it != Launched().end())
    {
        process = it->second.get();
    }
    else
    {
        opened.reset(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
        process = opened.get();
    }
    const auto hasWindows = [&]
    {
        const auto windows = TopLevelWindows();
        return std::any_of(windows.begin(), windows.end(), [&](HWND w) { return ProcessOf(w) == pid; });
    };
    const bool ended =
        WaitUntil(request.Timeout(),
                  [&] { return (!process || WaitForSingleObject(process, 0) == WAIT_OBJECT_0) && !hasWindows(); });
    if (!ended)
    {
        std::string left;
        for (HWND window : TopLevelWindows())
            if (ProcessOf(window) == pid)
                left += "; " + Describe(window);
        throw Failure("the process " + std::to_string(pid) + " is still there" + left);
    }
    DWORD code = 0;
    if (process && GetExitCodeProcess(process, &code))
        return {std::to_string(code)};
    return {"unknown"};
}

// ---------------------------------------------------------------------------------------
// Accessibility: what a screen reader asks of a control

// IAccessible's interface identifier, spelt out: the import libraries of some tool
// chains define it twice.
constexpr GUID kIAccessible = {0x618736e0, 0x3c3d, 0x11cf, {0x81, 0x0c, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};

Answer AccessibleName(const Request& request)
{
    static const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    (void)com;
    const HWND window = Target(request);
    IAccessible* accessible = nullptr;
    const HRESULT found = AccessibleObjectFromWindow(window, static_cast<DWORD>(OBJID_CLIENT), kIAccessible,
                                                     reinterpret_cast<void**>(&accessible));
    if (FAILED(found) || accessible == nullptr)
        throw Failure("no accessible object for " + Describe(window) + ": " + Hex(static_cast<DWORD>(found)));
    VARIANT self{};
    self.vt = VT_I4;
    self.lVal = CHILDID_SELF;
    BSTR name = nullptr;
    const HRESULT named = accessible->get_accName(self, &name);
    VARIANT role{};
    VariantInit(&role);
    const HRESULT roled = accessible->get_accRole(self, &role);
    const std::wstring text = named == S_OK && name != nullptr ? std::wstring(name, SysStringLen(name)) : L"";
    const std::string roleText = SUCCEEDED(roled) && role.vt == VT_I4 ? std::to_string(role.lVal) : "?";
    SysFreeString(name);
    VariantClear(&role);
    accessible->Release();
    return {Narrow(text), roleText};
}

using Handler = Answer (*)(const Request&);

const std::map<std::string, Handler>& Commands()
{
    static const std::map<std::string, Handler> commands = {
        {"rect", Rect},
        {"launch", Launch},
        {"windows", Windows},
        {"controls", Controls},
        {"wait", Wait},
        {"absent", Absent},
        {"msgbox", MessageBoxCommand},
        {"dismiss", Dismiss},
        {"items", Items},
        {"selection", Selection},
        {"select", Select},
        {"check", Check},
        {"checked", Checked},
        {"click", ClickCommand},
        {"enabled", Enabled},
        {"text", Text},
        {"style", Style},
        {"type", Type},
        {"key", Key},
        {"close", Close},
        {"gone", Gone},
        {"accname", AccessibleName},
    };
    return commands;
}

// ---------------------------------------------------------------------------------------
// Front end

void Write(const std::string& line)
{
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Runs one request and writes its answer line. Returns the exit code it stands for.
int Run(Request& request)
{
    std::string line;
    int code = 0;
    try
    {
        const auto& commands = Commands();
        const auto it = commands.find(request.command);
        if (it == commands.end())
            throw UsageFailure("unknown command '" + request.command + "'");
        line = "ok";
        for (const auto& field : it->second(request))
            line += '\t' + Escape(field);
    }
    catch (const UsageFailure& failure)
    {
        line = "error\t" + Escape(failure.what());
        code = 2;
    }
    catch (const std::exception& failure)
    {
        line = "error\t" + Escape(failure.what());
        code = 1;
    }
    Write(line);
    return code;
}

int RunScript()
{
    // The driver's own code runs: Wine has started it. Output that ends before this line
    // means that Wine ended the process while starting it.
    Write("ready");
    std::string line;
    int ch = 0;
    while ((ch = std::fgetc(stdin)) != EOF)
    {
        if (ch != '\n')
        {
            line += static_cast<char>(ch);
            continue;
        }
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!line.empty())
        {
            Request request;
            size_t start = 0;
            bool first = true;
            try
            {
                for (;;)
                {
                    const size_t tab = line.find('\t', start);
                    const std::string field =
                        Unescape(line.substr(start, tab == std::string::npos ? tab : tab - start));
                    if (first)
                        request.command = field;
                    else
                        request.Add(field);
                    first = false;
                    if (tab == std::string::npos)
                        break;
                    start = tab + 1;
                }
                Run(request);
            }
            catch (const UsageFailure& failure)
            {
                Write("error\t" + Escape(failure.what()));
            }
        }
        line.clear();
    }
    return 0;
}

} // namespace

int wmain(int argc, wchar_t** argv)
{
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stdin), _O_BINARY);
    if (argc < 2)
    {
        std::fputs("usage: uidriver COMMAND [key=value...] | uidriver -\n", stderr);
        return 2;
    }
    if (std::wstring_view(argv[1]) == L"-")
        return RunScript();
    Request request;
    request.command = Narrow(argv[1]);
    try
    {
        for (int i = 2; i < argc; ++i)
            request.Add(Narrow(argv[i]));
    }
    catch (const UsageFailure& failure)
    {
        Write("error\t" + Escape(failure.what()));
        return 2;
    }
    return Run(request);
}

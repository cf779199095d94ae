// A small window with the kinds of controls the programs use, for testing the UI driver
// itself: a sorted drop-down list, a check box, a read-only text box, a default and a
// cancel button. "Los" reports, in a message box, the entry last announced by
// CBN_SELCHANGE and the state of the check box. The exit code tells how the window was
// closed: 7 through "Ende" (or Escape), 3 through the close box.

#include <windows.h>

#include <string>

namespace
{

constexpr int kCombo = 101, kCheck = 102, kEdit = 103;
constexpr wchar_t kCaption[] = L"uidriver fixture";

std::wstring g_announced; // the entry the combo box last reported as chosen
int g_exitCode = 0;

HWND Control(HWND parent, const wchar_t* cls, const wchar_t* text, DWORD style, int x, int y, int w, int h, int id)
{
    HWND control =
        CreateWindowExW(0, cls, text, WS_CHILD | WS_VISIBLE | style, x, y, w, h, parent,
                        reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), GetModuleHandleW(nullptr), nullptr);
    SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(GetStockObject(DEFAULT_GUI_FONT)), TRUE);
    return control;
}

void Create(HWND window)
{
    HWND combo = Control(window, L"ComboBox", L"", CBS_DROPDOWNLIST | CBS_SORT | WS_VSCROLL | WS_TABSTOP, 10, 10, 200,
                         120, kCombo);
    for (const wchar_t* entry : {L"gamma", L"alpha", L"beta"})
        SendMessageW(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(entry));
    Control(window, L"Button", L"Häkchen", BS_AUTOCHECKBOX | WS_TABSTOP, 10, 40, 200, 20, kCheck);
    Control(window, L"Edit", L"fest", ES_READONLY | WS_BORDER | WS_TABSTOP, 10, 65, 200, 22, kEdit);
    Control(window, L"Button", L"Los", BS_DEFPUSHBUTTON | WS_TABSTOP, 10, 95, 95, 26, IDOK);
    Control(window, L"Button", L"Ende", BS_PUSHBUTTON | WS_TABSTOP, 115, 95, 95, 26, IDCANCEL);
    SetFocus(combo);
}

void Go(HWND window)
{
    if (g_announced.empty())
    {
        MessageBoxW(window, L"Nichts gewählt", L"Fixture", MB_OK | MB_ICONERROR);
        return;
    }
    const bool ticked = IsDlgButtonChecked(window, kCheck) == BST_CHECKED;
    const std::wstring text = L"Auswahl: " + g_announced + L"\r\nHäkchen: " + (ticked ? L"1" : L"0");
    MessageBoxW(window, text.c_str(), L"Fixture", MB_OK | MB_ICONINFORMATION);
}

LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message)
    {
    case WM_CREATE:
        Create(window);
        return 0;
    case WM_COMMAND:
        if (LOWORD(wParam) == kCombo && HIWORD(wParam) == CBN_SELCHANGE)
        {
            HWND combo = reinterpret_cast<HWND>(lParam);
            const LRESULT index = SendMessageW(combo, CB_GETCURSEL, 0, 0);
            std::wstring entry(static_cast<size_t>(SendMessageW(combo, CB_GETLBTEXTLEN, index, 0)) + 1, L'\0');
            entry.resize(
                static_cast<size_t>(SendMessageW(combo, CB_GETLBTEXT, index, reinterpret_cast<LPARAM>(entry.data()))));
            g_announced = entry;
        }
        else if (LOWORD(wParam) == IDOK)
        {
            Go(window);
        }
        else if (LOWORD(wParam) == IDCANCEL)
        {
            g_exitCode = 7;
            DestroyWindow(window);
        }
        return 0;
    case WM_CLOSE:
        g_exitCode = 3;
        DestroyWindow(window);
        return 0;
    case WM_DESTROY:
        PostQuitMessage(g_exitCode);
        return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

} // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int show)
{
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = WindowProc;
    windowClass.hInstance = instance;
    windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    windowClass.lpszClassName = L"UidriverFixture";
    RegisterClassW(&windowClass);
    HWND window = CreateWindowExW(0, windowClass.lpszClassName, kCaption, WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU,
                                  CW_USEDEFAULT, CW_USEDEFAULT, 240, 170, nullptr, nullptr, instance, nullptr);
    ShowWindow(window, show);
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0)
    {
        if (IsDialogMessageW(window, &message))
            continue;
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    return static_cast<int>(message.wParam);
}

/*
 * Gives a control the current text of another window, its label, as its accessible name.
 * NameControlByLabel subclasses the control and stores the label's handle as the subclass's
 * reference data. When an accessibility client then sends WM_GETOBJECT for the client area, the
 * subclass procedure creates the system's standard object, wraps it together with the label's text
 * and returns the wrapper. The wrapper answers get_accName for the control itself and forwards the
 * other accessibility calls. Reference counts govern lifetimes: the wrapper owns the standard
 * object and lives until its last client releases it.
 */
#include "AccessibleName.h"

#include <commctrl.h>
#include <oleacc.h>

#include <string>
#include <utility>

namespace pellicor
{

namespace
{

// The system identifies a subclass by procedure and id together, so installing and removing must
// use the same pair.
constexpr UINT_PTR kSubclassId = 0x4E414D45; // "NAME"

// The system's standard client object of a control, with another name for the control
// itself; everything else is the standard object's.
class NamedAccessible final : public IAccessible
{
public:
    // Takes over the caller's reference to the standard object without an AddRef; the caller must
    // not release it afterwards.
    NamedAccessible(IAccessible* standard, std::wstring name) noexcept : standard_{standard}, name_{std::move(name)} {}

    // A copy would release the same reference to the standard object a second time.
    NamedAccessible(const NamedAccessible&) = delete;
    NamedAccessible& operator=(const NamedAccessible&) = delete;

    // IUnknown
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override
    {
        if (object == nullptr)
        {
            return E_POINTER;
        }
        // Other interfaces are refused rather than passed on to the standard object, whose pointer
        // would belong to a different COM identity.
        if (riid == __uuidof(IUnknown) || riid == __uuidof(IDispatch) || riid == __uuidof(IAccessible))
        {
            *object = static_cast<IAccessible*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(::InterlockedIncrement(&references_)); }
    ULONG STDMETHODCALLTYPE Release() override
    {
        // The count is kept in a local because the member is gone once the object has deleted
        // itself.
        const auto left = static_cast<ULONG>(::InterlockedDecrement(&references_));
        if (left == 0)
        {
            delete this;
        }
        return left;
    }

    // IDispatch
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override { return standard_->GetTypeInfoCount(count); }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT index, LCID locale, ITypeInfo** info) override
    {
        return standard_->GetTypeInfo(index, locale, info);
    }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID locale, DISPID* ids) override
    {
        return standard_->GetIDsOfNames(riid, names, count, locale, ids);
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID riid, LCID locale, WORD flags, DISPPARAMS* parameters,
                                     VARIANT* result, EXCEPINFO* exception, UINT* argumentError) override
    {
        return standard_->Invoke(id, riid, locale, flags, parameters, result, exception, argumentError);
    }

    // IAccessible: the name of the control itself is this one's.
    HRESULT STDMETHODCALLTYPE get_accName(VARIANT child, BSTR* name) override
    {
        // CHILDID_SELF is 0, so a VT_I4 child of 0 gets the label's text, while a child of 1, such
        // as a list's first item, keeps the standard object's name.
        if (child.vt == VT_I4 && child.lVal == CHILDID_SELF)
        {
            if (name == nullptr)
            {
                return E_INVALIDARG;
            }
            *name = ::SysAllocString(name_.c_str());
            // The caller owns the new string and frees it. An empty label still gives S_OK with an
            // empty string; null here means that the allocation failed.
            return *name != nullptr ? S_OK : E_OUTOFMEMORY;
        }
        return standard_->get_accName(child, name);
    }
    HRESULT STDMETHODCALLTYPE get_accParent(IDispatch** parent) override { return standard_->get_accParent(parent); }
    HRESULT STDMETHODCALLTYPE get_accChildCount(LONG* count) override { return standard_->get_accChildCount(count); }
    HRESULT STDMETHODCALLTYPE get_accChild(VARIANT child, IDispatch** object) override
    {
        return standard_->get_accChild(child, object);
    }
    HRESULT STDMETHODCALLTYPE get_accValue(VARIANT child, BSTR* value) override
    {
        return standard_->get_accValue(child, value);
    }
    HRESULT STDMETHODCALLTYPE get_accDescription(VARIANT child, BSTR* description) override
    {
        return standard_->get_accDescription(child, description);
    }
    HRESULT STDMETHODCALLTYPE get_accRole(VARIANT child, VARIANT* role) override
    {
        return standard_->get_accRole(child, role);
    }
    HRESULT STDMETHODCALLTYPE get_accState(VARIANT child, VARIANT* state) override
    {
        return standard_->get_accState(child, state);
    }
    HRESULT STDMETHODCALLTYPE get_accHelp(VARIANT child, BSTR* help) override
    {
        return standard_->get_accHelp(child, help);
    }
    HRESULT STDMETHODCALLTYPE get_accHelpTopic(BSTR* file, VARIANT child, LONG* topic) override
    {
        return standard_->get_accHelpTopic(file, child, topic);
    }
    HRESULT STDMETHODCALLTYPE get_accKeyboardShortcut(VARIANT child, BSTR* shortcut) override
    {
        return standard_->get_accKeyboardShortcut(child, shortcut);
    }
    HRESULT STDMETHODCALLTYPE get_accFocus(VARIANT* child) override { return standard_->get_accFocus(child); }
    HRESULT STDMETHODCALLTYPE get_accSelection(VARIANT* children) override
    {
        return standard_->get_accSelection(children);
    }
    HRESULT STDMETHODCALLTYPE get_accDefaultAction(VARIANT child, BSTR* action) override
    {
        return standard_->get_accDefaultAction(child, action);
    }
    HRESULT STDMETHODCALLTYPE accSelect(LONG flags, VARIANT child) override
    {
        return standard_->accSelect(flags, child);
    }
    HRESULT STDMETHODCALLTYPE accLocation(LONG* left, LONG* top, LONG* width, LONG* height, VARIANT child) override
    {
        return standard_->accLocation(left, top, width, height, child);
    }
    HRESULT STDMETHODCALLTYPE accNavigate(LONG direction, VARIANT start, VARIANT* end) override
    {
        return standard_->accNavigate(direction, start, end);
    }
    HRESULT STDMETHODCALLTYPE accHitTest(LONG x, LONG y, VARIANT* child) override
    {
        return standard_->accHitTest(x, y, child);
    }
    HRESULT STDMETHODCALLTYPE accDoDefaultAction(VARIANT child) override
    {
        return standard_->accDoDefaultAction(child);
    }
    HRESULT STDMETHODCALLTYPE put_accName(VARIANT child, BSTR name) override
    {
        return standard_->put_accName(child, name);
    }
    HRESULT STDMETHODCALLTYPE put_accValue(VARIANT child, BSTR value) override
    {
        return standard_->put_accValue(child, value);
    }

private:
    // Private, so that the object can only live on the heap and end through Release.
    ~NamedAccessible() { standard_->Release(); }

    IAccessible* standard_;
    std::wstring name_;
    // Starts at 1 for the creator, who has to call Release once the object has been handed on.
    LONG references_ = 1;
};

std::wstring TextOf(HWND window)
{
    // The extra character is for the terminating null: for "Name:" the buffer holds 6,
    // GetWindowTextW returns 5, and the resize below cuts it to 5. Empty text or a failed call
    // returns 0 and leaves an empty string.
    std::wstring text(static_cast<std::size_t>(::GetWindowTextLengthW(window)) + 1, L'\0');
    text.resize(static_cast<std::size_t>(::GetWindowTextW(window, text.data(), static_cast<int>(text.size()))));
    return text;
}

LRESULT CALLBACK NamedControlProc(HWND control, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR, DWORD_PTR label)
{
    // OBJID_CLIENT is -4. In a 64-bit process lParam may arrive as 0xFFFFFFFC without sign
    // extension, so only its low 32 bits are compared.
    if (message == WM_GETOBJECT && static_cast<LONG>(lParam) == OBJID_CLIENT)
    {
        IAccessible* standard = nullptr;
        // If this fails, the message falls through to the default handling and the control keeps
        // its usual name.
        if (SUCCEEDED(::CreateStdAccessibleObject(control, OBJID_CLIENT, __uuidof(IAccessible),
                                                  reinterpret_cast<void**>(&standard))))
        {
            // The label is read anew for each request, so a changed text shows in the next object;
            // objects already handed out keep their copy.
            auto* named = new NamedAccessible(standard, TextOf(reinterpret_cast<HWND>(label)));
            const LRESULT result = ::LresultFromObject(__uuidof(IAccessible), wParam, named);
            named->Release(); // the result holds its own reference
            return result;
        }
    }
    // A subclass has to be removed before its window is gone. The message is still passed on below
    // so that the procedures underneath can clean up too.
    if (message == WM_NCDESTROY)
    {
        ::RemoveWindowSubclass(control, &NamedControlProc, kSubclassId);
    }
    return ::DefSubclassProc(control, message, wParam, lParam);
}

} // namespace

bool NameControlByLabel(HWND control, HWND label)
{
    // Calling this again for the same control replaces the label instead of adding a second
    // subclass. It must run on the thread that owns the control, since window subclassing does not
    // work across threads.
    return ::SetWindowSubclass(control, &NamedControlProc, kSubclassId, reinterpret_cast<DWORD_PTR>(label)) != FALSE;
}

} // namespace pellicor

// An accessible name for a control that has none of its own: a drop-down list shows its
// choice, not what it is for, and screen readers that do not take the label before it
// announce it without a name.
#pragma once

#include <windows.h>

namespace pellicor
{

// Makes the control's client object, as screen readers get it, the system's standard one
// with the text of `label` as its name. The label is read at each request, so the name
// follows its text. False when the control could not be subclassed.
bool NameControlByLabel(HWND control, HWND label);

} // namespace pellicor

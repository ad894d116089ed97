#pragma once
// What every Win32 backend needs: UTF-8 <-> UTF-16 at the API boundary and the system's text
// for an error code.

#include <windows.h>

#include <string>
#include <string_view>

namespace zelvan::platform::win32 {

// Invalid sequences become U+FFFD in either direction, as the system's converters do.
std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// FormatMessage's text for code (GetLastError, a Win32 or HRESULT code), without the trailing
// line end; "error N" when the system has no text for it.
std::string error_text(DWORD code);

// error_text(GetLastError()), taken at once so that no later call overwrites the code.
std::string last_error_text();

}  // namespace zelvan::platform::win32

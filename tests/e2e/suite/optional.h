// The Win32 functions this program uses only where Windows has them, each
// declared once with its type, as PuTTY's DECL_WINDOWS_FUNCTION does: p_NAME
// is null where this Windows lacks NAME. XP has none of them but
// IsWow64Process (from SP2); only Wine has wine_get_version.
#pragma once

#include <windows.h>

#define OPTIONAL_FUNCTION(dll, name, type) \
    inline const auto p_##name =           \
        reinterpret_cast<type>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA(dll), #name)))

OPTIONAL_FUNCTION("kernel32.dll", IsWow64Process, BOOL(WINAPI*)(HANDLE, BOOL*));
OPTIONAL_FUNCTION("kernel32.dll", QueryFullProcessImageNameW, BOOL(WINAPI*)(HANDLE, DWORD, LPWSTR, PDWORD));
OPTIONAL_FUNCTION("advapi32.dll", RegDeleteKeyExA, LONG(WINAPI*)(HKEY, LPCSTR, REGSAM, DWORD));
OPTIONAL_FUNCTION("ntdll.dll", RtlGetVersion, LONG(WINAPI*)(OSVERSIONINFOW*));
OPTIONAL_FUNCTION("ntdll.dll", wine_get_version, const char*(CDECL*)());

// The suite's two kinds of text: its own paths and messages are UTF-8 (made
// and read with the wide calls, so a name the ANSI code page cannot hold is
// still its own), while the tool's are bytes in the ANSI code page. The
// conversions between them, and how bytes and a failed call are shown in a
// failure line.
#include "suite.h"

std::wstring Wide(const std::string& utf8) {
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring w(static_cast<size_t>(n), L'\0');
    if (n) MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), &w[0], n);
    return w;
}

std::string Utf8(const std::wstring& wide) {
    int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr,
                                nullptr);
    std::string s(static_cast<size_t>(n), '\0');
    if (n)
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), &s[0], n, nullptr,
                            nullptr);
    return s;
}

std::string Ansi(const std::string& utf8) {
    std::wstring w = Wide(utf8);
    int n =
        WideCharToMultiByte(CP_ACP, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<size_t>(n), '\0');
    if (n) WideCharToMultiByte(CP_ACP, 0, w.data(), static_cast<int>(w.size()), &s[0], n, nullptr, nullptr);
    return s;
}

std::string FromAnsi(const std::string& ansi) {
    int n = MultiByteToWideChar(CP_ACP, 0, ansi.data(), static_cast<int>(ansi.size()), nullptr, 0);
    std::wstring w(static_cast<size_t>(n), L'\0');
    if (n) MultiByteToWideChar(CP_ACP, 0, ansi.data(), static_cast<int>(ansi.size()), &w[0], n);
    return Utf8(w);
}

// Back and forth, as WideCharToMultiByte's flag for a default character is refused for UTF-8.
bool FitsAnsi(const std::string& utf8) { return FromAnsi(Ansi(utf8)) == utf8; }

std::string ShowBytes(const std::string& bytes) {
    std::string s = "\"";
    for (unsigned char c : bytes) {
        char esc[8];
        snprintf(esc, sizeof esc, "\\x%02x", c);
        s += c >= 0x20 && c < 0x7f && c != '"' ? std::string(1, static_cast<char>(c)) : std::string(esc);
    }
    return s + "\"";
}

std::string Failed(const char* what, const std::string& on, DWORD code) {
    return std::string(what) + " " + ShowBytes(on) + " failed (error " + std::to_string(code) + ")";
}

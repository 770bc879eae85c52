// The suite's two kinds of text: its own paths and messages are UTF-8 (made
// and read with the wide calls, so a name the ANSI code page cannot hold is
// still its own), while the tool's are bytes in the ANSI code page. The
// conversions between them, and how bytes and a failed call are shown in a
// failure line.
#include "suite.h"

namespace {

std::wstring ToWide(UINT code_page, const std::string& bytes) {
    int n = MultiByteToWideChar(code_page, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
    std::wstring w(static_cast<size_t>(n), L'\0');
    if (n) MultiByteToWideChar(code_page, 0, bytes.data(), static_cast<int>(bytes.size()), &w[0], n);
    return w;
}

std::string FromWide(UINT code_page, const std::wstring& wide) {
    int n = WideCharToMultiByte(code_page, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr,
                                nullptr);
    std::string s(static_cast<size_t>(n), '\0');
    if (n)
        WideCharToMultiByte(code_page, 0, wide.data(), static_cast<int>(wide.size()), &s[0], n, nullptr,
                            nullptr);
    return s;
}

}  // namespace

std::wstring Wide(const std::string& utf8) { return ToWide(CP_UTF8, utf8); }

std::string Utf8(const std::wstring& wide) { return FromWide(CP_UTF8, wide); }

std::string Ansi(const std::string& utf8) { return FromWide(CP_ACP, Wide(utf8)); }

std::string FromAnsi(const std::string& ansi) { return Utf8(ToWide(CP_ACP, ansi)); }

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

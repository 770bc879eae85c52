// The programs this program starts and ends: its own file (the clients are
// copies of it), a child whose output comes back through pipes (the tool, and
// this program run again), and ending one it holds.
#include "suite.h"

std::string SelfPath() {
    wchar_t self[MAX_PATH * 2];
    DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH * 2);
    return Utf8(std::wstring(self, n));
}

Child::Child(const std::string& exe, const std::string& args, DWORD flags) {
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE out_w = nullptr, err_w = nullptr;
    CreatePipe(&out_, &out_w, &inherit, 0);
    CreatePipe(&err_, &err_w, &inherit, 0);
    SetHandleInformation(out_, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(err_, HANDLE_FLAG_INHERIT, 0);
    std::wstring line = Wide("\"" + exe + "\"" + args);
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = out_w;
    si.hStdError = err_w;
    if (!CreateProcessW(Wide(exe).c_str(), &line[0], nullptr, nullptr, TRUE, flags, nullptr, nullptr, &si,
                        &pi))
        error = GetLastError();
    // Only the child holds the writing ends now, so a pipe ends with whoever last holds it.
    CloseHandle(out_w);
    CloseHandle(err_w);
}

Child::~Child() {
    Read();
    CloseHandle(out_);
    CloseHandle(err_);
    if (pi.hThread) CloseHandle(pi.hThread);
    if (pi.hProcess) CloseHandle(pi.hProcess);
}

void Child::Read() {
    for (auto [pipe, into] : {std::pair{out_, &out}, std::pair{err_, &err}}) {
        DWORD ready = 0, got = 0;
        char buf[4096];
        while (PeekNamedPipe(pipe, nullptr, 0, nullptr, &ready, nullptr) && ready &&
               ReadFile(pipe, buf, sizeof buf, &got, nullptr) && got)
            into->append(buf, got);
    }
}

DWORD End(HANDLE process) {
    if (WaitForSingleObject(process, 0) == WAIT_TIMEOUT) TerminateProcess(process, 1);
    WaitForSingleObject(process, 10000);
    DWORD code = 1;
    GetExitCodeProcess(process, &code);
    CloseHandle(process);
    return code;
}

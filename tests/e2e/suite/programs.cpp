// The programs running, and those this program starts to run idle beside the
// tool: the clients a case starts to play game.exe, and the benchmark's and
// the proofs' others. Each is a copy of this program, or the 64-bit client it
// carries, seen running under its path; the clients listed in start order.
#include <windows.h>
#include <psapi.h>

#include <algorithm>

#include "suite.h"

namespace {

const DWORD kQueryLimited = 0x1000;  // PROCESS_QUERY_LIMITED_INFORMATION, from Vista on

// The path of a process's image, or empty: of 64-bit ones too where Windows can tell a
// 32-bit program (Vista and later), else from its module list.
std::string ImagePath(HANDLE process) {
    wchar_t path[MAX_PATH * 2] = L"";
    DWORD size = MAX_PATH * 2;
    if (p_QueryFullProcessImageNameW ? !p_QueryFullProcessImageNameW(process, 0, path, &size)
                                     : !GetModuleFileNameExW(process, nullptr, path, MAX_PATH * 2))
        return "";
    return Utf8(path);
}

// The ids of the programs running, in the order Windows lists them.
std::vector<DWORD> Listed() {
    std::vector<DWORD> ids(4096);
    DWORD bytes = 0;
    if (!EnumProcesses(ids.data(), static_cast<DWORD>(ids.size() * sizeof(DWORD)), &bytes)) bytes = 0;
    ids.resize(bytes / sizeof(DWORD));
    return ids;
}

// The 64-bit client's image, as this program carries it (client64.c).
std::string Client64Image() {
    HRSRC found = FindResourceA(nullptr, "CLIENT64", MAKEINTRESOURCEA(10));  // RT_RCDATA
    HGLOBAL loaded = found ? LoadResource(nullptr, found) : nullptr;
    const char* bytes = loaded ? static_cast<const char*>(LockResource(loaded)) : nullptr;
    return bytes ? std::string(bytes, SizeofResource(nullptr, found)) : "";
}

}  // namespace

std::vector<std::pair<DWORD, std::string>> Programs() {
    std::vector<std::pair<DWORD, std::string>> found;
    for (DWORD pid : Listed()) {
        HANDLE h = OpenProcess(
            p_QueryFullProcessImageNameW ? kQueryLimited : PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE,
            pid);
        if (!h) continue;
        found.emplace_back(pid, ImagePath(h));
        CloseHandle(h);
    }
    return found;
}

std::vector<std::pair<DWORD, std::string>> Ours() {
    std::vector<std::pair<DWORD, std::string>> ours;
    for (auto& [pid, path] : Programs())
        if (InSuiteFolder(path) || _stricmp(path.c_str(), g_machine.tool.c_str()) == 0)
            ours.emplace_back(pid, path);
    return ours;
}

std::string StartIdle(const std::string& path, std::vector<HANDLE>& started, bool x64, bool locked) {
    static int count;
    std::string made = MakeDirs(path.substr(0, path.rfind('\\')));
    if (!made.empty()) return made;
    if (x64) {
        made = WriteBytes(path, Client64Image());
        if (!made.empty()) return made;
    } else if (!CopyFileW(Wide(SelfPath()).c_str(), Wide(path).c_str(), FALSE)) {
        return Failed("copying this program to", path, GetLastError());
    }
    std::string said = "lanyue-idle-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(count++);
    std::wstring line = Wide("\"" + path + "\" --idle " + std::to_string(GetCurrentProcessId()) + " " + said +
                             (locked ? " --locked" : ""));
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi;
    HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, said.c_str());
    // No console: under Wine a console of its own would be another process (conhost) started for each.
    if (!CreateProcessW(Wide(path).c_str(), &line[0], nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr,
                        nullptr, &si, &pi)) {
        CloseHandle(ready);
        return Failed("starting", path, GetLastError());
    }
    CloseHandle(pi.hThread);
    started.push_back(pi.hProcess);
    // Up and idle, not still starting: a program starting up would slow the tool's run.
    HANDLE either[] = {ready, pi.hProcess};
    DWORD woke = WaitForMultipleObjects(2, either, FALSE, 60000), code = 0;
    CloseHandle(ready);
    GetExitCodeProcess(pi.hProcess, &code);
    if (woke != WAIT_OBJECT_0)
        return ShowBytes(path) + (woke == WAIT_OBJECT_0 + 1 ? " ended with exit code " + std::to_string(code)
                                                            : " did not start in 60 s");
    // Through the handle its start gave, which keeps every right: a 64-bit or locked program
    // lists no modules to this program.
    std::string seen = ImagePath(pi.hProcess);
    if (path != seen) return ShowBytes(path) + " runs as " + ShowBytes(seen);
    // The lock must hold against the tool's own request.
    HANDLE as_tool = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pi.dwProcessId);
    DWORD why = GetLastError();
    if (as_tool) CloseHandle(as_tool);
    if (locked && (as_tool || why != ERROR_ACCESS_DENIED))
        return ShowBytes(path) + " is not locked: opening it with the tool's access " +
               (as_tool ? "worked" : "failed with error " + std::to_string(why) + ", not 5");
    return "";
}

std::string StartClient(const Client& client, std::vector<HANDLE>& started) {
    std::string started_not = StartIdle(At(client.path), started, client.x64, client.locked);
    return started_not.empty() ? "" : "the client " + started_not;
}

// The tool takes the first client it is listed; the cases need them listed as started.
// Their ids alone, so that a client this program may not open is seen too.
std::string CheckListedInOrder(const std::vector<HANDLE>& started) {
    std::vector<DWORD> want, got;
    for (HANDLE h : started) want.push_back(GetProcessId(h));
    for (DWORD pid : Listed())
        if (std::find(want.begin(), want.end(), pid) != want.end()) got.push_back(pid);
    return got == want ? "" : "the clients are not listed in the order they started";
}

void EndAll(std::vector<HANDLE>& started) {
    for (HANDLE h : started) End(h);
    started.clear();
}

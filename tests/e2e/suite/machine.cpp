// The machine as the suite finds it: why it refuses one, what an earlier case
// left there, clearing all of that away, and which rows it can run. What the
// suite makes carries marks (its folder's file, its key's value), so that a
// later start tells what is its own to remove.
#include <windows.h>

#include <algorithm>
#include <cstring>

#include "suite.h"

Machine g_machine;

// Why this machine is no place for the suite, checked before anything is touched: the
// game's key or the game itself is there, or this program cannot write HKLM, or a
// folder of the suite folder's name is another's. What an earlier run left is no reason.
std::string Refusal() {
    wchar_t drive[MAX_PATH];
    GetSystemDirectoryW(drive, MAX_PATH);
    g_machine.folder = Utf8(std::wstring(drive, 2)) + "\\lanyue-suite";
    const char* nothing = " Nothing was touched.";
    for (int view : Views())
        if (GameKeyIn(view) && !KeyMarked(view))
            return std::string("HKLM\\") + kVendorKey + InView(view) +
                   " exists: the game is, or was, installed here. Run the tests on a test machine without "
                   "it." +
                   nothing;
    for (auto& [pid, path] : Programs()) {
        const char* name = strrchr(path.c_str(), '\\') ? strrchr(path.c_str(), '\\') + 1 : path.c_str();
        if (_stricmp(name, "game.exe") == 0 && !InSuiteFolder(path))
            return "game.exe runs (" + ShowBytes(path) +
                   "): the game runs here. Run the tests on a test machine without it." + nothing;
    }
    for (int view : Views()) {
        HKEY key;
        LONG r = RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_CREATE_SUB_KEY | ViewFlag(view), &key);
        if (r != ERROR_SUCCESS)
            return "this program may not create keys under HKLM\\SOFTWARE (error " + std::to_string(r) +
                   "): run it as administrator, from an administrator's command prompt." + nothing;
        RegCloseKey(key);
    }
    std::string mark = g_machine.folder + "\\" + kMarkName;
    if (Exists(g_machine.folder) && !Exists(mark))
        return g_machine.folder + " exists and carries no " + kMarkName +
               ": it is not this program's to use." + nothing;
    return "";
}

std::vector<std::string> Leftovers() {
    std::vector<std::string> found;
    for (auto& [pid, path] : Ours()) found.push_back("program " + ShowBytes(path) + " running");
    for (int view : Views())
        if (GameKeyIn(view)) found.push_back(std::string("HKLM\\") + kVendorKey + InView(view));
    for (const std::string& path : InFolder()) found.push_back(ShowBytes(path) + " in the suite's folder");
    return found;
}

void ClearAll() {
    for (auto& [pid, path] : Ours())
        if (HANDLE h = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid)) End(h);
    for (int view : Views())
        if (KeyMarked(view)) RemoveGameKey(view);
    EmptyFolder();
}

std::string Unmet(const Case& c) {
    std::vector<std::string> names = c.dirs;
    for (auto& [path, content] : c.files) names.push_back(path);
    for (const Client& client : c.clients) names.push_back(client.path);
    names.insert(names.end(), c.requests.begin(), c.requests.end());
    bool fit = std::all_of(names.begin(), names.end(), FitsAnsi);
    std::string cp = " (this one is " + std::to_string(GetACP()) + ")";
    switch (c.needs) {
    case Needs::kBothViews:
        if (!g_machine.wow64) return "needs both registry views, which only 64-bit Windows has";
        break;
    case Needs::kWin64Client:
        if (!g_machine.wow64 || !p_QueryFullProcessImageNameW)
            return "needs 64-bit Windows (Vista or later), to run a 64-bit game.exe";
        break;
    case Needs::kNameNotInAnsi:
        return fit ? "needs an ANSI code page without Hangul" + cp : "";
    case Needs::kNothing:
        break;
    }
    return fit ? "" : "needs an ANSI code page that holds its folders' names" + cp;
}

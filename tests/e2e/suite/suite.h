// The suite program's pieces: a case as its table row states it, what one run
// of the tool was seen to do, and the machine it runs on. The program runs on
// Windows XP to 11 and under Wine; everything it makes lives under one marked
// root folder and one marked registry key.
#pragma once

#include <windows.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

struct RegValue {
    int view;  // 0: the tool's own, 32 or 64: that view
    DWORD type;
    std::string name, data;
};

struct BoxText {
    const char* name;
    std::string text, caption;
    UINT style;
};

// What a row needs of the machine beyond what every row does: its folder names
// in the ANSI code page, so the tool can read them. A row whose need is not met
// is not applicable there, and its line says why.
enum class Needs {
    kNothing,
    kBothViews,      // the registry's 32-bit and 64-bit views
    kWin64Client,    // a 64-bit game.exe beside the 32-bit tool
    kNameNotInAnsi,  // a folder name the ANSI code page cannot hold, which alone lifts the rule above
};

// A program a case starts to play game.exe: a copy of this program, or on
// 64-bit Windows the 64-bit client this program carries.
struct Client {
    std::string path;
    bool x64 = false;
    bool locked = false;  // it denies the tool the access the tool asks for, as one with higher rights does
    Client(const char* p) : path(p) {}  // a plain path: a plain client
    Client(std::string p) : path(std::move(p)) {}
    Client(std::string p, bool x64_, bool locked_) : path(std::move(p)), x64(x64_), locked(locked_) {}
};

// Paths are UTF-8; one that starts with '@' lies under the program's root.
struct Case {
    const char* id;
    const char* what;
    const BoxText* box;
    Needs needs = Needs::kNothing;
    std::vector<std::string> dirs = {};
    std::vector<std::pair<std::string, std::string>> files = {};  // path, content
    std::vector<RegValue> reg = {};
    bool lock_key = false;             // the key then readable only, as HKLM is to a standard user
    std::vector<Client> clients = {};  // started in this order, each seen running first
    std::vector<std::string> args = {};
    std::vector<std::string> requests =
        {};                                 // the folders the tool must ask for, in order, as it asks in ANSI
    std::vector<std::string> created = {};  // the folders new afterwards, and no others
};

extern const std::vector<Case> kCases;
std::string Unmet(const Case& c);  // empty, or why the row cannot run on this machine

// One call the tool made from its own image to a function that shows a box or makes a folder.
struct Call {
    std::string fn;
    DWORD args[4];
    std::string text, caption;  // the strings its arguments point to, where it takes them
};

// A visible top-level window of the tool.
struct Window {
    std::string cls, caption, text;
    bool owned;
    std::vector<int> buttons;  // their control ids
};

struct ToolRun {
    std::string error;  // the tool could not be started
    DWORD exit_code = 0;
    bool killed = false;
    std::string crash;
    std::vector<Call> calls;
    std::vector<Window> windows;
    std::string out, err;
    double box_ms = -1, ms = 0;
};

// The tool run under the debug API, each box it shows pressed; `shot`: a
// bitmap file the first box is saved to, or empty.
ToolRun RunTool(const std::string& tool, const std::vector<std::string>& args, const std::string& shot);
void Drain(HANDLE pipe, std::string& into);  // what a pipe holds now, without waiting
std::vector<HWND> WindowsOf(DWORD pid);      // its visible top-level windows

// The machine: where the root is, the tool, and whether the tool runs under WOW64.
struct Machine {
    std::string root, tool;
    bool wow64 = false;
};
extern Machine g_machine;

using Snapshot = std::map<std::string, std::string>;  // path: "dir", or what tells a file's content

std::string At(const std::string& path);
std::string Refusal();   // empty, or why this machine is no place for the suite
std::string MakeRoot();  // empty, or why the root cannot be had
void RemoveRoot();
std::vector<std::string> Leftovers();
void ClearAll();  // the programs under the root, the game's key, the root's content
bool Exists(const std::string& path);
std::string MakeDirs(const std::string& path);
std::string WriteBytes(const std::string& path, const std::string& content);
std::string WriteValues(const std::vector<RegValue>& values, bool lock);
std::string StartClient(const Client& client, std::vector<HANDLE>& started);
std::string Client64Image();  // the 64-bit client's image this program carries
std::string CheckListedInOrder(const std::vector<HANDLE>& started);
void EndAll(std::vector<HANDLE>& started);
std::vector<int> Views();
REGSAM ViewFlag(int view);  // 0: the program's own view, 32 or 64: that one
bool GameKeyIn(int view);
bool KeyMarked(int view);
Snapshot TakeSnapshot();
double Now();  // milliseconds

// A function this Windows may lack (XP has no RegDeleteKeyExA), or null.
template <class F>
F Optional(const char* dll, const char* name) {
    return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA(dll), name)));
}

// The checks' report, in the manner of Wine's tests.
struct Report {
    std::string id, arch;
    int failures = 0;
    std::vector<std::string> lines;
    bool quiet = false;  // kept, not printed
};
extern Report g_report;

// Text (text.cpp): the suite's own is UTF-8, the tool's the ANSI code page's bytes.
std::wstring Wide(const std::string& utf8);
std::string Utf8(const std::wstring& wide);
std::string Ansi(const std::string& utf8);      // as the tool would pass or get it
std::string FromAnsi(const std::string& ansi);  // what a narrow argument of this program says
bool FitsAnsi(const std::string& utf8);
std::string ShowBytes(const std::string& bytes);
std::string SelfPath();  // this program's own file
void Fail(const char* file, int line, const std::string& what);
#define FAIL_IF(cond, what)                       \
    do {                                          \
        if (cond) Fail(__FILE__, __LINE__, what); \
    } while (0)
void Judge(const Case& c, const ToolRun& run, const Snapshot& before, const Snapshot& after);
int Bench(int runs, int others);
bool RunCase(const Case& c, const std::string& shot);
int ProveLeftovers();
int ProveRefusals();

// The suite program's pieces beside its rows (cases.h): what one run of the
// tool was seen to do, the machine it runs on, the programs it starts, and the
// report. The program runs on Windows XP to 11 and under Wine; everything it
// makes lives in one marked folder of its own and under one marked registry key.
#pragma once

#include <windows.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "cases.h"
#include "optional.h"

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
    double box_ms = -1;
};

// The tool run under the debug API, each box it shows pressed; `shot`: a
// bitmap file the first box is saved to, or empty.
ToolRun RunTool(const std::string& tool, const std::vector<std::string>& args, const std::string& shot);
std::vector<HWND> WindowsOf(DWORD pid);  // its visible top-level windows

// Programs this program starts and ends (process.cpp).
std::string SelfPath();  // this program's own file
// A program started with its output in pipes of ours, read as it comes.
class Child {
public:
    Child(const std::string& exe, const std::string& args, DWORD flags);  // flags: CreateProcess's
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    void Read();  // what the pipes hold now, without waiting
    PROCESS_INFORMATION pi = {};
    DWORD error = 0;  // why it did not start, or 0
    std::string out, err;

private:
    HANDLE out_ = nullptr, err_ = nullptr;
};
DWORD End(HANDLE process);  // ended if it still runs, let go of; its exit code

// The machine: the suite's folder, the tool, and whether the tool runs under WOW64.
struct Machine {
    std::string folder, tool;
    bool wow64 = false;
};
extern Machine g_machine;

using Snapshot = std::map<std::string, std::string>;  // path: "dir", or what tells a file's content

// The machine as a whole (machine.cpp).
std::string Unmet(const Case& c);  // empty, or why the row cannot run on this machine
std::string Refusal();             // empty, or why this machine is no place for the suite
std::vector<std::string> Leftovers();
void ClearAll();  // the programs in the suite's folder, the game's key, the folder's content
double Now();     // milliseconds

// The suite's folder on disk (disk.cpp), marked by a file of this name. The
// mark's text is also the value that marks the game's key as the suite's.
extern const char kMarkName[];
extern const char kMarkText[];
std::string At(const std::string& path);  // '@' made the suite's folder
bool InSuiteFolder(const std::string& path);
bool Exists(const std::string& path);
std::string MakeDirs(const std::string& path);
std::string WriteBytes(const std::string& path, const std::string& content);
Snapshot TakeSnapshot();
std::vector<std::string> InFolder();  // what the suite's folder holds
void EmptyFolder();
std::string MakeSuiteFolder();  // empty, or why it cannot be had
void RemoveSuiteFolder();

// The game's key, HKLM\SOFTWARE\Velmarc, in either view (registry.cpp).
extern const char kVendorKey[];
std::vector<int> Views();
REGSAM ViewFlag(int view);     // 0: the program's own view, 32 or 64: that one
std::string InView(int view);  // for a message
bool GameKeyIn(int view);
bool KeyMarked(int view);
std::string WriteValues(const std::vector<RegValue>& values, bool lock);
std::string PlantGameKey(int view);  // as an installed game leaves it, unmarked
void RemoveGameKey(int view);

// The programs running, and those this program starts (programs.cpp).
std::vector<std::pair<DWORD, std::string>> Programs();  // by pid, with their image's path, where it may ask
std::vector<std::pair<DWORD, std::string>> Ours();      // those in the suite's folder, and the tool
// A program that runs idle as long as this program does, under `path`: a copy of
// this program, or the 64-bit client; returns once it says it runs there.
std::string StartIdle(const std::string& path, std::vector<HANDLE>& started, bool x64 = false,
                      bool locked = false);
std::string StartClient(const Client& client, std::vector<HANDLE>& started);
std::string CheckListedInOrder(const std::vector<HANDLE>& started);
void EndAll(std::vector<HANDLE>& started);

// Text (text.cpp): the suite's own is UTF-8, the tool's the ANSI code page's bytes.
std::wstring Wide(const std::string& utf8);
std::string Utf8(const std::wstring& wide);
std::string Ansi(const std::string& utf8);      // as the tool would pass or get it
std::string FromAnsi(const std::string& ansi);  // what a narrow argument of this program says
bool FitsAnsi(const std::string& utf8);
std::string ShowBytes(const std::string& bytes);
std::string Failed(const char* what, const std::string& on, DWORD code);  // "WHAT "ON" failed (error N)"

// The checks' report, in the manner of Wine's tests.
struct Report {
    std::string id, arch;
    int failures = 0;
    std::vector<std::string> lines;
    bool quiet = false;  // kept, not printed
};
extern Report g_report;
void Fail(const char* file, int line, const std::string& what);
#define FAIL_IF(cond, what)                       \
    do {                                          \
        if (cond) Fail(__FILE__, __LINE__, what); \
    } while (0)
void Judge(const Case& c, const ToolRun& run, const Snapshot& before, const Snapshot& after);

// One case run: whether it passed, and its seconds, all told and the tool's own.
struct CaseRun {
    bool passed;
    double seconds, tool_seconds;
};
CaseRun RunCase(const Case& c, const std::string& shot);

// The proofs of the program itself, counted apart from the cases.
struct Proofs {
    std::string names;  // those run, comma separated
    int passed = 0, failed = 0;
};
extern Proofs g_proofs;
void ProveLeftovers();
void ProveRefusals();
int Bench(int runs, int others);
int RunIdle(DWORD suite, const char* ready, bool locked);  // this program run idle, beside the tool

// A case as its row in cases.cpp states it: the player's machine when the tool
// starts, and what the tool must then do. Paths are UTF-8; one that starts
// with '@' lies in the suite's folder (C:\lanyue-suite). The tool asks for
// folders in the ANSI code page, so `requests` are compared in its bytes.
#pragma once

#include <windows.h>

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
    std::string text, caption;  // the exact GBK bytes the tool passes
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

struct Case {
    const char* id;
    const char* what;
    const BoxText* box;  // the one box the tool must show
    Needs needs = Needs::kNothing;
    std::vector<std::string> dirs = {};
    std::vector<std::pair<std::string, std::string>> files = {};  // path, content
    std::vector<RegValue> reg = {};
    bool lock_key = false;             // the key then readable only, as HKLM is to a standard user
    std::vector<Client> clients = {};  // started in this order, each seen running first
    std::vector<std::string> args = {};
    std::vector<std::string> requests = {};  // the folders the tool must ask for, in order
    std::vector<std::string> created = {};   // the folders new afterwards, and no others
};

extern const std::vector<Case> kCases;
const Case& CaseNamed(const char* id);  // a row others need, by its id

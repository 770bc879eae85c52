// The cases: one row each, as the player's machine would be when the tool
// starts, and what the tool must then do; cases.h says what each field means.
// Paths are UTF-8, those starting with '@' in the suite's folder. The box texts
// are the exact GBK bytes the tool passes.
#include <cstdlib>
#include <cstring>

#include "suite.h"

namespace {

// 修复成功! / 信息, MB_OK | MB_ICONINFORMATION
const BoxText kSuccess = {"success", "\xd0\xde\xb8\xb4\xb3\xc9\xb9\xa6!", "\xd0\xc5\xcf\xa2", 0x40};
// 请先运行澜岳启动程序,再启动修复程序 / 修复失败, MB_OK | MB_ICONWARNING
const BoxText kHint = {"launcher hint",
                       "\xc7\xeb\xcf\xc8\xd4\xcb\xd0\xd0\xc0\xbd\xd4\xc0\xc6\xf4\xb6\xaf\xb3\xcc\xd0\xf2"
                       ",\xd4\xd9\xc6\xf4\xb6\xaf\xd0\xde\xb8\xb4\xb3\xcc\xd0\xf2",
                       "\xd0\xde\xb8\xb4\xca\xa7\xb0\xdc", 0x30};

// Sz builds the InstallPath REG_SZ value that most registry rows use, with the path as data. For
// example, Sz(C, 32) puts C in the 32-bit view only, and Sz("") is the empty value that must bring
// the hint box. Other types and other value names are written out in full in their own rows.
RegValue Sz(const std::string& data, int view = 0) { return {view, REG_SZ, "InstallPath", data}; }

// C is the folder most rows use, both as the client's folder and as InstallPath. CP is its patch
// subfolder, the folder those rows expect the tool to ask for and create. In the
// trailing-backslash row, C + "\\" joined with "\\patch" gives a doubled backslash before patch,
// which the tool must pass through unchanged. The created folder is still CP, because Windows
// folds the double backslash.
const std::string C = "@Games\\Client", CP = C + "\\patch";
// A and B let the two-client rows show that the first client listed wins. Backup is the
// InstallPath folder in rows that also run a client in C. The expected order CP, then Backup's
// patch, shows that the client's folder is asked for before the registry's.
const std::string A = "@Games\\A", B = "@Games\\B", Backup = "@Games\\Backup";
// The two Chinese-named folders test the client path and the registry path separately. Unmet runs
// these rows only where the ANSI code page can hold their names, as code page 936 can.
const std::string ZhClient = "@游戏\\澜岳客户端", ZhReg = "@游戏\\澜岳";
// This is used only by client-name-not-in-ansi. The tool's request is compared after Ansi() turns
// the Hangul into '?', and the row lists no created folder, because a name holding '?' cannot be
// made.
const std::string Hangul = "@Games\\한국";  // in no Chinese or Western code page
// In the both-views row, each view's value names its own folder. The one expected request, V32's
// patch folder, shows which view the tool reads.
const std::string V32 = "@Games\\View32", V64 = "@Games\\View64";
// The 64-bit and locked clients sit apart from C. When one of them is listed first and a plain
// client in C follows, a request for CP alone proves that the first was passed over rather than
// used.
const std::string C64 = "@Games\\Client64", Locked = "@Games\\Locked";

// X64 marks a client as the 64-bit one, filling path, x64 and locked in that order. Every row that
// uses it needs Needs::kWin64Client, so it runs only where Unmet finds 64-bit Windows.
Client X64(const std::string& path) { return {path, true, false}; }
// LockedClient is a plain 32-bit client that RunIdle locks: it takes PROCESS_QUERY_INFORMATION and
// PROCESS_VM_READ from everyone. The tool cannot open it for those rights and must skip it; with
// no other source it must show the hint box.
Client LockedClient(const std::string& path) { return {path, false, true}; }

}  // namespace

// clang-format off
const std::vector<Case> kCases = {
    {.id = "nothing-found", .what = "no client running, no registry key", .box = &kHint},
    {.id = "registry-existing-dir", .what = "InstallPath names an existing folder", .box = &kSuccess,
     .dirs = {C}, .reg = {Sz(C)}, .requests = {CP}, .created = {CP}},
    {.id = "registry-missing-dir", .what = "InstallPath names a folder that does not exist", .box = &kSuccess,
     .reg = {Sz("@Games\\Gone")}, .requests = {"@Games\\Gone\\patch"}},
    {.id = "registry-trailing-backslash", .what = "InstallPath ends in a backslash: plain concatenation",
     .box = &kSuccess, .dirs = {C}, .reg = {Sz(C + "\\")}, .requests = {C + "\\\\patch"}, .created = {CP}},
    {.id = "registry-expand-sz", .what = "InstallPath is REG_EXPAND_SZ", .box = &kHint,
     .dirs = {C}, .reg = {{0, REG_EXPAND_SZ, "InstallPath", C}}},
    {.id = "registry-empty", .what = "InstallPath is an empty REG_SZ", .box = &kHint, .dirs = {C}, .reg = {Sz("")}},
    {.id = "registry-dword", .what = "InstallPath is a REG_DWORD", .box = &kHint,
     .reg = {{0, REG_DWORD, "InstallPath", "1"}}},
    {.id = "registry-oversized", .what = "InstallPath longer than 1024 bytes", .box = &kHint,
     .dirs = {C}, .reg = {Sz(C + "\\" + std::string(1100, 'x'))}},
    {.id = "registry-other-value", .what = "the key holds a path under another value name", .box = &kHint,
     .dirs = {C}, .reg = {{0, REG_SZ, "Path", C}}},
    {.id = "registry-read-only-key", .what = "the key grants query access only (a standard user's HKLM)",
     .box = &kSuccess, .dirs = {C}, .reg = {Sz(C)}, .lock_key = true, .requests = {CP}, .created = {CP}},
    {.id = "client-lower-case", .what = "game.exe running", .box = &kSuccess,
     .clients = {C + "\\game.exe"}, .requests = {CP}, .created = {CP}},
    {.id = "client-upper-case", .what = "GAME.EXE running", .box = &kSuccess,
     .clients = {C + "\\GAME.EXE"}, .requests = {CP}, .created = {CP}},
    {.id = "client-mixed-case", .what = "Game.Exe running", .box = &kSuccess,
     .clients = {C + "\\Game.Exe"}, .requests = {CP}, .created = {CP}},
    {.id = "look-alikes-only", .what = "only game.exe.old and mygame.exe running", .box = &kHint,
     .clients = {C + "\\game.exe.old", "@Games\\Other\\mygame.exe"}},
    {.id = "look-alikes-listed-first", .what = "look-alikes listed before the client are passed over",
     .box = &kSuccess, .clients = {"@Games\\Old\\game.exe.old", "@Games\\Other\\mygame.exe", C + "\\game.exe"},
     .requests = {CP}, .created = {CP}},
    {.id = "client-and-registry-same-dir", .what = "client and InstallPath name one folder: asked twice",
     .box = &kSuccess, .reg = {Sz(C)}, .clients = {C + "\\game.exe"}, .requests = {CP, CP}, .created = {CP}},
    {.id = "client-and-registry-other-dir", .what = "client folder first, then InstallPath's", .box = &kSuccess,
     .dirs = {Backup}, .reg = {Sz(Backup)}, .clients = {C + "\\game.exe"},
     .requests = {CP, Backup + "\\patch"}, .created = {CP, Backup + "\\patch"}},
    {.id = "client-and-unusable-registry", .what = "client found, InstallPath is REG_EXPAND_SZ", .box = &kSuccess,
     .dirs = {Backup}, .reg = {{0, REG_EXPAND_SZ, "InstallPath", Backup}}, .clients = {C + "\\game.exe"},
     .requests = {CP}, .created = {CP}},
    {.id = "client-patch-folder-exists", .what = "the patch folder is already there, with a file in it",
     .box = &kSuccess, .dirs = {CP}, .files = {{CP + "\\keep.txt", "kept\r\n"}}, .clients = {C + "\\game.exe"},
     .requests = {CP}},
    {.id = "client-patch-is-a-file", .what = "a file named patch sits in the client folder", .box = &kSuccess,
     .files = {{CP, "not a folder\r\n"}}, .clients = {C + "\\game.exe"}, .requests = {CP}},
    {.id = "registry-patch-is-a-file", .what = "a file named patch sits in InstallPath", .box = &kSuccess,
     .files = {{CP, "not a folder\r\n"}}, .reg = {Sz(C)}, .requests = {CP}},
    {.id = "client-chinese-folder", .what = "client in a folder with a Chinese name", .box = &kSuccess,
     .clients = {ZhClient + "\\game.exe"}, .requests = {ZhClient + "\\patch"}, .created = {ZhClient + "\\patch"}},
    {.id = "registry-chinese-path", .what = "InstallPath with a Chinese name", .box = &kSuccess,
     .dirs = {ZhReg}, .reg = {Sz(ZhReg)}, .requests = {ZhReg + "\\patch"}, .created = {ZhReg + "\\patch"}},
    {.id = "arguments-ignored", .what = "arguments, one naming another folder, change nothing", .box = &kSuccess,
     .dirs = {"@Games\\Other"}, .clients = {C + "\\game.exe"},
     .args = {"/?", "--registry", "@Games\\Other", "修复", "/reg:64"},
     .requests = {CP}, .created = {CP}},
    {.id = "two-clients-a-first", .what = "two clients; A started, so listed, first", .box = &kSuccess,
     .clients = {A + "\\game.exe", B + "\\GAME.EXE"}, .requests = {A + "\\patch"}, .created = {A + "\\patch"}},
    {.id = "two-clients-b-first", .what = "two clients; B started, so listed, first", .box = &kSuccess,
     .clients = {B + "\\GAME.EXE", A + "\\game.exe"}, .requests = {B + "\\patch"}, .created = {B + "\\patch"}},
    {.id = "wow64-64-bit-view-only", .what = "value only in the 64-bit view", .box = &kHint, .needs = Needs::kBothViews,
     .dirs = {C}, .reg = {Sz(C, 64)}},
    {.id = "wow64-32-bit-view", .what = "value in the 32-bit (WOW64) view", .box = &kSuccess, .needs = Needs::kBothViews,
     .dirs = {C}, .reg = {Sz(C, 32)}, .requests = {CP}, .created = {CP}},
    {.id = "wow64-both-views", .what = "different values in both views", .box = &kSuccess, .needs = Needs::kBothViews,
     .dirs = {V32, V64}, .reg = {Sz(V64, 64), Sz(V32, 32)}, .requests = {V32 + "\\patch"},
     .created = {V32 + "\\patch"}},
    {.id = "client-64-bit-only", .what = "a 64-bit game.exe running, no registry key: passed over", .box = &kHint,
     .needs = Needs::kWin64Client, .clients = {X64(C64 + "\\game.exe")}},
    {.id = "client-64-bit-listed-first", .what = "a 64-bit game.exe listed first, then a 32-bit one elsewhere",
     .box = &kSuccess, .needs = Needs::kWin64Client, .clients = {X64(C64 + "\\game.exe"), C + "\\game.exe"},
     .requests = {CP}, .created = {CP}},
    {.id = "client-64-bit-and-registry", .what = "a 64-bit game.exe running, InstallPath set: its folder only",
     .box = &kSuccess, .needs = Needs::kWin64Client, .dirs = {Backup}, .reg = {Sz(Backup)},
     .clients = {X64(C64 + "\\game.exe")}, .requests = {Backup + "\\patch"}, .created = {Backup + "\\patch"}},
    {.id = "client-locked-only", .what = "a game.exe the tool may not open, no registry key: passed over",
     .box = &kHint, .clients = {LockedClient(Locked + "\\game.exe")}},
    {.id = "client-locked-listed-first", .what = "a game.exe the tool may not open listed first, then one it may",
     .box = &kSuccess, .clients = {LockedClient(Locked + "\\game.exe"), C + "\\game.exe"}, .requests = {CP},
     .created = {CP}},
    {.id = "client-name-not-in-ansi", .what = "client in a folder the ANSI code page cannot name: asked for with ?",
     .box = &kSuccess, .needs = Needs::kNameNotInAnsi, .clients = {Hangul + "\\game.exe"},
     .requests = {Hangul + "\\patch"}},
};
// clang-format on

const Case& CaseNamed(const char* id) {
    // This is a linear scan in kCases order, comparing ids with strcmp. The first row with a
    // matching id is returned, so if two rows shared an id, the later one would never be found.
    for (const Case& c : kCases)
        if (strcmp(c.id, id) == 0) return c;
    // The function returns a reference, so it has nothing to give back for an unknown id; abort
    // ends the process at once instead.
    abort();  // a name in the program's own code, so a slip is the program's, found at its first run
}

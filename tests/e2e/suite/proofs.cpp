// The program's proofs of itself, run once per Wine generation and counted
// apart from the cases: that a case fails on what an earlier one left
// (--leftovers), and that the program refuses a machine where the game is, or
// which it may not change, touching nothing (--refusals; it changes
// HKLM\SOFTWARE's access, so under Wine only).
#include <windows.h>
#include <sddl.h>

#include <map>

#include "suite.h"

Proofs g_proofs;

namespace {

void Prove(const char* proof, const char* what, bool ok, const std::string& saw) {
    printf("%s %s/%s [%s] %s\n", ok ? "PASS" : "FAIL", proof, what, g_report.arch.c_str(), saw.c_str());
    (ok ? g_proofs.passed : g_proofs.failed)++;
}

void Proving(const char* proof) {
    g_proofs.names += (g_proofs.names.empty() ? "" : ", ") + std::string(proof);
}

// This program again, run as a tester would run it on the one case; its output and exit code.
std::pair<std::string, DWORD> RunAgain() {
    Child again(SelfPath(), " --tool \"" + g_machine.tool + "\" nothing-found", 0);
    // Until it ends, not until its pipe does: a program Wine starts for it (a desktop) may hold the pipe.
    while (!again.error && WaitForSingleObject(again.pi.hProcess, 20) == WAIT_TIMEOUT) again.Read();
    again.Read();
    DWORD code = 999;
    if (!again.error) GetExitCodeProcess(again.pi.hProcess, &code);
    return {again.out + again.err, code};
}

std::vector<HANDLE> g_game;
std::string GameAt() { return g_machine.folder.substr(0, 3) + "lanyue-refusal\\game.exe"; }

// HKLM\SOFTWARE's access in each view, while everyone may only read it there (and give it back).
std::map<int, std::string> g_saved;

std::string TakeAway() {
    for (int view : Views()) {
        HKEY k;
        LONG r =
            RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, READ_CONTROL | WRITE_DAC | ViewFlag(view), &k);
        std::string sd(4096, '\0');
        DWORD size = static_cast<DWORD>(sd.size());
        PSECURITY_DESCRIPTOR locked = nullptr;
        if (r == ERROR_SUCCESS) r = RegGetKeySecurity(k, DACL_SECURITY_INFORMATION, &sd[0], &size);
        if (r == ERROR_SUCCESS && !ConvertStringSecurityDescriptorToSecurityDescriptorA(
                                      "D:P(A;;KR;;;WD)(A;;WD;;;WD)", SDDL_REVISION_1, &locked, nullptr))
            r = static_cast<LONG>(GetLastError());
        if (r == ERROR_SUCCESS) g_saved[view] = sd.substr(0, size);
        if (r == ERROR_SUCCESS) r = RegSetKeySecurity(k, DACL_SECURITY_INFORMATION, locked);
        LocalFree(locked);
        RegCloseKey(k);
        if (r != ERROR_SUCCESS) return "error " + std::to_string(r);
    }
    return "";
}

void GiveBack() {
    for (auto& [view, sd] : g_saved) {
        HKEY k;
        LONG r = RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, WRITE_DAC | ViewFlag(view), &k);
        if (r == ERROR_SUCCESS) r = RegSetKeySecurity(k, DACL_SECURITY_INFORMATION, &sd[0]);
        if (r == ERROR_SUCCESS) RegCloseKey(k);
        if (r != ERROR_SUCCESS) printf("could not give HKLM\\SOFTWARE its access back (error %ld)\n", r);
    }
    g_saved.clear();
}

}  // namespace

// What a case can leave behind, each planted on its own: the next case must fail
// naming it, and the one after pass again.
void ProveLeftovers() {
    Proving("leftovers");
    struct Kind {
        const char* name;
        std::string (*plant)();
        const char* named;
    };
    static std::vector<HANDLE> kept;  // the planted program outlives its case
    const Kind kinds[] = {
        {"program", [] { return StartIdle(At("@Left\\left.exe"), kept); }, "left.exe\" running"},
        {"registry key",
         [] {
             return WriteValues({{0, REG_SZ, "InstallPath", "@Left"}}, false);
         },
         "HKLM\\SOFTWARE\\Velmarc"},
        {"folder", [] { return MakeDirs(At("@Left\\x")); }, "Left\" in the suite's folder"},
    };
    const Case& probe = CaseNamed("nothing-found");
    g_report.quiet = true;
    for (const Kind& k : kinds) {
        std::string planted = k.plant();
        RunCase(probe, "");
        bool named = g_report.lines.size() == 1 && g_report.lines[0].find(k.named) != std::string::npos;
        Prove("leftovers", k.name, planted.empty() && named,
              !planted.empty()
                  ? "could not plant it: " + planted
                  : "the next case gave: " + (g_report.lines.empty() ? "no failure" : g_report.lines[0]));
    }
    bool clean = RunCase(probe, "").passed;
    Prove("leftovers", "after", clean, clean ? "the case after passed" : "failed: " + g_report.lines[0]);
    g_report.quiet = false;
}

// Each reason to refuse, planted on its own: this program run again must refuse
// with exit code 2, saying why, and leave everything as it was. A killed run's
// leftovers are no reason: they are cleared, and that run passes.
void ProveRefusals() {
    Proving("refusals");
    struct Reason {
        const char* name;
        bool wow64_only;
        std::string (*plant)();
        bool (*still)();  // the planted thing, as it was
        void (*undo)();
        const char* said;
    };
    const Reason reasons[] = {
        {"the game's key, 32-bit view", false, [] { return PlantGameKey(32); },
         [] { return GameKeyIn(32) && !KeyMarked(32); }, [] { RemoveGameKey(32); }, "exists: the game is"},
        {"the game's key, 64-bit view", true, [] { return PlantGameKey(64); },
         [] { return GameKeyIn(64) && !KeyMarked(64); }, [] { RemoveGameKey(64); }, "exists: the game is"},
        {"game.exe running", false, [] { return StartIdle(GameAt(), g_game); },
         [] { return WaitForSingleObject(g_game[0], 0) == WAIT_TIMEOUT; },
         [] {
             EndAll(g_game);
             DeleteFileW(Wide(GameAt()).c_str());
             RemoveDirectoryW(Wide(GameAt().substr(0, GameAt().rfind('\\'))).c_str());
         },
         "game.exe runs"},
        {"not elevated", false, TakeAway, [] { return true; }, GiveBack, "run it as administrator"},
    };
    for (const Reason& r : reasons) {
        if (r.wow64_only && !g_machine.wow64) continue;
        std::string planted = r.plant();
        auto [out, code] = RunAgain();
        bool untouched = r.still() && !Exists(g_machine.folder);
        r.undo();
        size_t said = out.find("refused: ");
        Prove("refusals", r.name, planted.empty() && code == 2 && untouched && out.find(r.said) != out.npos,
              !planted.empty()
                  ? "could not plant it: " + planted
                  : "exit code " + std::to_string(code) + (untouched ? "" : ", something touched") +
                        "; it said: " + out.substr(said == out.npos ? 0 : said, 300));
    }
    // A killed run's folder, with a folder in it, and its marked key.
    std::string planted = MakeSuiteFolder();
    if (planted.empty()) planted = MakeDirs(At("@Killed\\x"));
    if (planted.empty()) planted = WriteValues({{0, REG_SZ, "InstallPath", "@Killed"}}, true);
    auto [out, code] = RunAgain();
    bool cleared = !Exists(g_machine.folder) && !GameKeyIn(32);
    Prove("refusals", "a killed run's leftovers", planted.empty() && code == 0 && cleared,
          "exit code " + std::to_string(code) + (cleared ? ", all cleared" : ", not all cleared") +
              (planted.empty() ? "" : "; could not plant them: " + planted));
}

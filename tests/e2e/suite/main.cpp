// LanyueRepair-tests: runs the tool beside it (or --tool PATH) through every
// case of the table on this Windows, or under Wine, and says what differed.
//   LanyueRepair-tests [--tool PATH] [--leftovers] [--refusals] [--shot FILE.bmp] [CASE...]
//   LanyueRepair-tests [--tool PATH] --bench [--runs N] [--others N]
//   LanyueRepair-tests --list
// A case id ending in '*' matches by prefix. It ends with its closing lines:
// the proofs asked for, the cases' times, and `N passed, N failed` for the
// cases. Exit code 0: every case run and proof passed; 1: some failed; 2:
// nothing was run, for the reason printed. In a console window of its own
// (double-clicked) it waits for Enter at the end. It also runs idle (--idle),
// as a case's client, and as the benchmark's bare box (--bare-box).
#include <algorithm>
#include <cstring>

#include "suite.h"

namespace {

double g_freq;

bool Matches(const char* id, const std::vector<std::string>& filter) {
    for (const std::string& f : filter)
        if (f == id || (!f.empty() && f.back() == '*' && strncmp(id, f.c_str(), f.size() - 1) == 0))
            return true;
    return filter.empty();
}

// Whether this program has a console window of its own, which closes as it ends:
// started by a double-click, not from a prompt, its input and output that console.
bool OwnConsole() {
    DWORD ids[2], mode;
    return GetConsoleProcessList(ids, 2) == 1 && GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) &&
           GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode);
}

// What it printed stays up until read: the window goes with the program.
int Closing(int code) {
    if (OwnConsole()) {
        printf("\nPress Enter to close this window.\n");
        getchar();
    }
    return code;
}

std::string Header() {
    OSVERSIONINFOW v = {};
    v.dwOSVersionInfoSize = sizeof v;
    // GetVersionEx says 6.2 on later Windows to a program without a manifest that names them.
    if (p_RtlGetVersion) p_RtlGetVersion(&v);
    const char* wine = p_wine_get_version ? p_wine_get_version() : nullptr;
    char line[256];
    snprintf(line, sizeof line, "Windows %lu.%lu.%lu%s%s%s, %s, ANSI code page %u", v.dwMajorVersion,
             v.dwMinorVersion, v.dwBuildNumber, wine ? " (Wine " : "", wine ? wine : "", wine ? ")" : "",
             g_machine.wow64 ? "64-bit (the tool runs under WOW64)" : "32-bit", GetACP());
    return line;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The program as a tester runs it: the cases, or one of its other modes.
int Suite(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IONBF, 0);  // every line out as it is known, also when killed
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    g_freq = static_cast<double>(f.QuadPart);
    std::string self = SelfPath();
    g_machine.tool = self.substr(0, self.rfind('\\') + 1) + "LanyueRepair.exe";
    std::string shot;
    bool leftovers = false, refusals = false, bench = false;
    int runs = 15, others = 60;
    std::vector<std::string> filter;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--tool" && i + 1 < argc) {
            g_machine.tool = FromAnsi(argv[++i]);
        } else if (a == "--shot" && i + 1 < argc) {
            shot = FromAnsi(argv[++i]);
        } else if (a == "--leftovers") {
            leftovers = true;
        } else if (a == "--refusals") {
            refusals = true;
        } else if (a == "--bench") {
            bench = true;
        } else if ((a == "--runs" || a == "--others") && i + 1 < argc) {
            (a == "--runs" ? runs : others) = atoi(argv[++i]);
        } else if (a == "--list") {
            for (const Case& c : kCases) printf("%-30s %s\n", c.id, c.what);
            return 0;
        } else if (a[0] == '-') {
            printf(
                "unknown option %s; usage: LanyueRepair-tests [--tool PATH] [--leftovers] [--refusals] "
                "[--shot FILE.bmp] [CASE...] | [--tool PATH] --bench [--runs N] [--others N] | --list\n",
                a.c_str());
            return 2;
        } else {
            filter.push_back(a);
        }
    }
    for (const std::string& f : filter) {
        bool known = false;
        for (const Case& c : kCases) known |= Matches(c.id, {f});
        if (!known) return printf("no case %s: --list shows them\n", f.c_str()), 2;
    }
    BOOL wow64 = FALSE;
    if (p_IsWow64Process) p_IsWow64Process(GetCurrentProcess(), &wow64);
    g_machine.wow64 = wow64;
    g_report.arch = wow64 ? "win64" : "win32";
    printf("LanyueRepair-tests on %s\ntool: %s\n", Header().c_str(), g_machine.tool.c_str());
    if (!Exists(g_machine.tool))
        return printf("no tool at %s: give its path with --tool\n", g_machine.tool.c_str()), 2;
    std::string refused = Refusal();
    if (!refused.empty()) return printf("refused: %s\n", refused.c_str()), 2;
    if (refusals && !p_wine_get_version)
        return printf("--refusals changes HKLM\\SOFTWARE's access for a moment: it runs under Wine only\n"),
               2;
    if (refusals) ProveRefusals();
    std::string made = MakeSuiteFolder();  // what a run that was killed left goes first
    if (!made.empty()) return printf("%s\n", made.c_str()), 2;
    printf("folder: %s\n", g_machine.folder.c_str());
    if (bench) {
        int rc = runs > 0 ? Bench(runs, others) : 2;
        ClearAll();
        RemoveSuiteFolder();
        return rc;
    }
    if (leftovers) ProveLeftovers();
    int planned = 0, passed = 0, failed = 0;
    for (const Case& c : kCases) planned += Matches(c.id, filter) && Unmet(c).empty();
    printf("plan: %d cases\n", planned);
    std::vector<std::string> unmet;
    std::vector<double> seconds, tool_seconds;
    for (const Case& c : kCases) {
        if (!Matches(c.id, filter)) continue;
        std::string why = Unmet(c);
        if (!why.empty()) {
            printf("n/a  %s [%s] %s: %s\n", c.id, g_report.arch.c_str(), c.what, why.c_str());
            if (std::find(unmet.begin(), unmet.end(), why) == unmet.end()) unmet.push_back(why);
            continue;
        }
        CaseRun run = RunCase(c, shot);
        (run.passed ? passed : failed)++;
        seconds.push_back(run.seconds);
        tool_seconds.push_back(run.tool_seconds);
    }
    ClearAll();
    RemoveSuiteFolder();
    for (const std::string& why : unmet) printf("not checked here, the cases marked n/a: %s\n", why.c_str());
    if (GetACP() != 936)
        printf(
            "not checked here: the box texts as shown, which only an ANSI code page of 936 shows as meant "
            "(this Windows's is %u)\n",
            GetACP());
    // The closing lines, which the Wine suite's harness reads.
    if (leftovers || refusals)
        printf("proofs (%s): %d passed, %d failed\n", g_proofs.names.c_str(), g_proofs.passed,
               g_proofs.failed);
    if (!seconds.empty())
        printf("timing: median case %.2f s, median tool run %.2f s, longest %.2f s\n", Median(seconds),
               Median(tool_seconds), *std::max_element(seconds.begin(), seconds.end()));
    printf("%d passed, %d failed\n", passed, failed);
    return failed || g_proofs.failed ? 1 : 0;
}

}  // namespace

double Now() {
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return static_cast<double>(t.QuadPart) * 1000 / g_freq;
}

int main(int argc, char** argv) {
    if ((argc == 4 || argc == 5) && strcmp(argv[1], "--idle") == 0)
        return RunIdle(strtoul(argv[2], nullptr, 10), argv[3], argc == 5 && strcmp(argv[4], "--locked") == 0);
    // The benchmark's baseline: the tool's launcher hint box alone.
    if (argc == 2 && strcmp(argv[1], "--bare-box") == 0) {
        const BoxText& hint = *CaseNamed("nothing-found").box;
        MessageBoxA(nullptr, hint.text.c_str(), hint.caption.c_str(), hint.style);
        return 0;
    }
    return Closing(Suite(argc, argv));
}

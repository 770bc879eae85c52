// One case run: checked for what an earlier case left, set up as its row
// says, the tool run and judged, and everything taken away again; its line
// says PASS or FAIL and where the time went.
#include "suite.h"

CaseRun RunCase(const Case& c, const std::string& shot) {
    g_report.id = c.id;
    g_report.failures = 0;
    g_report.lines.clear();
    double t0 = Now(), t1 = t0, t2 = t0;  // the case's start, the tool's, the clean-up's
    std::vector<std::string> left = Leftovers();
    std::vector<HANDLE> clients;
    std::string setup;
    if (!left.empty()) {
        setup = "left by an earlier case: ";
        for (const std::string& l : left) setup += l + (&l == &left.back() ? "" : "; ");
    }
    for (const std::string& d : c.dirs)
        if (setup.empty()) setup = MakeDirs(At(d));
    for (auto& [path, content] : c.files)
        if (setup.empty()) setup = WriteBytes(At(path), content);
    if (setup.empty() && !c.reg.empty()) setup = WriteValues(c.reg, c.lock_key);
    for (const Client& client : c.clients)
        if (setup.empty()) setup = StartClient(client, clients);
    if (setup.empty() && clients.size() > 1) setup = CheckListedInOrder(clients);
    if (!setup.empty()) {
        Fail(__FILE__, __LINE__, setup);
    } else {
        Snapshot before = TakeSnapshot();
        t1 = Now();
        ToolRun run = RunTool(g_machine.tool, c.args, shot);
        t2 = Now();
        Judge(c, run, before, TakeSnapshot());
    }
    EndAll(clients);
    ClearAll();
    if (left.empty()) {  // what it made, it took away
        for (const std::string& l : Leftovers()) Fail(__FILE__, __LINE__, "left behind after clean-up: " + l);
    }
    double t3 = Now();
    if (!g_report.quiet)
        printf("%s %s [%s] %s (%.2f s: set-up %.2f, the tool %.2f, clean-up %.2f)\n",
               g_report.failures ? "FAIL" : "PASS", c.id, g_report.arch.c_str(), c.what, (t3 - t0) / 1000,
               (t1 - t0) / 1000, (t2 - t1) / 1000, (t3 - t2) / 1000);
    return {g_report.failures == 0, (t3 - t0) / 1000, (t2 - t1) / 1000};
}

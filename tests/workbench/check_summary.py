# A generation's closing line, as e2e.py adds up the suite program's own
# closing lines in each prefix (never its lines per case): one row per way a
# prefix's run can end, the line test.sh repeats and the run's exit code.
import argparse
import contextlib
import io
import os
import sys

import mimic_run as mimic
import e2e

ROUTE = "bookworm, route native (a test)"
CASE = "PASS a-case [{}] the case (0.10 s: set-up 0.02, the tool 0.05, clean-up 0.03)\n"
TIMES32 = "timing: median case 0.12 s, median tool run 0.09 s, longest 0.18 s\n"
TIMES64 = "timing: median case 0.20 s, median tool run 0.10 s, longest 0.30 s\n"
WIN32 = "plan: 2 cases\n" + CASE.format("win32") * 2 + "proofs (leftovers): 4 passed, 0 failed\n" + TIMES32
WIN64 = "plan: 1 cases\n" + CASE.format("win64") + "proofs (refusals): 5 passed, 0 failed\n" + TIMES64
# name, win32's output and exit code, win64's, the closing line's counts, the run's exit code, lines it printed
ROWS = [
    ("both prefixes to their end", WIN32 + "2 passed, 0 failed\n", 0, WIN64 + "1 passed, 0 failed\n", 0,
     "(3): 3 passed, 0 failed, 0 skipped, 0 not run", 0,
     ["Proofs e2e (leftovers, refusals): 9 passed, 0 failed",
      "Case runs e2e [win32]: median case 0.12 s, median tool run 0.09 s, longest 0.18 s",
      "Case runs e2e [win64]: median case 0.20 s, median tool run 0.10 s, longest 0.30 s"]),
    ("win64 killed after its cases, each line of them PASS", WIN32 + "2 passed, 0 failed\n", 0,
     "plan: 3 cases\n" + CASE.format("win64") * 3, None,
     "(5): 2 passed, 0 failed, 0 skipped, 3 not run", 1, ["Proofs e2e (leftovers): 4 passed, 0 failed"]),
    ("a case failed", WIN32 + "1 passed, 1 failed\n", 1, WIN64 + "1 passed, 0 failed\n", 0,
     "(3): 2 passed, 1 failed, 0 skipped, 0 not run", 1, []),
    ("a proof failed, though the program exited 0", WIN32 + "2 passed, 0 failed\n", 0,
     WIN64.replace("5 passed, 0 failed", "4 passed, 1 failed") + "1 passed, 0 failed\n", 0,
     "(3): 3 passed, 0 failed, 0 skipped, 0 not run", 1, ["Proofs e2e (leftovers, refusals): 8 passed, 1 failed"]),
    ("win64 reached its end without its proofs", WIN32 + "2 passed, 0 failed\n", 0,
     "plan: 1 cases\n" + TIMES64 + "1 passed, 0 failed\n", 0,
     "(3): 3 passed, 0 failed, 0 skipped, 0 not run", 1,
     ["Proofs e2e (leftovers): 4 passed, 0 failed; none from win64"]),
    ("every case passed, the program exited 3", WIN32 + "2 passed, 0 failed\n", 3, WIN64 + "1 passed, 0 failed\n", 0,
     "(3): 3 passed, 0 failed, 0 skipped, 0 not run", 1, []),
    ("win32 refused before its plan", "refused: a game.exe is running\n", 2, WIN64 + "1 passed, 0 failed\n", 0,
     "(1): 1 passed, 0 failed, 0 skipped, 0 not run", 1,
     ["the suite program did not start its cases in win32 (exit code 2)"]),
]


def row(tmp, out32, rc32, out64, rc64, counts, rc, said):
    printed = io.StringIO()
    with contextlib.redirect_stdout(printed):
        got = e2e.suite("e2e", ROUTE, {"win32": (rc32, out32), "win64": (rc64, out64)},
                        argparse.Namespace(workdir=tmp))
    line = f"Wine cases e2e {counts}; {ROUTE}"
    why = [] if got == rc else [f"exit code {got}, expected {rc}"]
    why += [] if open(os.path.join(tmp, "summary.txt")).read() == line + "\n" else [f"summary.txt is not {line!r}"]
    why += [f"it did not print {s!r}" for s in [line, *said] if s not in printed.getvalue().splitlines()]
    return why, printed.getvalue()


if __name__ == "__main__":
    sys.exit(mimic.rows(ROWS, row))

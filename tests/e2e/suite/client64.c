/* The 64-bit client: a game.exe the suite starts on 64-bit Windows, where the
 * tool, a 32-bit program, cannot list its modules. It runs idle as the suite
 * program itself does (idle.cpp): says it runs, then waits for the suite to end.
 *   client64.exe --idle SUITE-PID EVENT-NAME
 * The suite carries it as a resource and writes it out where a case wants it. */
#include <windows.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char** argv) {
    if (argc != 4 || strcmp(argv[1], "--idle") != 0) return 2;
    HANDLE suite = OpenProcess(SYNCHRONIZE, FALSE, strtoul(argv[2], NULL, 10));
    HANDLE said = OpenEventA(EVENT_MODIFY_STATE, FALSE, argv[3]);
    if (said) SetEvent(said);
    if (suite) WaitForSingleObject(suite, INFINITE);
    return 0;
}

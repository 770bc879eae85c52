// This program run idle beside the tool (--idle): as a case's client, one of
// the benchmark's other programs, or a leftover a proof plants. It says it
// runs, then lives as long as the suite does. The 64-bit client (client64.c)
// does the same.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include "suite.h"

// `locked`: first it takes from everyone the access the tool opens a process with, as a
// program with higher rights than the tool's is to it; it may still be waited for, ended
// and named. The handle the suite got from starting it keeps every right.
int RunIdle(DWORD suite, const char* ready, bool locked) {
    HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, suite), said = OpenEventA(EVENT_MODIFY_STATE, FALSE, ready);
    if (locked) {
        PSECURITY_DESCRIPTOR sd = nullptr;
        PACL dacl = nullptr;
        BOOL present = FALSE, defaulted = FALSE;
        // Denied: PROCESS_QUERY_INFORMATION | PROCESS_VM_READ. Allowed: SYNCHRONIZE, PROCESS_TERMINATE,
        // PROCESS_QUERY_LIMITED_INFORMATION.
        if (!ConvertStringSecurityDescriptorToSecurityDescriptorA("D:P(D;;0x410;;;WD)(A;;0x101001;;;WD)",
                                                                  SDDL_REVISION_1, &sd, nullptr) ||
            !GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) ||
            SetSecurityInfo(GetCurrentProcess(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                            nullptr, dacl, nullptr) != ERROR_SUCCESS)
            return 3;
        LocalFree(sd);
    }
    if (said) SetEvent(said);
    if (h) WaitForSingleObject(h, INFINITE);
    return 0;
}

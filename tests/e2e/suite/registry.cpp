// The game's registry key, in the views this Windows has: the values a case
// writes (marking the key as the suite's), its lock, and planting and
// removing the key itself.
#include <windows.h>
#include <sddl.h>

#include <cstring>

#include "suite.h"

namespace {

const char kSettingsKey[] = "SOFTWARE\\Velmarc\\Pexa\\Settings\\lanyue_cn";
const char kMarkValue[] = "LanyueRepair-tests";

LONG DeleteTree(HKEY parent, const std::string& name, REGSAM view) {
    HKEY key;
    LONG r = RegOpenKeyExA(parent, name.c_str(), 0, KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE | view, &key);
    if (r != ERROR_SUCCESS) return r;
    char child[256];
    DWORD size = sizeof child;
    while (RegEnumKeyExA(key, 0, child, &size, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS) {
        if (DeleteTree(key, child, view) != ERROR_SUCCESS) break;
        size = sizeof child;
    }
    RegCloseKey(key);
    // RegDeleteKeyExA reaches the other view; Windows XP (32-bit) has no views and no such function.
    return p_RegDeleteKeyExA ? p_RegDeleteKeyExA(parent, name.c_str(), view, 0)
                             : RegDeleteKeyA(parent, name.c_str());
}

LONG SetKeyAccess(int view, const char* sddl) {
    PSECURITY_DESCRIPTOR sd;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl, SDDL_REVISION_1, &sd, nullptr))
        return static_cast<LONG>(GetLastError());
    HKEY key;
    LONG r = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSettingsKey, 0, WRITE_DAC | ViewFlag(view), &key);
    if (r == ERROR_SUCCESS) {
        r = RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, sd);
        RegCloseKey(key);
    }
    LocalFree(sd);
    return r;
}

LONG TryOpen(int view, REGSAM access) {
    HKEY key;
    LONG r = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSettingsKey, 0, access | ViewFlag(view), &key);
    if (r == ERROR_SUCCESS) RegCloseKey(key);
    return r;
}

}  // namespace

const char kVendorKey[] = "SOFTWARE\\Velmarc";

REGSAM ViewFlag(int view) { return view == 32 ? KEY_WOW64_32KEY : view == 64 ? KEY_WOW64_64KEY : 0; }

// The views a key can live in here: both under WOW64, one otherwise.
std::vector<int> Views() { return g_machine.wow64 ? std::vector<int>{32, 64} : std::vector<int>{0}; }

std::string InView(int view) { return view == 64 ? " (64-bit view)" : view ? " (32-bit view)" : ""; }

bool GameKeyIn(int view) {
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kVendorKey, 0, KEY_QUERY_VALUE | ViewFlag(view), &key))
        return false;
    RegCloseKey(key);
    return true;
}

bool KeyMarked(int view) {
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kVendorKey, 0, KEY_QUERY_VALUE | ViewFlag(view), &key))
        return false;
    bool marked = RegQueryValueExA(key, kMarkValue, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
    RegCloseKey(key);
    return marked;
}

std::string PlantGameKey(int view) {
    HKEY key;
    LONG r = RegCreateKeyExA(HKEY_LOCAL_MACHINE, kVendorKey, 0, nullptr, 0, KEY_READ | ViewFlag(view),
                             nullptr, &key, nullptr);
    if (r == ERROR_SUCCESS) RegCloseKey(key);
    return r == ERROR_SUCCESS ? "" : "error " + std::to_string(r);
}

void RemoveGameKey(int view) {
    if (KeyMarked(view)) SetKeyAccess(view, "D:(A;;KA;;;WD)");  // a key the suite locked opens up again
    DeleteTree(HKEY_LOCAL_MACHINE, kVendorKey, ViewFlag(view));
}

// Each value written and read back as meant; the vendor key marked as the
// suite's first. `lock`: the key is then readable only, and checked to be.
std::string WriteValues(const std::vector<RegValue>& values, bool lock) {
    for (const RegValue& v : values) {
        HKEY key;
        REGSAM view = ViewFlag(v.view);
        LONG r = RegCreateKeyExA(HKEY_LOCAL_MACHINE, kVendorKey, 0, nullptr, 0, KEY_SET_VALUE | view, nullptr,
                                 &key, nullptr);
        if (r == ERROR_SUCCESS) {
            r = RegSetValueExA(key, kMarkValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(kMarkText),
                               static_cast<DWORD>(strlen(kMarkText) + 1));
            RegCloseKey(key);
        }
        if (r == ERROR_SUCCESS)
            r = RegCreateKeyExA(HKEY_LOCAL_MACHINE, kSettingsKey, 0, nullptr, 0,
                                KEY_SET_VALUE | KEY_QUERY_VALUE | view, nullptr, &key, nullptr);
        if (r != ERROR_SUCCESS) return Failed("creating the key in view", std::to_string(v.view), r);
        DWORD number = v.type == REG_DWORD ? std::stoul(v.data) : 0;
        // In the code page's bytes, as the tool reads them.
        std::string data =
            v.type == REG_DWORD ? std::string(reinterpret_cast<char*>(&number), 4) : Ansi(At(v.data)) + '\0';
        r = RegSetValueExA(key, v.name.c_str(), 0, v.type, reinterpret_cast<const BYTE*>(data.data()),
                           static_cast<DWORD>(data.size()));
        std::string back(4096, '\0');
        DWORD type = 0, size = static_cast<DWORD>(back.size());
        if (r == ERROR_SUCCESS)
            r = RegQueryValueExA(key, v.name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&back[0]),
                                 &size);
        RegCloseKey(key);
        if (r != ERROR_SUCCESS) return Failed("writing the value", v.name, r);
        back.resize(size);
        if (type != v.type || back != data)
            return "the value " + v.name + " reads back as " + ShowBytes(back) + ", meant " + ShowBytes(data);
    }
    if (!lock) return "";
    int view = values.back().view;
    LONG r =
        SetKeyAccess(view, "D:P(A;;KR;;;WD)");  // everyone may read; nobody, administrators included, write
    if (r != ERROR_SUCCESS) return Failed("locking", kSettingsKey, r);
    if (TryOpen(view, KEY_ALL_ACCESS) != ERROR_ACCESS_DENIED ||
        TryOpen(view, KEY_SET_VALUE) != ERROR_ACCESS_DENIED ||
        TryOpen(view, KEY_QUERY_VALUE) != ERROR_SUCCESS)
        return "the lock on the key is not effective";
    return "";
}

// The suite's folder on disk, through the wide calls so that a name the ANSI
// code page cannot hold is made, read and removed as itself: the folders and
// files a case sets up, the snapshot that judges it, and the folder made,
// marked and emptied again.
#include "suite.h"

namespace {

// A folder's entries but the suite folder's mark: name, and whether it is a folder.
std::vector<std::pair<std::string, bool>> Entries(const std::string& dir) {
    std::vector<std::pair<std::string, bool>> found;
    WIN32_FIND_DATAW f;
    HANDLE h = FindFirstFileW(Wide(dir + "\\*").c_str(), &f);
    for (bool more = h != INVALID_HANDLE_VALUE; more; more = FindNextFileW(h, &f)) {
        std::string name = Utf8(f.cFileName);
        if (name != "." && name != ".." && !(dir == g_machine.folder && name == kMarkName))
            found.emplace_back(name, (f.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0);
    }
    if (h != INVALID_HANDLE_VALUE) FindClose(h);
    return found;
}

void Walk(const std::string& dir, Snapshot& out) {
    for (auto& [name, is_dir] : Entries(dir)) {
        std::string path = dir + "\\" + name, content;
        if (is_dir) {
            out[path] = "dir";
            Walk(path, out);
            continue;
        }
        HANDLE file = CreateFileW(Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, 0, nullptr);
        char buf[65536];
        DWORD got = 0;
        while (file != INVALID_HANDLE_VALUE && ReadFile(file, buf, sizeof buf, &got, nullptr) && got)
            content.append(buf, got);
        if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
        out[path] = "file of " + std::to_string(content.size()) + " bytes, " +
                    std::to_string(std::hash<std::string>{}(content));  // a file the tool changed differs
    }
}

void RemoveTree(const std::string& dir) {
    for (auto& [name, is_dir] : Entries(dir)) {
        std::wstring path = Wide(dir + "\\" + name);
        SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
        if (is_dir) {
            RemoveTree(dir + "\\" + name);
            RemoveDirectoryW(path.c_str());
        }
        // An image whose process has just ended can stay locked for a moment.
        for (int tries = 0; !is_dir && !DeleteFileW(path.c_str()) && tries < 50; tries++) Sleep(20);
    }
}

}  // namespace

const char kMarkName[] = "lanyue-suite.mark";
const char kMarkText[] = "Made by LanyueRepair-tests; removed by its next run.\r\n";

std::string At(const std::string& path) {
    return !path.empty() && path[0] == '@' ? g_machine.folder + "\\" + path.substr(1) : path;
}

bool InSuiteFolder(const std::string& path) {
    const std::string& folder = g_machine.folder;
    return path.size() > folder.size() && _strnicmp(path.c_str(), folder.c_str(), folder.size()) == 0 &&
           path[folder.size()] == '\\';
}

bool Exists(const std::string& path) {
    return GetFileAttributesW(Wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::string MakeDirs(const std::string& path) {
    for (size_t at = path.find('\\', 3);; at = path.find('\\', at + 1)) {  // from the folder below the drive
        std::string part = path.substr(0, at);
        if (!CreateDirectoryW(Wide(part).c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
            return Failed("creating", part, GetLastError());
        if (at == std::string::npos) return "";
    }
}

std::string WriteBytes(const std::string& path, const std::string& content) {
    if (InSuiteFolder(path)) {
        std::string made = MakeDirs(path.substr(0, path.rfind('\\')));
        if (!made.empty()) return made;
    }
    HANDLE h = CreateFileW(Wide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD wrote = 0;
    bool ok = h != INVALID_HANDLE_VALUE &&
              ::WriteFile(h, content.data(), static_cast<DWORD>(content.size()), &wrote, nullptr) &&
              wrote == content.size();
    DWORD code = GetLastError();
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    return ok ? "" : Failed("writing", path, code);
}

Snapshot TakeSnapshot() {
    Snapshot out;
    Walk(g_machine.folder, out);
    return out;
}

std::vector<std::string> InFolder() {
    std::vector<std::string> found;
    for (auto& [name, is_dir] : Entries(g_machine.folder)) found.push_back(g_machine.folder + "\\" + name);
    return found;
}

void EmptyFolder() { RemoveTree(g_machine.folder); }

// Made and marked; marked already, what an earlier run left there goes first.
std::string MakeSuiteFolder() {
    if (!Exists(g_machine.folder) && !CreateDirectoryW(Wide(g_machine.folder).c_str(), nullptr))
        return Failed("creating", g_machine.folder, GetLastError());
    std::string marked = WriteBytes(g_machine.folder + "\\" + kMarkName, kMarkText);
    ClearAll();
    return marked;
}

void RemoveSuiteFolder() {
    DeleteFileW(Wide(g_machine.folder + "\\" + kMarkName).c_str());
    RemoveDirectoryW(Wide(g_machine.folder).c_str());
}

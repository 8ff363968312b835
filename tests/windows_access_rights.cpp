// windows_access_rights: what a Windows program sees of a file's access
// rights, for the wine tests. "show FILE" prints the owner, group and
// access list of its security descriptor in the system's string form
// (SDDL) on a line of its own.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <sddl.h>

#include <cstring>
#include <cwchar>

namespace {

int say(const char* text) {
    DWORD wrote = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, static_cast<DWORD>(std::strlen(text)), &wrote,
              nullptr);
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 3 || std::wcscmp(argv[1], L"show") != 0)
        return say("usage: windows_access_rights show FILE\n"), 2;
    HANDLE file =
        CreateFileW(argv[2], READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) return say("cannot open the file\n"), 1;
    constexpr SECURITY_INFORMATION wanted =
        OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(file, SE_FILE_OBJECT, wanted, nullptr, nullptr, nullptr, nullptr,
                        &descriptor) != ERROR_SUCCESS)
        return say("cannot read its security descriptor\n"), 1;
    char* text = nullptr;
    if (!ConvertSecurityDescriptorToStringSecurityDescriptorA(descriptor, SDDL_REVISION_1, wanted,
                                                              &text, nullptr))
        return say("cannot write its security descriptor\n"), 1;
    say(text);
    say("\n");
    LocalFree(text);
    LocalFree(descriptor);
    CloseHandle(file);
    return 0;
}

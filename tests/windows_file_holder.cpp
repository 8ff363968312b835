// windows_file_holder: another Windows program that holds a file, for the
// wine tests. "open FILE" holds it open as the C library's fopen does
// (sharing reading and writing, not deletion); "lock FILE" holds it open
// with every sharing and locks all of its bytes, as LockFileEx over the
// whole range and .NET's FileStream.Lock do. It says "held" on standard
// output once it holds the file, and lets go when standard input ends.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cwchar>

namespace {

int say(const char* text) {
    DWORD wrote = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, static_cast<DWORD>(strlen(text)), &wrote,
              nullptr);
    return 0;
}

void wait_for_end_of_input() {
    char byte = 0;
    DWORD got = 0;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), &byte, 1, &got, nullptr) && got > 0) {
    }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 3) return say("usage: windows_file_holder open|lock FILE\n"), 2;
    const bool lock = std::wcscmp(argv[1], L"lock") == 0;
    const DWORD sharing =
        FILE_SHARE_READ | FILE_SHARE_WRITE | (lock ? FILE_SHARE_DELETE : DWORD{0});
    HANDLE file = CreateFileW(argv[2], GENERIC_READ | GENERIC_WRITE, sharing, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return say("cannot open the file\n"), 1;
    OVERLAPPED whole{};
    if (lock && !LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD,
                            MAXDWORD, &whole))
        return say("cannot lock the file\n"), 1;
    say("held\n");
    wait_for_end_of_input();
    CloseHandle(file);
    return 0;
}

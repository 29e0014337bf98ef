// Test helper for the Windows exe: runs a program with COMSPEC unset or set
// to a given value (empty included) in its Windows environment, and returns
// its exit status. Under Wine the Unix environment cannot do this, because
// Wine sets COMSPEC itself.
//
//   with_comspec.exe unset PROGRAM
//   with_comspec.exe set VALUE PROGRAM

#include <windows.h>

#include <cstring>

int main(int argc, char** argv)
{
    const bool unset = argc == 3 && std::strcmp(argv[1], "unset") == 0;
    const bool set = argc == 4 && std::strcmp(argv[1], "set") == 0;
    if (!unset && !set) {
        return 2;
    }
    SetEnvironmentVariableA("COMSPEC", set ? argv[2] : nullptr);
    char* program = argv[argc - 1];

    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    // Handles inherited: the program writes to this helper's own streams.
    if (!CreateProcessA(program, nullptr, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process)) {
        return 3;
    }
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD status = 3;
    GetExitCodeProcess(process.hProcess, &status);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    return static_cast<int>(status);
}

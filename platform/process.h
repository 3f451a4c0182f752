// Processes of the device. A device program is an executable here:
// CreateProcessW and ShellExecuteExW start a device path that maps to an
// executable file, with the command line as its one argument (none when
// empty), and pass on the device root (TOV_DEVICE_ROOT) and the clock and
// tick offsets (TOV_CLOCK_OFFSET_MS, TOV_TICK_OFFSET), so that the program
// sees the same device at the same time. A device program that has no
// stand-in here (the Inbox "tmail.exe", the control panel "ctlpnl.exe", the
// help viewer "peghelp.exe", a browser for a web address, a document the
// device opens with its own program) is not started: the launch is one row
// of the UI journal ("launch", the program as title, the command line or
// address as text) and the call succeeds with a process that has ended with
// exit code 0. Any other missing program fails with ERROR_FILE_NOT_FOUND.
//
// A process is named by its pid and its start time, so a handle never
// reaches a later process that reuses the pid.
// Threads: any thread.
#pragma once

#include "platform/module.h"
#include "platform/handle.h"
#include "platform/types.h"

#define STILL_ACTIVE 259u
#define ERROR_INVALID_HANDLE_STATE 1609L

struct PROCESS_INFORMATION {
  HANDLE hProcess;
  HANDLE hThread;
  DWORD dwProcessId;
  DWORD dwThreadId;
};

// The arguments the device's programs pass: security attributes, inherit
// flag, creation flags, environment, current folder and start-up info are
// taken and not used.
BOOL CreateProcessW(LPCWSTR application, LPCWSTR command_line, void* process_security, void* thread_security,
                    BOOL inherit_handles, DWORD flags, void* environment, LPCWSTR current_folder,
                    void* startup_info, PROCESS_INFORMATION* info);

#define SEE_MASK_NOCLOSEPROCESS 0x00000040u

struct SHELLEXECUTEINFO {
  DWORD cbSize;
  ULONG fMask;
  void* hwnd;
  LPCWSTR lpVerb;
  LPCWSTR lpFile;
  LPCWSTR lpParameters;
  LPCWSTR lpDirectory;
  int nShow;
  HINSTANCE hInstApp;
  void* lpIDList;
  LPCWSTR lpClass;
  void* hkeyClass;
  DWORD dwHotKey;
  HANDLE hIcon;
  HANDLE hProcess;
};
typedef SHELLEXECUTEINFO SHELLEXECUTEINFOW;

// lpFile: a program or document (a bare name is looked up in lpDirectory,
// then in "\Windows"), or a web address. With SEE_MASK_NOCLOSEPROCESS the
// process handle is left in hProcess.
BOOL ShellExecuteExW(SHELLEXECUTEINFO* info);
inline BOOL ShellExecuteEx(SHELLEXECUTEINFO* info) { return ShellExecuteExW(info); }

#define PROCESS_ALL_ACCESS 0x001F0FFFu
#define PROCESS_TERMINATE 0x0001u
// Null with ERROR_INVALID_PARAMETER when no such process runs.
HANDLE OpenProcess(DWORD access, BOOL inherit, DWORD pid);
// STILL_ACTIVE while the process runs. A child's own exit code once it has
// ended; 0 for an ended process that this one did not start.
BOOL GetExitCodeProcess(HANDLE process, DWORD* exit_code);
// Ends the process after checking that it is still the one the handle was
// opened for (pid and start time): a reused pid is never killed.
BOOL TerminateProcess(HANDLE process, UINT exit_code);

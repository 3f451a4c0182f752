// Message boxes, headless: MessageBoxW writes one UI journal row (kind
// "messagebox": title, text, style, the answer) and returns at once. The
// answer is the oldest scripted answer whose match the box's text or title
// contains and which is one of the box's buttons (the row is taken, in the
// same transaction as the journal row); without one, the harmless answer:
// OK for an OK box, Cancel where there is one, No for Yes/No, Ignore for
// Abort/Retry/Ignore. A box never pumps messages, so nothing else runs on the
// caller's thread while it "shows".
//
// Threads: any thread.
#pragma once

#include "platform/types.h"
#include "platform/window.h"

#define MB_OK 0x00000000u
#define MB_OKCANCEL 0x00000001u
#define MB_ABORTRETRYIGNORE 0x00000002u
#define MB_YESNOCANCEL 0x00000003u
#define MB_YESNO 0x00000004u
#define MB_RETRYCANCEL 0x00000005u
#define MB_TYPEMASK 0x0000000Fu
#define MB_ICONHAND 0x00000010u
#define MB_ICONSTOP MB_ICONHAND
#define MB_ICONERROR MB_ICONHAND
#define MB_ICONQUESTION 0x00000020u
#define MB_ICONEXCLAMATION 0x00000030u
#define MB_ICONWARNING MB_ICONEXCLAMATION
#define MB_ICONASTERISK 0x00000040u
#define MB_ICONINFORMATION MB_ICONASTERISK
#define MB_DEFBUTTON2 0x00000100u
#define MB_APPLMODAL 0x00000000u
#define MB_SETFOREGROUND 0x00010000u
#define MB_TOPMOST 0x00040000u

#define IDOK 1
#define IDCANCEL 2
#define IDABORT 3
#define IDRETRY 4
#define IDIGNORE 5
#define IDYES 6
#define IDNO 7

// 0 with ERROR_INVALID_PARAMETER for a box type outside MB_OK..MB_RETRYCANCEL
// or when the journal cannot be written.
int MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type);

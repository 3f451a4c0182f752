// Language resources: the stand-in of a resource-only library ("tovlang.dll"
// on the device) is a resource text installed under the library's device
// file name. It holds strings, menus, dialog templates with their controls,
// icons and accelerator tables, each by number:
//
//   tovlang 1                                  first line: the format and its version
//   # a comment                                blank lines and comments are skipped
//   string 30303 "%s could not open ..."       UTF-8; escapes \" \\ \n \t
//   icon 102 "mail"                            an image, by name (headless)
//   accelerators 134
//     40017 ctrl+Q                             command, modifiers (ctrl, shift, alt) and key
//   end
//   menu 123
//     popup 40003 "Menu"                       a sub-menu (its id names it)
//       item 40002 "Suspend" [grayed] [checked]
//       separator
//     end
//   end
//   dialog 117 0 0 240 268 "Kavro Mail"        x y cx cy title
//     control 1009 listbox 2 2 236 200 ""      id class x y cx cy text
//   end
//
// Ids are 1..65535 and unique per kind. A text that breaks any rule is
// refused whole (with the line in the error text), never loaded in part.
// The build checks the text against every subsystem's table of ids (kind and
// format conversions), so the code loads ids only through those tables.
//
// Handles are checked numbers, never followed pointers. A resource module is
// opened by its device path (PlatformResourceOpen, which the module loader
// calls for a file that starts with the format line) and stays until
// PlatformResourceClose. Threads: any thread; a lock guards the table.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/types.h"
#include "platform/window.h"

typedef void* HACCEL;
typedef void* HANDLE;

#define MAKEINTRESOURCEW(i) (reinterpret_cast<LPCWSTR>(static_cast<uintptr_t>(static_cast<WORD>(i))))
#define IS_INTRESOURCE(p) ((reinterpret_cast<uintptr_t>(p) >> 16) == 0)

#define IMAGE_BITMAP 0u
#define IMAGE_ICON 1u
#define LR_DEFAULTCOLOR 0x0000u

#define ERROR_RESOURCE_DATA_NOT_FOUND 1812L
#define ERROR_RESOURCE_TYPE_NOT_FOUND 1813L
#define ERROR_RESOURCE_NAME_NOT_FOUND 1814L
#define ERROR_BAD_FORMAT 11L

// The first line of every resource text.
extern const char kResourceTextMagic[];  // "tovlang 1"

enum ResourceKind : uint8_t {
  kResourceString = 1,
  kResourceMenu,
  kResourceDialog,
  kResourceIcon,
  kResourceAccelerators,
};
const char* ResourceKindName(ResourceKind kind);  // "string", "menu", ...

// Opens the resource text at a device path. Null with ERROR_FILE_NOT_FOUND,
// ERROR_BAD_FORMAT (not a resource text, or a broken one) or
// ERROR_NOT_ENOUGH_MEMORY.
HINSTANCE PlatformResourceOpen(const WCHAR* device_path);
// The same from bytes in memory (the build's check, fuzzing). error (may be
// null) gets "line N: what" for a refused text.
HINSTANCE PlatformResourceOpenText(const char* text, size_t size, char* error, size_t error_size);
// True for a handle that PlatformResourceOpen gave and that is still open.
bool PlatformResourceIsModule(HINSTANCE module);
BOOL PlatformResourceClose(HINSTANCE module);

// Whether the module holds id as that kind; for a string its text (valid
// while the module is open) and length.
bool PlatformResourceFind(HINSTANCE module, ResourceKind kind, uint32_t id, const WCHAR** text, size_t* length);
// Calls fn for every resource in the text's order.
void PlatformResourceForEach(HINSTANCE module, void (*fn)(void* context, ResourceKind kind, uint32_t id),
                             void* context);

// The string into buffer (at most max - 1 characters, always terminated);
// its length, 0 with ERROR_RESOURCE_NAME_NOT_FOUND when it is missing. With
// max 0, *(LPCWSTR*)buffer becomes the resource's own read-only text (not
// terminated) and its length is returned.
int LoadStringW(HINSTANCE module, UINT id, LPWSTR buffer, int max);

// A new icon handle for icon id (MAKEINTRESOURCEW), at the asked size (0:
// 32 x 32); IMAGE_ICON only. DestroyIcon frees it.
HANDLE LoadImageW(HINSTANCE module, LPCWSTR name, UINT type, int cx, int cy, UINT flags);
HICON LoadIconW(HINSTANCE module, LPCWSTR name);
BOOL DestroyIcon(HICON icon);
// For journal rows and tests: the icon's resource id, name and size. False
// for a handle that is not an open icon.
bool PlatformIconInfo(HICON icon, uint32_t* id, char* name, size_t name_size, int* cx, int* cy);

// Accelerator tables.
#define FVIRTKEY 0x01u
#define FSHIFT 0x04u
#define FCONTROL 0x08u
#define FALT 0x10u
#define WM_KEYDOWN 0x0100u
#define WM_SYSKEYDOWN 0x0104u
#define WM_COMMAND 0x0111u
#define VK_SHIFT 0x10
#define VK_CONTROL 0x11
#define VK_MENU 0x12

HACCEL LoadAcceleratorsW(HINSTANCE module, LPCWSTR name);
BOOL DestroyAcceleratorTable(HACCEL table);
// A WM_KEYDOWN (or WM_SYSKEYDOWN) whose key and modifier state match an entry
// becomes WM_COMMAND (low word the command, high word 1) handed to window's
// procedure on this thread; 1 then, else 0.
int TranslateAcceleratorW(HWND window, HACCEL table, MSG* msg);
// The headless keyboard's state of a key: the high bit set while it is down.
short GetKeyState(int virtual_key);
// Test control: presses (down true) or releases a key of the headless keyboard.
void PlatformUiSetKeyDown(int virtual_key, bool down);

// The parsed forms the shell's menu and dialog calls build their models
// from. Entries stay valid while the module is open.
struct ResourceMenuEntry {
  uint32_t id;  // 0 for a separator
  int depth;    // 1 for the menu's own items, 2 for a popup's, ...
  bool popup;   // the entries that follow at depth + 1 are its items
  bool separator;
  bool grayed;
  bool checked;
  const WCHAR* text;  // never null
};
struct ResourceDialogControl {
  uint32_t id;
  const char* control_class;  // "static", "button", "checkbox", "listbox", "progress", "edit", ...
  int x, y, cx, cy;
  const WCHAR* text;  // never null
};
struct ResourceDialog {
  uint32_t id;
  int x, y, cx, cy;
  const WCHAR* title;  // never null
  const ResourceDialogControl* controls;
  size_t control_count;
};
// Null with ERROR_RESOURCE_NAME_NOT_FOUND when the module has no such menu.
const ResourceMenuEntry* PlatformResourceMenu(HINSTANCE module, uint32_t id, size_t* count);
const ResourceDialog* PlatformResourceDialog(HINSTANCE module, uint32_t id);

// Declares an enum of a subsystem's table of resource ids:
//   #define TOV_CONTROLLER_RESOURCES(X) X(IDS_FOO, 30303, string, "s") ...
//   TOV_RESOURCE_IDS(TovControllerResource, TOV_CONTROLLER_RESOURCES)
// The fourth column lists a string's conversions in order (s text, d a
// whole number, f a floating-point number); the build refuses a resource
// text whose string has other conversions.
#define TOV_RESOURCE_ENUMERATOR(name, id, kind, conversions) name = id,
#define TOV_RESOURCE_IDS(EnumName, TABLE) enum EnumName : uint32_t { TABLE(TOV_RESOURCE_ENUMERATOR) };

/*
 * Tests how the platform loads device modules, calls them and lets them go. One test reads each
 * module's ELF file directly and compares its dynamic symbols with the list in a tab-separated
 * table. The others go through the loader calls, checking handle identity, reference counting, the
 * error left by each refused load, and a resource-only module. The last drives a module through a
 * registered device and looks for the effects in the host's own message queue and last error.
 */
#include <elf.h>
#include <stdio.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "installed_root.h"
#include "platform/device_fs.h"
#include "platform/device_manager.h"
#include "platform/files.h"
#include "platform/handle.h"
#include "platform/last_error.h"
#include "platform/module.h"
#include "platform/resources.h"
#include "platform/window.h"

namespace {

typedef DWORD (*InitFn)(DWORD);

// The names a shared object defines in its dynamic symbol table.
std::set<std::string> DynamicSymbols(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::set<std::string> names;
  // A file that can't be opened gives zero bytes and leaves here with an empty set, as do the
  // non-ELF and 32-bit cases below. The caller then sees a mismatch against the table instead of a
  // separate error.
  if (bytes.size() < sizeof(Elf64_Ehdr)) return names;
  const char* base = bytes.data();
  const Elf64_Ehdr* eh = reinterpret_cast<const Elf64_Ehdr*>(base);
  if (memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0 || eh->e_ident[EI_CLASS] != ELFCLASS64) return names;
  if (eh->e_shoff + static_cast<uint64_t>(eh->e_shnum) * sizeof(Elf64_Shdr) > bytes.size()) return names;
  const Elf64_Shdr* sh = reinterpret_cast<const Elf64_Shdr*>(base + eh->e_shoff);
  for (int i = 0; i < eh->e_shnum; ++i) {
    // For a dynamic symbol section, sh_link is the index of the string table holding its names, so
    // it has to be a valid section index before it is used below.
    if (sh[i].sh_type != SHT_DYNSYM || sh[i].sh_link >= eh->e_shnum) continue;
    const Elf64_Shdr& strtab = sh[sh[i].sh_link];
    if (sh[i].sh_offset + sh[i].sh_size > bytes.size() || strtab.sh_offset + strtab.sh_size > bytes.size()) continue;
    const Elf64_Sym* sym = reinterpret_cast<const Elf64_Sym*>(base + sh[i].sh_offset);
    size_t count = sh[i].sh_size / sizeof(Elf64_Sym);
    for (size_t s = 0; s < count; ++s) {
      int bind = ELF64_ST_BIND(sym[s].st_info);
      // Undefined entries are what the module imports, and local ones can't be bound from outside.
      // Only defined global or weak symbols count as exports.
      if (sym[s].st_shndx == SHN_UNDEF || (bind != STB_GLOBAL && bind != STB_WEAK)) continue;
      if (sym[s].st_name >= strtab.sh_size) continue;
      // st_name is a byte offset into the string table, and the name runs from there to its
      // terminating NUL.
      names.insert(base + strtab.sh_offset + sym[s].st_name);
    }
  }
  return names;
}

struct TableRow {
  std::string device_name, host_file;
  std::set<std::string> exports;
};

// Splits each line at tabs into device name, host file and a space-separated export list. A line
// "a.dll<TAB>/x/a.so<TAB>F G" gives exports {F, G}; a line whose third field is "-" or absent is
// not a module and is dropped.
std::vector<TableRow> ModuleRows() {
  std::ifstream in(TOV_DEVICE_FILES_TABLE);
  std::vector<TableRow> rows;
  for (std::string line; std::getline(in, line);) {
    std::stringstream fields(line);
    TableRow row;
    std::string exports;
    std::getline(fields, row.device_name, '\t');
    std::getline(fields, row.host_file, '\t');
    std::getline(fields, exports, '\t');
    if (exports == "-" || exports.empty()) continue;
    std::stringstream names(exports);
    for (std::string n; names >> n;) row.exports.insert(n);
    rows.push_back(row);
  }
  return rows;
}

class Modules : public InstalledRoot {};

TEST_F(Modules, EveryModuleExportsExactlyItsList) {
  std::vector<TableRow> rows = ModuleRows();
  // Without this check an unreadable or empty table would skip the loop and let the test pass. The
  // set comparison fails on an extra export as well as on a missing one.
  ASSERT_FALSE(rows.empty()) << "no module in " << TOV_DEVICE_FILES_TABLE;
  for (const TableRow& row : rows) EXPECT_EQ(row.exports, DynamicSymbols(row.host_file)) << row.device_name;
}

TEST_F(Modules, LoadsByBareNameFromWindowsOrByDevicePathAsOneModule) {
  HMODULE bare = LoadLibraryW(u"TovTestDrv.dll");
  ASSERT_NE(nullptr, bare) << GetLastError();
  HMODULE by_path = LoadLibraryW(u"\\WINDOWS\\tovtestdrv.DLL");
  // The second load differs in letter case and gives a full path, yet must return the same handle.
  // It still counts as a load of its own, which the two frees below rely on.
  EXPECT_EQ(bare, by_path);

  FARPROC init = GetProcAddressW(bare, u"TST_Init");
  ASSERT_NE(nullptr, init);
  InitFn fn;
  memcpy(&fn, &init, sizeof(fn));
  EXPECT_EQ(0x51u, fn(7));
  EXPECT_EQ(std::vector<std::string>{"init 7"}, Lines("driver.log"));

  EXPECT_EQ(nullptr, GetProcAddressW(bare, u"TST_Missing"));
  EXPECT_EQ(static_cast<DWORD>(ERROR_PROC_NOT_FOUND), GetLastError());
  // A small integer in place of the name pointer is the Win32 form for lookup by ordinal; here it
  // must find nothing.
  EXPECT_EQ(nullptr, GetProcAddressW(bare, reinterpret_cast<LPCWSTR>(static_cast<uintptr_t>(173))));

  WCHAR path[MAX_PATH];
  // The returned length leaves out the terminator: 9 characters for "\Windows\" plus 14 for
  // "TovTestDrv.dll" make 23.
  ASSERT_EQ(23u, GetModuleFileNameW(bare, path, MAX_PATH));
  EXPECT_EQ(std::u16string(u"\\Windows\\TovTestDrv.dll"), std::u16string(path));

  // Two loads, two frees; the handle is stale afterwards.
  EXPECT_TRUE(FreeLibrary(bare));
  EXPECT_NE(nullptr, GetProcAddressW(bare, u"TST_Init"));
  EXPECT_TRUE(FreeLibrary(by_path));
  EXPECT_FALSE(FreeLibrary(bare));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
  EXPECT_EQ(nullptr, GetProcAddressW(bare, u"TST_Init"));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
}

TEST_F(Modules, WhatIsNoModuleIsRefused) {
  FILE* f = DeviceFopen("\\Windows\\notamodule.dll", "w");
  ASSERT_NE(nullptr, f);
  fputs("text", f);
  fclose(f);
  struct Case {
    const char16_t* name;
    DWORD error;
  } cases[] = {
      {u"missing.dll", ERROR_MOD_NOT_FOUND},
      {u"\\Windows\\missing.dll", ERROR_MOD_NOT_FOUND},
      {u"notamodule.dll", ERROR_BAD_EXE_FORMAT},
      {u"\\Windows", ERROR_MOD_NOT_FOUND},
      {u"..\\outside.dll", ERROR_INVALID_NAME},
      {u"", ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    // Clears the error left by the previous case, so a load that fails without setting one can't
    // pass on a stale value.
    SetLastError(0);
    EXPECT_EQ(nullptr, LoadLibraryW(c.name));
    EXPECT_EQ(c.error, GetLastError()) << std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name));
  }
}

// The language library is a resource text: the loader opens it as a
// resource module, which has no exports.
TEST_F(Modules, LanguageLibraryLoadsAsAResourceModule) {
  HMODULE lang = LoadLibraryW(u"tovlang.dll");
  ASSERT_NE(nullptr, lang) << GetLastError();
  EXPECT_TRUE(PlatformResourceIsModule(lang));
  WCHAR text[64] = {};
  EXPECT_GT(LoadStringW(lang, 30100, text, 64), 0);
  EXPECT_EQ(nullptr, GetProcAddressW(lang, u"TST_Init"));
  EXPECT_TRUE(FreeLibrary(lang));
  EXPECT_FALSE(FreeLibrary(lang));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
}

LRESULT QuietProc(HWND w, UINT m, WPARAM wp, LPARAM lp) { return DefWindowProcW(w, m, wp, lp); }

// A module shares its host's platform: its window table and its last error.
TEST_F(Modules, ModulePostsToTheHostsWindowAndSetsTheHostsLastError) {
  if (!TOV_PLATFORM_SHARED) GTEST_SKIP() << "the platform is a static library: each module carries its own copy";
  WNDCLASSW wc = {};
  wc.lpfnWndProc = QuietProc;
  wc.lpszClassName = u"ModuleHostTest";
  ASSERT_NE(0, RegisterClassW(&wc));
  HWND window = CreateWindowW(u"ModuleHostTest", u"host", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(nullptr, window);
  HANDLE reg = RegisterDevice(u"TST", 1, u"TovTestDrv.dll", 0);
  ASSERT_NE(nullptr, reg);
  HANDLE dev = CreateFileW(u"TST1:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, 0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, dev);

  // The request is packed with no padding: the window handle first, then the message number
  // straight after it.
  BYTE in[sizeof(HWND) + sizeof(UINT)];
  UINT message = WM_USER + 5;
  memcpy(in, &window, sizeof(window));
  memcpy(in + sizeof(window), &message, sizeof(message));
  DWORD returned = 0;
  EXPECT_TRUE(DeviceIoControl(dev, 5, in, sizeof(in), nullptr, 0, &returned, nullptr));
  MSG msg;
  // PeekMessageW doesn't wait, so the module's message must already be queued when DeviceIoControl
  // returns.
  ASSERT_TRUE(PeekMessageW(&msg, window, 0, 0, PM_REMOVE));
  EXPECT_EQ(message, msg.message);
  EXPECT_EQ(1u, msg.wParam);
  EXPECT_EQ(2, msg.lParam);

  // This request has to fail with the number it was given as the error; reading 1234 here shows
  // that module and host share one last-error value.
  DWORD code = 1234;
  EXPECT_FALSE(DeviceIoControl(dev, 4, &code, sizeof(code), nullptr, 0, &returned, nullptr));
  EXPECT_EQ(1234u, GetLastError());

  // Teardown runs in reverse of setup: the open handle goes before its device registration, and
  // the window before its class, since Win32 won't unregister a class that still has windows.
  CloseHandle(dev);
  DeregisterDevice(reg);
  DestroyWindow(window);
  UnregisterClassW(u"ModuleHostTest", nullptr);
}

}  // namespace

/*
 * Turns a resource text into a module of arrays and answers lookups on it through numeric handles.
 * Opening runs Parser over the text to fill a private Module, then puts that Module in a slot of a
 * global table and returns a number built from the slot. Loading calls go from handle to Module to
 * Resource, whose range or pointers lead to the data, so a module has to be opened before anything
 * can be loaded from it. One lock guards the module and icon tables, while key states are atomics
 * outside it. Icons are copied out of their module, but menus, dialogs and accelerator tables are
 * read from the module's own arrays.
 */
#include "platform/resources.h"

#include <pthread.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <new>

#include "platform/device_fs.h"
#include "platform/last_error.h"

// Parse does not read this array; it compares the two words of the first line itself, so a new
// version number has to change in both places.
const char kResourceTextMagic[] = "tovlang 1";

namespace {

constexpr size_t kMaxTextBytes = 1 << 20;
constexpr size_t kMaxLineBytes = 4096;
constexpr size_t kMaxTokens = 16;
constexpr int kMaxModules = 64;
constexpr int kMaxMenuDepth = 8;
// The top byte of a handle tells its sort, so a handle passed to a call for another sort fails the
// tag test before its lower bits are used as an index.
constexpr uint32_t kModuleTag = 0x52000000u;
constexpr uint32_t kIconTag = 0x49000000u;
constexpr uint32_t kAccelTag = 0x41000000u;
constexpr size_t kMaxIcons = 4096;
constexpr long kMaxCoordinate = 32767;

// A growable array of plain records; false when memory runs out.
template <typename T>
struct Array {
  // There is no destructor, and copying an Array copies just the pointer, so the owner calls Free
  // exactly once when done.
  T* items = nullptr;
  size_t count = 0;
  size_t room = 0;
  // Room goes 16, 32, 64 and so on. Growing moves the records, so a pointer into items lasts only
  // until the next Add that finds the array full. When memory runs out the old records stay
  // intact.
  bool Add(const T& v) {
    if (count == room) {
      size_t n = room ? room * 2 : 16;
      T* grown = new (std::nothrow) T[n];
      if (!grown) return false;
      for (size_t i = 0; i < count; ++i) grown[i] = items[i];
      delete[] items;
      items = grown;
      room = n;
    }
    items[count++] = v;
    return true;
  }
  void Free() {
    delete[] items;
    items = nullptr;
    count = room = 0;
  }
};

// virt holds FVIRTKEY plus the modifier flags, in the same form TranslateAcceleratorW builds from
// the keyboard, so that one comparison decides a match.
struct Accel {
  BYTE virt;
  WORD key;
  WORD command;
};

struct Resource {
  ResourceKind kind;
  uint32_t id;
  // An index rather than a pointer, because the array it refers to can still move while the rest
  // of the text is parsed.
  size_t first;  // into the menu entries, accelerators or dialogs
  size_t count;
  const WCHAR* text;  // a string's text, an icon's name (wide)
  size_t length;
  const char* name;  // an icon's name
};

// Resources refer to ranges in the shared arrays below. A block's entries lie next to each other,
// since blocks of resources cannot nest and each Add appends.
struct Module {
  Array<Resource> resources;
  Array<ResourceMenuEntry> menu_entries;
  Array<Accel> accels;
  Array<ResourceDialog> dialogs;
  Array<ResourceDialogControl> controls;
  Array<void*> owned;  // every text buffer, freed with the module
  void Free() {
    for (size_t i = 0; i < owned.count; ++i) delete[] static_cast<char*>(owned.items[i]);
    owned.Free();
    resources.Free();
    menu_entries.Free();
    accels.Free();
    dialogs.Free();
    controls.Free();
  }
};

// Holds its own copy of the name and size, so an icon stays usable after the module it came from
// is closed.
struct Icon {
  bool live;
  uint32_t id;
  char name[32];
  int cx, cy;
};

// Recursive: PlatformResourceForEach calls back with the lock held.
pthread_mutex_t g_lock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
// A null entry is a free slot. The index is the low byte of a module handle, so kMaxModules cannot
// grow past 256 without changing the handle layout.
Module* g_modules[kMaxModules];
// Counts the opens of each slot. Its low 16 bits go into the handle, so a handle from an earlier
// use of a slot stops matching once the slot is filled again.
uint32_t g_generation[kMaxModules];
Array<Icon> g_icons;
// Written by PlatformUiSetKeyDown and read by GetKeyState without g_lock; each key is independent,
// so an atomic per key is enough.
std::atomic<bool> g_keys[256];

struct Locked {
  Locked() { pthread_mutex_lock(&g_lock); }
  ~Locked() { pthread_mutex_unlock(&g_lock); }
};

// ---- the parser ----

struct Token {
  bool quoted;
  const char* start;  // for a quoted token: the bytes between the quotes, escapes still in
  size_t size;
};

struct Parser {
  Module* m;
  int line = 0;
  char* error;
  size_t error_size;

  // Returns false so that a parse step can report and leave in one statement. It relies on the
  // error buffer starting out empty, which PlatformResourceOpenText sees to.
  bool Fail(const char* what) {
    // The first fault is the one to report; callers add their own on top.
    if (error && error_size && !error[0]) snprintf(error, error_size, "line %d: %s", line, what);
    return false;
  }

  // Splits a line into tokens; false for an unterminated quote or too many.
  bool Tokenize(const char* s, size_t n, Token* tokens, size_t* count) {
    *count = 0;
    size_t i = 0;
    while (i < n) {
      if (s[i] == ' ' || s[i] == '\t' || s[i] == '\r') {
        ++i;
        continue;
      }
      // Checked before the slot is taken, so the caller's array of kMaxTokens is never overrun.
      if (*count == kMaxTokens) return Fail("too many words");
      Token& t = tokens[(*count)++];
      if (s[i] == '"') {
        // Steps over a backslash together with the byte after it, so an escaped quote does not end
        // the text. The escapes are decoded later, in Text.
        size_t k = i + 1;
        while (k < n && s[k] != '"') k += (s[k] == '\\' && k + 1 < n) ? 2 : 1;
        if (k >= n) return Fail("unterminated text");
        t = {true, s + i + 1, k - i - 1};
        i = k + 1;
        // A closing quote must be followed by a blank or the line's end. The reverse is allowed: a
        // word directly followed by a quote ends there and a new token begins.
        if (i < n && s[i] != ' ' && s[i] != '\t' && s[i] != '\r') return Fail("text runs into a word");
      } else {
        size_t k = i;
        while (k < n && s[k] != ' ' && s[k] != '\t' && s[k] != '\r' && s[k] != '"') ++k;
        t = {false, s + i, k - i};
        i = k;
      }
    }
    return true;
  }

  // A quoted token never counts as a keyword, so "end" in quotes does not close a block.
  static bool Is(const Token& t, const char* word) {
    return !t.quoted && t.size == strlen(word) && memcmp(t.start, word, t.size) == 0;
  }

  bool Number(const Token& t, long min, long max, long* out) {
    // Six digits at most keep the value at or below 999999, so the sum below cannot overflow a
    // long before the range test.
    if (t.quoted || t.size == 0 || t.size > 6) return Fail("a number was expected");
    long v = 0;
    for (size_t i = 0; i < t.size; ++i) {
      if (t.start[i] < '0' || t.start[i] > '9') return Fail("a number was expected");
      v = v * 10 + (t.start[i] - '0');
    }
    if (v < min || v > max) return Fail("a number is out of range");
    *out = v;
    return true;
  }

  bool Id(const Token& t, uint32_t* id) {
    long v;
    if (!Number(t, 1, 65535, &v)) return false;
    *id = static_cast<uint32_t>(v);
    return true;
  }

  // A quoted token, unescaped and as UTF-16, in a buffer the module owns.
  bool Text(const Token& t, const WCHAR** out, size_t* length) {
    if (!t.quoted) return Fail("a quoted text was expected");
    // One unit per input byte plus the terminator is enough: an escape shrinks from two bytes to
    // one unit, and a four-byte sequence becomes two units.
    WCHAR* w = new (std::nothrow) WCHAR[t.size + 1];
    // The module takes the buffer before its content is checked, so a later failure in the text
    // leaks nothing; the module's Free releases it.
    if (!w || !m->owned.Add(w)) {
      delete[] w;
      return Fail("out of memory");
    }
    size_t n = 0;
    const unsigned char* s = reinterpret_cast<const unsigned char*>(t.start);
    for (size_t i = 0; i < t.size;) {
      uint32_t cp = s[i];
      if (cp == '\\') {
        if (i + 1 >= t.size) return Fail("a lone backslash");
        char e = static_cast<char>(s[i + 1]);
        if (e == 'n')
          cp = '\n';
        else if (e == 't')
          cp = '\t';
        else if (e == '"' || e == '\\')
          cp = static_cast<unsigned char>(e);
        else
          return Fail("an unknown escape");
        i += 2;
      } else if (cp < 0x20 || cp == 0x7F) {
        return Fail("a control character in a text");
      } else if (cp < 0x80) {
        ++i;
      } else {
        size_t len = cp >= 0xF0 ? 4 : cp >= 0xE0 ? 3 : cp >= 0xC0 ? 2 : 0;
        // The smallest code point that needs this many bytes. A longer encoding than necessary
        // falls below it and is refused: C0 80 decodes to 0, which is under 0x80.
        uint32_t min = len == 4 ? 0x10000 : len == 3 ? 0x800 : 0x80;
        if (len == 0 || i + len > t.size) return Fail("malformed UTF-8");
        // Keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07 for
        // four. For E2 82 AC this leaves 2, and the loop below builds 0x20AC.
        cp &= 0x3F >> (len - 1);
        for (size_t k = 1; k < len; ++k) {
          if ((s[i + k] & 0xC0) != 0x80) return Fail("malformed UTF-8");
          cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return Fail("malformed UTF-8");
        i += len;
      }
      // Above 0xFFFF a surrogate pair is written. For 0x1F600 the offset is 0xF600, which gives
      // 0xD83D and 0xDE00.
      if (cp >= 0x10000) {
        w[n++] = static_cast<WCHAR>(0xD800 + ((cp - 0x10000) >> 10));
        w[n++] = static_cast<WCHAR>(0xDC00 + ((cp - 0x10000) & 0x3FF));
      } else {
        w[n++] = static_cast<WCHAR>(cp);
      }
    }
    w[n] = 0;
    *out = w;
    if (length) *length = n;
    return true;
  }

  // A word or quoted text as a narrow copy the module owns (class and icon names).
  bool Name(const Token& t, const char** out) {
    // 31 characters and a terminator fill Icon::name exactly, so LoadImageW copies a name without
    // cutting it.
    if (t.size == 0 || t.size > 31) return Fail("a name of 1 to 31 characters was expected");
    // Escapes are not decoded here, so a backslash is refused instead of being kept literally.
    // Blanks are refused too, even inside quotes.
    for (size_t i = 0; i < t.size; ++i)
      if (static_cast<unsigned char>(t.start[i]) < 0x21 || static_cast<unsigned char>(t.start[i]) > 0x7E ||
          t.start[i] == '\\')
        return Fail("a name is printable ASCII");
    char* c = new (std::nothrow) char[t.size + 1];
    if (!c || !m->owned.Add(c)) {
      delete[] c;
      return Fail("out of memory");
    }
    memcpy(c, t.start, t.size);
    c[t.size] = 0;
    *out = c;
    return true;
  }

  // The pointer given out is into the resources array and holds until the next AddResource. Parse
  // may keep it for a whole block, because the lines of a block add to the other arrays only.
  bool AddResource(ResourceKind kind, uint32_t id, Resource** out) {
    for (size_t i = 0; i < m->resources.count; ++i)
      if (m->resources.items[i].kind == kind && m->resources.items[i].id == id) return Fail("a duplicate id");
    Resource r = {kind, id, 0, 0, nullptr, 0, nullptr};
    if (!m->resources.Add(r)) return Fail("out of memory");
    *out = &m->resources.items[m->resources.count - 1];
    return true;
  }

  bool Accelerator(const Token* t, size_t n, Resource* res) {
    long command;
    if (n != 2 || !Number(t[0], 1, 65535, &command)) return Fail("an accelerator is: <command> <keys>");
    BYTE virt = FVIRTKEY;
    const char* s = t[1].start;
    size_t left = t[1].size;
    static const struct {
      const char* word;
      BYTE flag;
    } kMods[] = {{"ctrl+", FCONTROL}, {"shift+", FSHIFT}, {"alt+", FALT}};
    // Goes round until no modifier matches, so their order is free: shift+ctrl+Q takes shift in
    // the first pass and ctrl in the second. Requiring more characters than the prefix leaves at
    // least one for the key.
    for (bool again = true; again && !t[1].quoted;) {
      again = false;
      for (const auto& mod : kMods) {
        size_t len = strlen(mod.word);
        if (left > len && strncmp(s, mod.word, len) == 0) {
          virt |= mod.flag;
          s += len;
          left -= len;
          again = true;
        }
      }
    }
    if (t[1].quoted || left != 1 || !((*s >= 'A' && *s <= 'Z') || (*s >= '0' && *s <= '9')))
      return Fail("a key is a capital letter or digit");
    // Capital letters and digits have virtual key codes equal to their ASCII codes, so the
    // character is stored as the key. For ctrl+Q, virt is 0x09 and key is 0x51.
    Accel a = {virt, static_cast<WORD>(*s), static_cast<WORD>(command)};
    if (!m->accels.Add(a)) return Fail("out of memory");
    ++res->count;
    return true;
  }

  // Appends one entry at the given depth. The nesting is kept as a flat list in text order, and
  // opens tells Parse that the following lines belong to a popup.
  bool MenuLine(const Token* t, size_t n, Resource* res, int depth, bool* opens) {
    ResourceMenuEntry e = {0, depth, false, false, false, false, u""};
    *opens = false;
    if (n == 1 && Is(t[0], "separator")) {
      e.separator = true;
    } else if (n >= 3 && (Is(t[0], "item") || Is(t[0], "popup"))) {
      e.popup = Is(t[0], "popup");
      if (!Id(t[1], &e.id) || !Text(t[2], &e.text, nullptr)) return false;
      for (size_t i = 3; i < n; ++i) {
        if (Is(t[i], "grayed"))
          e.grayed = true;
        else if (Is(t[i], "checked"))
          e.checked = true;
        else
          return Fail("an item's flags are grayed and checked");
      }
      *opens = e.popup;
    } else {
      return Fail("a menu holds item, popup, separator and end");
    }
    if (!m->menu_entries.Add(e)) return Fail("out of memory");
    ++res->count;
    return true;
  }

  // Fills four consecutive ints. Callers pass the address of x, so x, y, cx and cy must stay
  // declared together in that order in the dialog structs.
  bool Rect(const Token* t, int* out) {
    for (int i = 0; i < 4; ++i) {
      long v;
      if (!Number(t[i], 0, kMaxCoordinate, &v)) return false;
      out[i] = static_cast<int>(v);
    }
    return true;
  }

  // Works line by line, with block telling which kind of lines is expected. It stops at the first
  // fault and leaves the module partly filled, which the caller then frees.
  bool Parse(const char* text, size_t size) {
    if (size > kMaxTextBytes) return Fail("the text is too large");
    enum { kTop, kAccel, kMenu, kDialog } block = kTop;
    bool seen_magic = false;
    int depth = 0;
    Resource* res = nullptr;
    size_t dialog = 0;
    for (size_t pos = 0; pos < size;) {
      const char* s = text + pos;
      const char* nl = static_cast<const char*>(memchr(s, '\n', size - pos));
      size_t n = nl ? static_cast<size_t>(nl - s) : size - pos;
      // Steps past the newline too. For a last line without one, pos ends up at size + 1, which
      // still ends the loop.
      pos += n + 1;
      ++line;
      if (n > kMaxLineBytes) return Fail("the line is too long");
      if (memchr(s, '\0', n)) return Fail("a NUL byte");
      Token t[kMaxTokens];
      size_t count;
      size_t lead = 0;
      while (lead < n && (s[lead] == ' ' || s[lead] == '\t')) ++lead;
      // Comments are dropped before the line is split, so a stray quote in one does no harm. The
      // length and NUL checks above still apply to them, and a # later in a line is ordinary text.
      if (lead < n && s[lead] == '#') continue;
      if (!Tokenize(s, n, t, &count)) return false;
      if (count == 0) continue;
      if (!seen_magic) {
        if (count != 2 || !Is(t[0], "tovlang") || !Is(t[1], "1")) return Fail("not a resource text");
        seen_magic = true;
        continue;
      }
      if (block != kTop) {
        if (count == 1 && Is(t[0], "end")) {
          // In a menu the same word closes a popup or the menu itself; depth 1 means that no popup
          // is open.
          if (block == kMenu && depth > 1) {
            --depth;
          } else {
            if (block == kMenu && res->count == 0) return Fail("an empty menu");
            block = kTop;
          }
          continue;
        }
        if (block == kAccel) {
          if (!Accelerator(t, count, res)) return false;
        } else if (block == kMenu) {
          bool opens;
          if (!MenuLine(t, count, res, depth, &opens)) return false;
          // A popup at depth 8 is refused, because its items would be at depth 9.
          if (opens && ++depth > kMaxMenuDepth) return Fail("menus nest too deep");
        } else {
          ResourceDialogControl c = {};
          if (count != 8 || !Is(t[0], "control") || !Id(t[1], &c.id) || !Name(t[2], &c.control_class) ||
              !Rect(t + 3, &c.x) || !Text(t[7], &c.text, nullptr))
            return Fail("a control is: control <id> <class> <x> <y> <cx> <cy> \"<text>\"");
          if (!m->controls.Add(c)) return Fail("out of memory");
          ++m->dialogs.items[dialog].control_count;
        }
        continue;
      }
      uint32_t id;
      if (count < 2 || !Id(t[1], &id)) return Fail("a resource is: <kind> <id> ...");
      if (Is(t[0], "string") && count == 3) {
        if (!AddResource(kResourceString, id, &res) || !Text(t[2], &res->text, &res->length)) return false;
      } else if (Is(t[0], "icon") && count == 3) {
        if (!AddResource(kResourceIcon, id, &res) || !Name(t[2], &res->name)) return false;
      } else if (Is(t[0], "accelerators") && count == 2) {
        if (!AddResource(kResourceAccelerators, id, &res)) return false;
        res->first = m->accels.count;
        block = kAccel;
      } else if (Is(t[0], "menu") && count == 2) {
        if (!AddResource(kResourceMenu, id, &res)) return false;
        res->first = m->menu_entries.count;
        block = kMenu;
        depth = 1;
      } else if (Is(t[0], "dialog") && count == 7) {
        ResourceDialog d = {id, 0, 0, 0, 0, u"", nullptr, 0};
        // The title and rectangle are parsed before the resource is added, so the dialog record is
        // complete when it goes into the array.
        if (!Rect(t + 2, &d.x) || !Text(t[6], &d.title, nullptr)) return false;
        if (!AddResource(kResourceDialog, id, &res)) return false;
        res->first = m->dialogs.count;
        dialog = m->dialogs.count;
        // controls point into their array once it has stopped growing
        d.controls = reinterpret_cast<const ResourceDialogControl*>(m->controls.count);
        if (!m->dialogs.Add(d)) return Fail("out of memory");
        block = kDialog;
      } else {
        return Fail("unknown resource kind or wrong number of words");
      }
    }
    if (!seen_magic) return Fail("not a resource text");
    if (block != kTop) return Fail("a block has no end");
    // Turns each start index into a pointer, now that no more controls will be added. With three
    // controls in the first dialog and two in the second, the second holds 3 here and ends up at
    // items + 3; a dialog without controls gets null.
    for (size_t i = 0; i < m->dialogs.count; ++i) {
      ResourceDialog& d = m->dialogs.items[i];
      size_t first = reinterpret_cast<size_t>(d.controls);
      d.controls = d.control_count ? m->controls.items + first : nullptr;
    }
    return true;
  }
};

// The caller must hold g_lock, also while it uses the result. A closed module's handle gives null
// through the empty slot, or through the changed generation once the slot is in use again.
Module* ModuleOf(HINSTANCE handle) {
  uint32_t v = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(handle));
  if ((v & 0xFF000000u) != kModuleTag) return nullptr;
  uint32_t slot = v & 0xFF;
  if (slot >= kMaxModules || ((v >> 8) & 0xFFFF) != (g_generation[slot] & 0xFFFF)) return nullptr;
  return g_modules[slot];
}

const Resource* FindLocked(Module* m, ResourceKind kind, uint32_t id) {
  for (size_t i = 0; i < m->resources.count; ++i)
    if (m->resources.items[i].kind == kind && m->resources.items[i].id == id) return &m->resources.items[i];
  return nullptr;
}

// The resource of a MAKEINTRESOURCEW name; null with the last error set.
const Resource* FindNamed(HINSTANCE module, ResourceKind kind, LPCWSTR name) {
  // A bad module handle and a missing id set different errors. A name that is a real string
  // pointer is never read; it counts as not found.
  Module* m = ModuleOf(module);
  if (!m) {
    SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
    return nullptr;
  }
  const Resource* r =
      IS_INTRESOURCE(name) ? FindLocked(m, kind, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(name))) : nullptr;
  if (!r) SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
  return r;
}

}  // namespace

const char* ResourceKindName(ResourceKind kind) {
  switch (kind) {
    case kResourceString:
      return "string";
    case kResourceMenu:
      return "menu";
    case kResourceDialog:
      return "dialog";
    case kResourceIcon:
      return "icon";
    case kResourceAccelerators:
      return "accelerators";
  }
  return "?";
}

HINSTANCE PlatformResourceOpenText(const char* text, size_t size, char* error, size_t error_size) {
  if (error && error_size) error[0] = '\0';
  Module* m = new (std::nothrow) Module();
  if (!m) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  // Parsing happens without the lock. The module is not in the table yet, so no other thread can
  // see it half built.
  Parser p{m, 0, error, error_size};
  if (!p.Parse(text, size)) {
    m->Free();
    delete m;
    SetLastError(ERROR_BAD_FORMAT);
    return nullptr;
  }
  Locked lock;
  for (int slot = 0; slot < kMaxModules; ++slot) {
    if (g_modules[slot]) continue;
    g_modules[slot] = m;
    ++g_generation[slot];
    // The first open of slot 0 has generation 1 and gives 0x52000100.
    uint32_t v = kModuleTag | ((g_generation[slot] & 0xFFFF) << 8) | static_cast<uint32_t>(slot);
    return reinterpret_cast<HINSTANCE>(static_cast<uintptr_t>(v));
  }
  m->Free();
  delete m;
  SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  // Reached when all 64 slots are taken; the finished module is thrown away.
  return nullptr;
}

HINSTANCE PlatformResourceOpen(const WCHAR* device_path) {
  FILE* f = device_path ? _wfopen(device_path, u"rb") : nullptr;
  if (!f) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  char* text = new (std::nothrow) char[kMaxTextBytes + 1];
  if (!text) {
    fclose(f);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  // Asks for one byte more than the limit, so that Parse sees an oversized file as too large
  // instead of a file cut to a valid size.
  size_t n = fread(text, 1, kMaxTextBytes + 1, f);
  bool read_error = ferror(f) != 0;
  fclose(f);
  HINSTANCE h = nullptr;
  if (read_error)
    SetLastError(ERROR_READ_FAULT);
  else
    h = PlatformResourceOpenText(text, n, nullptr, 0);
  // The module keeps nothing that points into this buffer; Text and Name made copies.
  delete[] text;
  return h;
}

bool PlatformResourceIsModule(HINSTANCE module) {
  Locked lock;
  return ModuleOf(module) != nullptr;
}

BOOL PlatformResourceClose(HINSTANCE module) {
  Module* m;
  {
    Locked lock;
    m = ModuleOf(module);
    if (!m) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    // Clearing the slot under the lock hides the module from later lookups, which is why it can be
    // freed after the lock is released. Text, menu and dialog pointers obtained from it end here.
    g_modules[static_cast<uint32_t>(reinterpret_cast<uintptr_t>(module)) & 0xFF] = nullptr;
  }
  m->Free();
  delete m;
  return TRUE;
}

// Unlike the Load calls it leaves the last error alone. For kinds other than strings, the text
// comes back null and the length 0.
bool PlatformResourceFind(HINSTANCE module, ResourceKind kind, uint32_t id, const WCHAR** text, size_t* length) {
  Locked lock;
  Module* m = ModuleOf(module);
  const Resource* r = m ? FindLocked(m, kind, id) : nullptr;
  if (!r) return false;
  if (text) *text = r->text;
  if (length) *length = r->length;
  return true;
}

// fn may look up resources, since the lock is recursive, but it must not close this module: the
// loop goes on using m.
void PlatformResourceForEach(HINSTANCE module, void (*fn)(void*, ResourceKind, uint32_t), void* context) {
  Locked lock;
  Module* m = ModuleOf(module);
  for (size_t i = 0; m && i < m->resources.count; ++i)
    fn(context, m->resources.items[i].kind, m->resources.items[i].id);
}

int LoadStringW(HINSTANCE module, UINT id, LPWSTR buffer, int max) {
  if (!buffer || max < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  Locked lock;
  // The range test comes before MAKEINTRESOURCEW, which keeps just 16 bits; without it 95839 would
  // load string 30303.
  const Resource* r = id <= 0xFFFF ? FindNamed(module, kResourceString, MAKEINTRESOURCEW(id)) : nullptr;
  if (!r) {
    if (max > 0) buffer[0] = 0;
    if (id > 0xFFFF) SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return 0;
  }
  if (max == 0) {
    *reinterpret_cast<LPCWSTR*>(buffer) = r->text;
    return static_cast<int>(r->length);
  }
  // One place is kept for the terminator. With max 1 nothing is copied and the buffer becomes an
  // empty string.
  size_t n = r->length < static_cast<size_t>(max - 1) ? r->length : static_cast<size_t>(max - 1);
  memcpy(buffer, r->text, n * sizeof(WCHAR));
  buffer[n] = 0;
  return static_cast<int>(n);
}

HANDLE LoadImageW(HINSTANCE module, LPCWSTR name, UINT type, int cx, int cy, UINT) {
  if (type != IMAGE_ICON || cx < 0 || cy < 0) {
    SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
    return nullptr;
  }
  Locked lock;
  const Resource* r = FindNamed(module, kResourceIcon, name);
  if (!r) return nullptr;
  Icon icon = {true, r->id, {}, cx ? cx : 32, cy ? cy : 32};
  snprintf(icon.name, sizeof(icon.name), "%s", r->name);
  // Takes the first destroyed icon's slot before growing the table, so the table is as large as
  // the most icons open at one time.
  size_t slot = 0;
  while (slot < g_icons.count && g_icons.items[slot].live) ++slot;
  if (slot == g_icons.count) {
    if (g_icons.count == kMaxIcons || !g_icons.Add(icon)) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
    }
  } else {
    g_icons.items[slot] = icon;
  }
  // Slots are numbered from 1 in the handle, and kMaxIcons keeps that number well inside the 24
  // bits below the tag.
  return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(kIconTag | (slot + 1)));
}

HICON LoadIconW(HINSTANCE module, LPCWSTR name) { return LoadImageW(module, name, IMAGE_ICON, 0, 0, 0); }

namespace {
// Call with g_lock held and drop the pointer before releasing it, because a later LoadImageW can
// move the icon table.
Icon* IconOf(HICON icon) {
  uint32_t v = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(icon));
  if ((v & 0xFF000000u) != kIconTag) return nullptr;
  // A number of 0 wraps to a huge slot and fails the range test below.
  size_t slot = (v & 0xFFFFFF) - 1;
  if (slot >= g_icons.count || !g_icons.items[slot].live) return nullptr;
  return &g_icons.items[slot];
}
}  // namespace

BOOL DestroyIcon(HICON icon) {
  Locked lock;
  Icon* i = IconOf(icon);
  if (!i) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  i->live = false;
  return TRUE;
}

bool PlatformIconInfo(HICON icon, uint32_t* id, char* name, size_t name_size, int* cx, int* cy) {
  Locked lock;
  Icon* i = IconOf(icon);
  if (!i) return false;
  if (id) *id = i->id;
  if (name && name_size) snprintf(name, name_size, "%s", i->name);
  if (cx) *cx = i->cx;
  if (cy) *cy = i->cy;
  return true;
}

HACCEL LoadAcceleratorsW(HINSTANCE module, LPCWSTR name) {
  Locked lock;
  const Resource* r = FindNamed(module, kResourceAccelerators, name);
  if (!r) return nullptr;
  uint32_t slot = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(module)) & 0xFF;
  // Packs the module's slot and the resource id instead of making an object: table 134 of the
  // module in slot 2 becomes 0x41020086.
  return reinterpret_cast<HACCEL>(static_cast<uintptr_t>(kAccelTag | (slot << 16) | r->id));
}

// The handle owns no memory, as the entries belong to the module, so there is nothing to free.
BOOL DestroyAcceleratorTable(HACCEL) { return TRUE; }

short GetKeyState(int virtual_key) {
  if (virtual_key < 0 || virtual_key > 255) return 0;
  // 0x8000 as a short is negative, which is what TranslateAcceleratorW tests for.
  return g_keys[virtual_key].load() ? static_cast<short>(0x8000) : 0;
}

void PlatformUiSetKeyDown(int virtual_key, bool down) {
  if (virtual_key >= 0 && virtual_key <= 255) g_keys[virtual_key].store(down);
}

int TranslateAcceleratorW(HWND window, HACCEL table, MSG* msg) {
  if (!msg || (msg->message != WM_KEYDOWN && msg->message != WM_SYSKEYDOWN)) return 0;
  uint32_t v = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(table));
  if ((v & 0xFF000000u) != kAccelTag) return 0;
  // FVIRTKEY is set from the start because each parsed entry carries it.
  BYTE state = FVIRTKEY;
  if (GetKeyState(VK_CONTROL) < 0) state |= FCONTROL;
  if (GetKeyState(VK_SHIFT) < 0) state |= FSHIFT;
  if (GetKeyState(VK_MENU) < 0) state |= FALT;
  // Stays 0 when nothing matches; the parser accepts commands from 1 up, so 0 cannot be a real
  // one.
  WORD command = 0;
  {
    Locked lock;
    Module* m = g_modules[(v >> 16) & 0xFF] ? g_modules[(v >> 16) & 0xFF] : nullptr;
    const Resource* r = m ? FindLocked(m, kResourceAccelerators, v & 0xFFFF) : nullptr;
    for (size_t i = 0; r && i < r->count; ++i) {
      const Accel& a = m->accels.items[r->first + i];
      // The modifiers must match exactly: ctrl+shift+Q does not trigger an entry for ctrl+Q. The
      // first match in text order wins.
      if (a.key == msg->wParam && a.virt == state) {
        command = a.command;
        break;
      }
    }
  }
  if (!command) return 0;
  // Command 40017 is 0x9C51, so wParam becomes 0x19C51. Time and position are taken from the key
  // message.
  MSG cmd = {window, WM_COMMAND, static_cast<WPARAM>(command) | (1u << 16), 0, msg->time, msg->pt};
  // Called after the lock is released, so a slow window procedure does not hold up other threads'
  // resource calls.
  DispatchMessageW(&cmd);  // the procedure runs on this thread, as a sent message would
  return 1;
}

const ResourceMenuEntry* PlatformResourceMenu(HINSTANCE module, uint32_t id, size_t* count) {
  Locked lock;
  const Resource* r = FindNamed(module, kResourceMenu, MAKEINTRESOURCEW(id));
  if (!r) return nullptr;
  *count = r->count;
  // The handle can be resolved again without a null test, because the lock has been held since
  // FindNamed found the menu.
  return ModuleOf(module)->menu_entries.items + r->first;
}

const ResourceDialog* PlatformResourceDialog(HINSTANCE module, uint32_t id) {
  Locked lock;
  const Resource* r = FindNamed(module, kResourceDialog, MAKEINTRESOURCEW(id));
  if (!r) return nullptr;
  // A dialog resource stands for a single record, so first alone locates it; its controls are
  // reached through the pointer that Parse set at the end.
  return ModuleOf(module)->dialogs.items + r->first;
}

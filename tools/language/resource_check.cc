// tovres_check <resource text> [<output file>]: the build step of the
// language library. Reads the resource text with the platform's own reader
// and checks it against every subsystem's table of resource ids: each id
// must exist as its kind, and a string's conversions must be, in order, the
// ones its callers pass. Any fault is one line on stderr and exit 1, and no
// output is written, so the build stops. On success the text is copied to
// the output (the file installed as "\Windows\tovlang.dll").
#include <stdio.h>
#include <string.h>

#include <string>

#include "calendar/resource_ids.h"
#include "controller/resource_ids.h"
#include "helpers/resource_ids.h"
#include "inbox_transport/resource_ids.h"
#include "installer/resource_ids.h"
#include "mail/resource_ids.h"
#include "platform/resources.h"
#include "settings_applet/resource_ids.h"

namespace {

struct Declared {
  const char* table;
  const char* name;
  uint32_t id;
  ResourceKind kind;
  const char* conversions;
};

constexpr ResourceKind k_string = kResourceString;
constexpr ResourceKind k_menu = kResourceMenu;
constexpr ResourceKind k_dialog = kResourceDialog;
constexpr ResourceKind k_icon = kResourceIcon;
constexpr ResourceKind k_accelerators = kResourceAccelerators;

#define ROW_CONTROLLER(name, id, kind, conv) {"controller", #name, id, k_##kind, conv},
#define ROW_MAIL(name, id, kind, conv) {"mail", #name, id, k_##kind, conv},
#define ROW_CALENDAR(name, id, kind, conv) {"calendar", #name, id, k_##kind, conv},
#define ROW_INBOX(name, id, kind, conv) {"inbox_transport", #name, id, k_##kind, conv},
#define ROW_APPLET(name, id, kind, conv) {"settings_applet", #name, id, k_##kind, conv},
#define ROW_INSTALLER(name, id, kind, conv) {"installer", #name, id, k_##kind, conv},
#define ROW_HELPERS(name, id, kind, conv) {"helpers", #name, id, k_##kind, conv},

// clang-format off
const Declared kDeclared[] = {
    TOV_CONTROLLER_RESOURCES(ROW_CONTROLLER)
    TOV_MAIL_RESOURCES(ROW_MAIL)
    TOV_CALENDAR_RESOURCES(ROW_CALENDAR)
    TOV_INBOX_TRANSPORT_RESOURCES(ROW_INBOX)
    TOV_SETTINGS_APPLET_RESOURCES(ROW_APPLET)
    TOV_INSTALLER_RESOURCES(ROW_INSTALLER)
    TOV_HELPERS_RESOURCES(ROW_HELPERS)
};
// clang-format on

// The conversions of a format in order: s for text (s, S, ls, hs), d for a
// whole number (d i u x X c), f for floating point (f e g), p for a pointer.
// False for a conversion outside the device printf subset or a lone '%'.
bool Conversions(const WCHAR* text, size_t n, std::string* out) {
  out->clear();
  for (size_t i = 0; i < n; ++i) {
    if (text[i] != u'%') continue;
    if (++i >= n) return false;
    if (text[i] == u'%') continue;
    while (i < n && (text[i] == u'-' || text[i] == u'0' || text[i] == u'+' || text[i] == u' ' || text[i] == u'#')) ++i;
    while (i < n && ((text[i] >= u'0' && text[i] <= u'9') || text[i] == u'*' || text[i] == u'.')) ++i;
    while (i < n && (text[i] == u'h' || text[i] == u'l' || text[i] == u'L' || text[i] == u'I' || text[i] == u'6' ||
                     text[i] == u'4'))
      ++i;
    if (i >= n) return false;
    switch (text[i]) {
      case u's':
      case u'S':
        *out += 's';
        break;
      case u'd':
      case u'i':
      case u'u':
      case u'x':
      case u'X':
      case u'c':
        *out += 'd';
        break;
      case u'f':
      case u'e':
      case u'g':
      case u'E':
      case u'G':
        *out += 'f';
        break;
      case u'p':
        *out += 'p';
        break;
      default:
        return false;
    }
  }
  return true;
}

std::string Utf8(const WCHAR* text, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += text[i] < 0x80 ? static_cast<char>(text[i]) : '?';
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    fprintf(stderr, "usage: tovres_check <resource text> [<output file>]\n");
    return 2;
  }
  FILE* f = fopen(argv[1], "rb");
  if (!f) {
    fprintf(stderr, "%s: cannot be read\n", argv[1]);
    return 1;
  }
  std::string text;
  char buf[4096];
  size_t got;
  while ((got = fread(buf, 1, sizeof(buf), f)) > 0) text.append(buf, got);
  fclose(f);
  char error[256];
  HINSTANCE module = PlatformResourceOpenText(text.data(), text.size(), error, sizeof(error));
  if (!module) {
    fprintf(stderr, "%s:%s\n", argv[1], error + 4);  // "line N: ..." -> "N: ..."
    return 1;
  }
  int faults = 0;
  for (const Declared& d : kDeclared) {
    const WCHAR* s = nullptr;
    size_t n = 0;
    if (!PlatformResourceFind(module, d.kind, d.id, &s, &n)) {
      const char* other = nullptr;
      for (ResourceKind k : {k_string, k_menu, k_dialog, k_icon, k_accelerators})
        if (PlatformResourceFind(module, k, d.id, nullptr, nullptr)) other = ResourceKindName(k);
      if (other)
        fprintf(stderr, "%s: %s %u (%s, %s) is missing; the text has a %s %u\n", argv[1], ResourceKindName(d.kind),
                d.id, d.name, d.table, other, d.id);
      else
        fprintf(stderr, "%s: %s %u (%s, %s) is missing\n", argv[1], ResourceKindName(d.kind), d.id, d.name, d.table);
      ++faults;
      continue;
    }
    if (d.kind != kResourceString) continue;
    std::string found;
    if (!Conversions(s, n, &found)) {
      fprintf(stderr, "%s: string %u (%s, %s) has a conversion outside the device printf subset: \"%s\"\n", argv[1],
              d.id, d.name, d.table, Utf8(s, n).c_str());
      ++faults;
    } else if (found != d.conversions) {
      fprintf(stderr, "%s: string %u (%s, %s) takes \"%s\" but its callers pass \"%s\": \"%s\"\n", argv[1], d.id,
              d.name, d.table, found.c_str(), d.conversions, Utf8(s, n).c_str());
      ++faults;
    }
  }
  // Two subsystems that share an id must agree on it.
  for (const Declared& a : kDeclared)
    for (const Declared& b : kDeclared)
      if (&a < &b && a.kind == b.kind && a.id == b.id && strcmp(a.conversions, b.conversions) != 0) {
        fprintf(stderr, "%s %u: %s (%s) and %s (%s) disagree on its conversions\n", ResourceKindName(a.kind), a.id,
                a.name, a.table, b.name, b.table);
        ++faults;
      }
  PlatformResourceClose(module);
  if (faults) return 1;
  if (argc == 3) {
    std::string tmp = std::string(argv[2]) + ".tmp";
    FILE* out = fopen(tmp.c_str(), "wb");
    if (!out || fwrite(text.data(), 1, text.size(), out) != text.size() || fclose(out) != 0 ||
        rename(tmp.c_str(), argv[2]) != 0) {
      fprintf(stderr, "%s: cannot be written\n", argv[2]);
      return 1;
    }
  }
  return 0;
}

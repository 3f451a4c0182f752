// tovdevice mail: the device's own mail program, on the message store.
// Messages and folders are named by their entry ids in hex; a folder may
// also be named by its display name (ASCII case ignored, first in tree
// order). Host files are only those the person names: a body file and
// attachments to compose, and the folder that save-attachments writes to,
// where each attachment lands under its basename alone.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "platform/mapi.h"
#include "platform/clock.h"
#include "platform/mapi_control.h"
#include "platform/wide_text.h"
#include "tools/device/commands.h"

namespace {

// Runs one mail subcommand per process: RunMail reads the arguments, opens the store by its
// display name and calls the function for that subcommand, whose return value becomes its own.
// Those functions reach messages and folders through the shared Mail object, which owns the
// session and the store and so has to outlive whatever they open. Objects are kept in Held and
// property arrays in Values, so an early return on error still releases them. Results go to stdout
// and failures to stderr. Only init may run without an existing store, and only watch waits for
// events, counting them in a sink under a mutex.
const char kUsage[] =
    "mail [--store <name>] init                 make the store (\"Kavro Mail\") with its standard folders\n"
    "mail folders                               list folders: entry id, then the name indented by depth\n"
    "mail ls <folder>                           list messages: entry id, subject, flags, status, class\n"
    "mail show <message>                        properties (named ones by name), body, recipients, attachments\n"
    "mail compose <folder> [--to|--cc|--bcc <address>]... [--subject <text>] [--body <text> | --body-file <file>]\n"
    "             [--attach <file>]... [--class <class>] [--named <name>=<long|bool|text|hex>:<value>]...\n"
    "                                           write a new message (always with a body); prints its entry id\n"
    "mail read|unread <message>                 set or clear the read flag\n"
    "mail delete <message>                      move to Deleted Items (remembering the folder), or remove there\n"
    "mail move <message> <folder>               move a message\n"
    "mail mark-download <message> [--rest]      ask for the rest of a cut-short mail (status 0x1000, --rest 0x200000)\n"
    "mail watch [--count <n>] [--timeout-ms <n>]  print the store's notifications as they come\n"
    "mail save-attachments <message> <host folder>  write each attachment under its basename";

// Delete stores the entry id of the folder a message came from under this name, as a binary
// property.
const char16_t kOriginalFolder[] = u"TMAIL:OriginalFolder";

using Bytes = std::vector<uint8_t>;

// Returns 1 so that a command can report an error and end in one statement. A code without a known
// name is printed in hex.
int Fail(const char* what, HRESULT hr) {
  const char* name = MapiCodeName(hr);
  if (name) fprintf(stderr, "tovdevice: %s failed with %s\n", what, name);
  else fprintf(stderr, "tovdevice: %s failed with error 0x%08x\n", what, static_cast<unsigned>(hr));
  return 1;
}

std::string Utf8(const WCHAR* text) { return text ? Utf8FromWide(text, WStrLen(text)) : std::string(); }

// Releases an object at the end of a scope.
template <class T>
struct Held {
  // Public so that &held.p can be passed as the out parameter of an open call. It stays null when
  // that call yields nothing, and the destructor then does nothing.
  T* p = nullptr;
  Held() = default;
  // A copy would release the same reference twice.
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() {
    if (p) p->Release();
  }
  T* operator->() const { return p; }
};

// Owns the array that GetProps allocates, including the strings and binary data its values point
// to. Pass it by pointer, since a copy would free the same array twice.
struct Values {
  ULONG count = 0;
  SPropValue* v = nullptr;
  ~Values() { MAPIFreeBuffer(v); }
};

// Success does not mean that the property exists: GetProps reports a missing one as a value whose
// tag has type PT_ERROR. Callers therefore compare the returned tag with the one they asked for
// before reading the value.
HRESULT GetOne(IMAPIProp* obj, ULONG tag, Values* out) {
  SPropTagArray tags = {1, {tag}};
  return obj->GetProps(&tags, 0, &out->count, &out->v);
}

bool GetBinary(IMAPIProp* obj, ULONG tag, Bytes* out) {
  Values v;
  if (GetOne(obj, tag, &v) != S_OK || v.v[0].ulPropTag != tag) return false;
  // The bytes are copied because v frees the MAPI buffer on return. When the function returns
  // false, *out is left as it was.
  out->assign(v.v[0].Value.bin.lpb, v.v[0].Value.bin.lpb + v.v[0].Value.bin.cb);
  return true;
}

// A missing property reads as 0, so callers can set or clear bits without treating a fresh message
// as a special case.
LONG GetLong(IMAPIProp* obj, ULONG tag) {
  Values v;
  if (FAILED(GetOne(obj, tag, &v)) || v.v[0].ulPropTag != tag) return 0;
  return v.v[0].Value.l;
}

HRESULT SetLong(IMAPIProp* obj, ULONG tag, LONG value) {
  SPropValue v{};
  v.ulPropTag = tag;
  v.Value.l = value;
  return obj->SetProps(1, &v, nullptr);
}

// The mail program's MAPI session, declared first so that it ends last.
struct Initialised {
  // Remembers whether initialising worked, because only a successful MAPIInitialize may be
  // balanced by MAPIUninitialize.
  bool done = MAPIInitialize(nullptr) == S_OK;
  ~Initialised() {
    if (done) MAPIUninitialize();
  }
};

// Members are destroyed in reverse order: the store is released first, then the session, and
// MAPIUninitialize runs after both. Keep the declarations in this order.
struct Mail {
  std::u16string store_name = u"Kavro Mail";
  Initialised initialised;
  Held<IMAPISession> session;
  Held<IMsgStore> store;

  // Walks the table of message stores ten rows at a time and opens the first one whose display
  // name equals store_name exactly, case included. Set store_name before calling it.
  HRESULT Open() {
    HRESULT hr = MAPILogonEx(0, nullptr, nullptr, 0, &session.p);
    if (hr != S_OK) return hr;
    Held<IMAPITable> table;
    hr = session->GetMsgStoresTable(0, &table.p);
    if (hr != S_OK) return hr;
    for (;;) {
      SRowSet* rows = nullptr;
      hr = table->QueryRows(10, 0, &rows);
      if (hr != S_OK) return hr;
      // The end of the table shows as a successful query with no rows, so an empty page means that
      // no store matched.
      if (rows->cRows == 0) {
        FreeProws(rows);
        return MAPI_E_NOT_FOUND;
      }
      for (ULONG i = 0; i < rows->cRows && !store.p; ++i) {
        SPropValue* v = rows->aRow[i].lpProps;
        // No column set is requested, so values are taken by position: the entry id first, then
        // the display name. The tag check keeps an error value from being read as a string.
        if (v[1].ulPropTag != PR_DISPLAY_NAME_W || store_name != v[1].Value.lpszW) continue;
        hr = session->OpenMsgStore(0, v[0].Value.bin.cb, reinterpret_cast<ENTRYID*>(v[0].Value.bin.lpb), nullptr,
                                   MAPI_BEST_ACCESS, &store.p);
      }
      FreeProws(rows);
      // Here hr is still S_OK from QueryRows unless opening a matching store failed. A page
      // without a match thus goes on to the next page, while an open store or a failure ends the
      // search.
      if (store.p || hr != S_OK) return hr;
    }
  }

  // Asks for write access for all callers, since the same path serves commands that read and
  // commands that change. The type tells the caller which interface it may cast the object to.
  HRESULT OpenId(const Bytes& id, ULONG* type, IUnknown** out) {
    return store->OpenEntry(static_cast<ULONG>(id.size()),
                            reinterpret_cast<ENTRYID*>(const_cast<uint8_t*>(id.data())), nullptr, MAPI_MODIFY, type,
                            out);
  }

  HRESULT OpenMessage(const char* text, IMessage** out) {
    Bytes id;
    if (!FromHex(text, &id)) return MAPI_E_INVALID_ENTRYID;
    ULONG type = 0;
    IUnknown* obj = nullptr;
    HRESULT hr = OpenId(id, &type, &obj);
    if (hr != S_OK) return hr;
    // The id may name a folder or another object. The type has to be checked before the cast, and
    // the unwanted object released here because the caller never sees it.
    if (type != MAPI_MESSAGE) {
      obj->Release();
      return MAPI_E_INVALID_ENTRYID;
    }
    *out = static_cast<IMessage*>(obj);
    return S_OK;
  }

  // Text counts as an entry id only when it is hex for exactly 28 bytes, that is 56 digits. A
  // folder called "cafe" is therefore looked up by name, although its letters are all hex digits.
  HRESULT OpenFolder(const char* text, IMAPIFolder** out) {
    Bytes id;
    if (!FromHex(text, &id) || id.size() != 28) {
      // The callback captures nothing, so the wanted name and the id found travel through its
      // context pointer.
      struct Find {
        std::u16string want;
        Bytes found;
      } find{WideFromUtf8(text), {}};
      auto match = [](void* c, const ENTRYID* eid, ULONG cb, int, const WCHAR* name, size_t units) {
        Find* f = static_cast<Find*>(c);
        // Comparing lengths first keeps the loop below within both strings.
        if (units != f->want.size()) return true;
        for (size_t i = 0; i < units; ++i)
          if (WCharFoldAscii(name[i]) != WCharFoldAscii(f->want[i])) return true;
        const uint8_t* p = reinterpret_cast<const uint8_t*>(eid);
        // The id is copied so that it can still be used once the walk is over.
        f->found.assign(p, p + cb);
        return false;
      };
      HRESULT hr = PlatformMapiForEachFolder(store.p, match, &find);
      if (hr != S_OK) return hr;
      // The walk itself succeeds even when no folder matched; an empty id is the only sign of
      // that.
      if (find.found.empty()) return MAPI_E_NOT_FOUND;
      id = find.found;
    }
    ULONG type = 0;
    IUnknown* obj = nullptr;
    HRESULT hr = OpenId(id, &type, &obj);
    if (hr != S_OK) return hr;
    if (type != MAPI_FOLDER) {
      obj->Release();
      return MAPI_E_INVALID_ENTRYID;
    }
    *out = static_cast<IMAPIFolder*>(obj);
    return S_OK;
  }

  // The tag of a named property of the given type, made when missing.
  HRESULT NamedTag(const char16_t* name, ULONG type, ULONG* tag) {
    // The name lives in the PS_MAPI namespace and is looked up as a string, so the same name gives
    // the same property on each call for this store.
    GUID guid = PS_MAPI;
    MAPINAMEID id = {&guid, MNID_STRING, {}};
    id.Kind.lpwstrName = const_cast<WCHAR*>(name);
    MAPINAMEID* names[1] = {&id};
    SPropTagArray* tags = nullptr;
    HRESULT hr = store->GetIDsFromNames(1, names, MAPI_CREATE, &tags);
    // GetIDsFromNames returns tags without a type, so the wanted one is put into the low 16 bits.
    // For example, 0x85010000 with PT_LONG (3) becomes 0x85010003.
    if (hr == S_OK) *tag = CHANGE_PROP_TYPE(tags->aulPropTag[0], type);
    MAPIFreeBuffer(tags);
    return hr;
  }
};

// ---- Printing ----

const char* TypeName(ULONG type) {
  switch (type) {
    case PT_LONG: return "long";
    case PT_BOOLEAN: return "bool";
    case PT_SYSTIME: return "time";
    case PT_UNICODE: return "text";
    case PT_BINARY: return "binary";
    case PT_ERROR: return "error";
    default: return "?";
  }
}

std::string ValueText(const SPropValue& v) {
  char buf[64];
  switch (PROP_TYPE(v.ulPropTag)) {
    case PT_LONG:
      // Decimal for counts, hex for flag words: 4096 prints as "4096 (0x1000)".
      snprintf(buf, sizeof buf, "%d (0x%x)", v.Value.l, static_cast<unsigned>(v.Value.l));
      return buf;
    case PT_BOOLEAN:
      return v.Value.b ? "true" : "false";
    case PT_SYSTIME:
      // The raw FILETIME number, in units of 100 nanoseconds since 1601, not a formatted date.
      snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(FileTimeToU64(v.Value.ft)));
      return buf;
    case PT_UNICODE:
      return Utf8(v.Value.lpszW);
    case PT_BINARY:
      return Hex(v.Value.bin.lpb, v.Value.bin.cb);
    case PT_ERROR: {
      // The value of a PT_ERROR entry is the code saying why the property could not be returned.
      const char* name = MapiCodeName(v.Value.err);
      return name ? name : "error";
    }
    // Other types give empty text; PrintProps still shows their tag, with "?" as the type.
    default:
      return "";
  }
}

std::string TagName(Mail& mail, ULONG tag) {
  // Tries the fixed tag names first, then the store's own names for ids in the named range, and
  // last falls back to the bare id in hex.
  const char* known = MapiPropTagName(tag);
  if (known) return known;
  WCHAR name[256];
  if (PROP_ID(tag) >= MAPI_FIRST_NAMED_ID && PlatformMapiNamedPropName(mail.store.p, PROP_ID(tag), name, 256))
    return "\"" + Utf8(name) + "\"";
  char buf[16];
  snprintf(buf, sizeof buf, "0x%04x", PROP_ID(tag));
  return buf;
}

void PrintProps(Mail& mail, IMAPIProp* obj, const char* indent) {
  Values all;
  // A null tag list asks for all properties. FAILED lets a warning through, so an object with some
  // unreadable values is still printed.
  if (FAILED(obj->GetProps(nullptr, 0, &all.count, &all.v))) return;
  for (ULONG i = 0; i < all.count; ++i) {
    const SPropValue& v = all.v[i];
    // These two can be large and are read as streams instead: Show prints the body as text and
    // only the size of the attachment data.
    if (v.ulPropTag == PR_BODY_W || v.ulPropTag == PR_ATTACH_DATA_BIN) continue;
    printf("%s0x%08x\t%s\t%s\t%s\n", indent, v.ulPropTag, TagName(mail, v.ulPropTag).c_str(),
           TypeName(PROP_TYPE(v.ulPropTag)), ValueText(v).c_str());
  }
}

// Every row of a table, one callback per row.
template <class Fn>
HRESULT ForEachRow(IMAPITable* table, Fn fn) {
  // The bound makes the loop end even if a table never returns an empty page: at most a million
  // pages of ten rows.
  for (int guard = 0; guard < 1000000; ++guard) {
    SRowSet* rows = nullptr;
    HRESULT hr = table->QueryRows(10, 0, &rows);
    if (hr != S_OK) return hr;
    ULONG n = rows->cRows;
    // The row is freed right after the page is done, so fn must copy whatever it wants to keep.
    for (ULONG i = 0; i < n; ++i) fn(rows->aRow[i]);
    FreeProws(rows);
    if (n == 0) return S_OK;
  }
  return S_OK;
}

// ---- Commands ----

int Init(Mail& mail) {
  // Makes init repeatable: a store that already opens is left alone and counts as success.
  if (mail.Open() == S_OK) {
    printf("the store exists\n");
    return 0;
  }
  HRESULT hr = PlatformMapiCreateStore(mail.store_name.c_str());
  return hr == S_OK ? 0 : Fail("mail init", hr);
}

int Folders(Mail& mail) {
  auto print = [](void*, const ENTRYID* id, ULONG cb, int depth, const WCHAR* name, size_t units) {
    // The empty string padded to depth * 2 gives the indent, so a folder at depth 2 gets four
    // spaces. The name is converted by its length in units.
    printf("%s\t%*s%s\n", Hex(id, cb).c_str(), depth * 2, "", Utf8FromWide(name, units).c_str());
    return true;
  };
  HRESULT hr = PlatformMapiForEachFolder(mail.store.p, print, nullptr);
  return hr == S_OK ? 0 : Fail("mail folders", hr);
}

int List(Mail& mail, const char* folder_name) {
  Held<IMAPIFolder> folder;
  HRESULT hr = mail.OpenFolder(folder_name, &folder.p);
  if (hr != S_OK) return Fail("opening the folder", hr);
  Held<IMAPITable> table;
  hr = folder->GetContentsTable(0, &table.p);
  // The callback below reads v[0] to v[4] in this order, so change both together.
  ULONG cols[5] = {PR_ENTRYID, PR_SUBJECT_W, PR_MESSAGE_FLAGS, PR_MSG_STATUS, PR_MESSAGE_CLASS_W};
  // SPropTagArray is declared with room for one tag; the macro gives the size for five.
  SPropTagArray* columns = static_cast<SPropTagArray*>(malloc(CbNewSPropTagArray(5)));
  if (!columns) return Fail("mail ls", E_OUTOFMEMORY);
  columns->cValues = 5;
  memcpy(columns->aulPropTag, cols, sizeof cols);
  if (hr == S_OK) hr = table->SetColumns(columns, 0);
  free(columns);
  if (hr == S_OK) {
    hr = ForEachRow(table.p, [](const SRow& r) {
      // A message without one of these properties still has the column, but with a PT_ERROR tag.
      // Each tag is checked before its value is read, and a default is printed instead.
      const SPropValue* v = r.lpProps;
      // The temporary strings behind c_str() live until the whole printf statement ends, so the
      // pointers hold for the call.
      printf("%s\t%s\t0x%x\t0x%x\t%s\n", Hex(v[0].Value.bin.lpb, v[0].Value.bin.cb).c_str(),
             v[1].ulPropTag == PR_SUBJECT_W ? Utf8(v[1].Value.lpszW).c_str() : "",
             v[2].ulPropTag == PR_MESSAGE_FLAGS ? static_cast<unsigned>(v[2].Value.l) : 0u,
             v[3].ulPropTag == PR_MSG_STATUS ? static_cast<unsigned>(v[3].Value.l) : 0u,
             v[4].ulPropTag == PR_MESSAGE_CLASS_W ? Utf8(v[4].Value.lpszW).c_str() : "");
    });
  }
  return hr == S_OK ? 0 : Fail("mail ls", hr);
}

// The whole value of a stream property (false when it has none).
bool ReadStream(IMAPIProp* obj, ULONG tag, Bytes* out) {
  IUnknown* u = nullptr;
  // On this path *out is untouched, so callers start with an empty buffer if they use it without
  // checking the result, as Show does for attachments.
  if (obj->OpenProperty(tag, &IID_IStream, 0, 0, &u) != S_OK) return false;
  IStream* s = static_cast<IStream*>(u);
  STATSTG st;
  // STATFLAG_NONAME asks for the size without a name string that would then have to be freed.
  bool ok = s->Stat(&st, STATFLAG_NONAME) == S_OK;
  out->resize(ok ? static_cast<size_t>(st.cbSize.QuadPart) : 0);
  ULONG read = 0;
  // The size from Stat is taken as the full length, and a read that delivers fewer bytes counts as
  // a failure.
  ok = ok && s->Read(out->data(), static_cast<ULONG>(out->size()), &read) == S_OK && read == out->size();
  s->Release();
  return ok;
}

int Show(Mail& mail, const char* id) {
  Held<IMessage> m;
  HRESULT hr = mail.OpenMessage(id, &m.p);
  if (hr != S_OK) return Fail("opening the message", hr);
  PrintProps(mail, m.p, "");
  Bytes body;
  if (ReadStream(m.p, PR_BODY_W, &body)) {
    // Two bytes make one UTF-16 unit, and an odd last byte is dropped: 7 bytes give 3 units.
    // Trailing zero units, such as the terminator Compose writes, are cut off before printing.
    std::u16string text(body.size() / 2, u'\0');
    if (!text.empty()) memcpy(&text[0], body.data(), text.size() * 2);
    while (!text.empty() && text.back() == 0) text.pop_back();
    printf("body:\n%s\n", Utf8FromWide(text.c_str(), text.size()).c_str());
  }
  Held<IMAPITable> recipients;
  if (m->GetRecipientTable(0, &recipients.p) == S_OK) {
    ForEachRow(recipients.p, [](const SRow& r) {
      // Indexed by the MAPI recipient type: 1 is to, 2 is cc and 3 is bcc. A missing or other
      // value prints "?".
      static const char* const kKinds[] = {"?", "to", "cc", "bcc"};
      const SPropValue* v = r.lpProps;
      LONG kind = v[3].ulPropTag == PR_RECIPIENT_TYPE ? v[3].Value.l : 0;
      printf("recipient\t%s\t%s\t%s\n", kind >= 1 && kind <= 3 ? kKinds[kind] : kKinds[0],
             v[0].ulPropTag == PR_DISPLAY_NAME_W ? Utf8(v[0].Value.lpszW).c_str() : "",
             v[2].ulPropTag == PR_EMAIL_ADDRESS_W ? Utf8(v[2].Value.lpszW).c_str() : "");
    });
  }
  Held<IMAPITable> attachments;
  if (m->GetAttachmentTable(0, &attachments.p) == S_OK) {
    // The numbers are collected first, so the table walk is finished before attachments are
    // opened.
    std::vector<ULONG> numbers;
    ForEachRow(attachments.p, [&](const SRow& r) { numbers.push_back(static_cast<ULONG>(r.lpProps[0].Value.l)); });
    for (ULONG n : numbers) {
      Held<IAttach> a;
      if (m->OpenAttach(n, nullptr, 0, &a.p) != S_OK) continue;
      Bytes data;
      ReadStream(a.p, PR_ATTACH_DATA_BIN, &data);
      printf("attachment %u (%zu bytes)\n", n, data.size());
      PrintProps(mail, a.p, "  ");
    }
  }
  return 0;
}

bool ReadHostFile(const char* path, Bytes* out) {
  FILE* f = fopen(path, "rb");
  if (!f) return false;
  char buf[8192];
  size_t n;
  out->clear();
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out->insert(out->end(), buf, buf + n);
  // fread returns 0 both at the end of the file and on an error; ferror tells them apart.
  bool ok = !ferror(f);
  fclose(f);
  return ok;
}

HRESULT WriteStream(IMAPIProp* obj, ULONG tag, const void* data, size_t size) {
  IUnknown* u = nullptr;
  // MAPI_CREATE covers a property that does not exist yet, and MAPI_MODIFY makes the stream
  // writable.
  HRESULT hr = obj->OpenProperty(tag, &IID_IStream, 0, MAPI_MODIFY | MAPI_CREATE, &u);
  if (hr != S_OK) return hr;
  IStream* s = static_cast<IStream*>(u);
  // Empties the old value first; otherwise a shorter new one would keep the tail of the old.
  hr = s->SetSize(ULARGE_INTEGER{0});
  if (hr == S_OK) hr = s->Write(data, static_cast<ULONG>(size), nullptr);
  s->Release();
  return hr;
}

// Only the last part of a name: no folders, no separators, no "..".
std::string Basename(const std::string& name) {
  // Both separators count, whatever system the name came from: "docs\a..b.txt" is cut to
  // "a..b.txt" and then becomes "ab.txt".
  size_t cut = name.find_last_of("/\\");
  std::string base = cut == std::string::npos ? name : name.substr(cut + 1);
  // Searches again after each removal, so longer runs of dots shrink too: "..." leaves "." and
  // "...." leaves nothing. A caller that uses the result as a file name has to handle both
  // results.
  for (size_t at; (at = base.find("..")) != std::string::npos;) base.erase(at, 2);
  return base;
}

// What ParseCompose gathered, still unchecked: each recipient is a MAPI recipient type with an
// address, attachments are host paths, and named holds raw specs that AddNamed takes apart.
struct Composed {
  std::vector<std::pair<LONG, std::string>> recipients;
  std::string subject, body, message_class = "IPM.Note";
  bool body_given = false;
  std::vector<std::string> attachments;
  std::vector<std::string> named;
};

HRESULT AddNamed(Mail& mail, IMessage* m, const std::string& spec) {
  size_t eq = spec.find('=');
  // The colon is searched for only after the "=", so names and values may both contain colons.
  // "TMAIL:X=text:a:b" splits into the name TMAIL:X, the type text and the value a:b.
  size_t colon = eq == std::string::npos ? std::string::npos : spec.find(':', eq);
  if (colon == std::string::npos) return E_INVALIDARG;
  std::u16string name = WideFromUtf8(spec.substr(0, eq).c_str());
  std::string type = spec.substr(eq + 1, colon - eq - 1), value = spec.substr(colon + 1);
  SPropValue v{};
  // Declared outside the branches because v only points into text or bytes, which have to stay
  // alive until SetProps has run.
  std::u16string text;
  Bytes bytes;
  ULONG pt;
  // Base 0 accepts decimal, 0x hex and octal with a leading 0; text that is no number gives 0.
  if (type == "long") pt = PT_LONG, v.Value.l = static_cast<LONG>(strtol(value.c_str(), nullptr, 0));
  else if (type == "bool") pt = PT_BOOLEAN, v.Value.b = value == "1" || value == "true";
  else if (type == "text") pt = PT_UNICODE, text = WideFromUtf8(value.c_str()), v.Value.lpszW = &text[0];
  else if (type == "hex" && FromHex(value.c_str(), &bytes))
    pt = PT_BINARY, v.Value.bin.cb = static_cast<ULONG>(bytes.size()), v.Value.bin.lpb = bytes.data();
  else return E_INVALIDARG;
  // The type passed here has to match the union member filled in above, since readers choose the
  // member by the tag.
  HRESULT hr = mail.NamedTag(name.c_str(), pt, &v.ulPropTag);
  return hr == S_OK ? m->SetProps(1, &v, nullptr) : hr;
}

int Compose(Mail& mail, const char* folder_name, const Composed& c) {
  Held<IMAPIFolder> folder;
  HRESULT hr = mail.OpenFolder(folder_name, &folder.p);
  if (hr != S_OK) return Fail("opening the folder", hr);
  Held<IMessage> m;
  hr = folder->CreateMessage(nullptr, 0, &m.p);
  if (hr != S_OK) return Fail("creating the message", hr);
  // Named variables, not temporaries, because the property values below point into them until
  // SetProps returns.
  std::u16string subject = WideFromUtf8(c.subject.c_str()), cls = WideFromUtf8(c.message_class.c_str());
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  SPropValue v[4] = {};
  v[0].ulPropTag = PR_SUBJECT_W;
  v[0].Value.lpszW = &subject[0];
  v[1].ulPropTag = PR_MESSAGE_CLASS_W;
  v[1].Value.lpszW = &cls[0];
  v[2].ulPropTag = PR_MESSAGE_DELIVERY_TIME;
  v[2].Value.ft = now;
  v[3].ulPropTag = PR_MESSAGE_FLAGS;
  // MSGFLAG_READ is left out, so a new message starts as unread.
  v[3].Value.l = static_cast<LONG>(MSGFLAG_UNMODIFIED | (c.attachments.empty() ? 0 : MSGFLAG_HASATTACH));
  hr = m->SetProps(4, v, nullptr);
  if (hr != S_OK) return Fail("setting the properties", hr);
  std::u16string body = WideFromUtf8(c.body.c_str());
  // The terminating zero is written too, so "hi" takes 6 bytes and a message without body text
  // still gets a 2-byte stream.
  hr = WriteStream(m.p, PR_BODY_W, body.c_str(), (body.size() + 1) * sizeof(WCHAR));
  if (hr != S_OK) return Fail("writing the body", hr);
  if (!c.recipients.empty()) {
    std::vector<std::u16string> texts;
    // The property values keep pointers into these strings. Without the reserve, push_back could
    // move them, and short strings keep their characters inside the object, so earlier pointers
    // would dangle.
    texts.reserve(c.recipients.size() * 2);
    // Four values per recipient in one block: recipient i uses i * 4 to i * 4 + 3, so the second
    // one has 4 to 7. The vector is sized up front because the list points into it.
    std::vector<SPropValue> vals(c.recipients.size() * 4);
    // ADRLIST ends in an array of variable length, so it is laid over a byte buffer sized for the
    // number of entries.
    std::vector<uint8_t> list_bytes(CbNewADRLIST(c.recipients.size()));
    ADRLIST* list = reinterpret_cast<ADRLIST*>(list_bytes.data());
    list->cEntries = static_cast<ULONG>(c.recipients.size());
    for (size_t i = 0; i < c.recipients.size(); ++i) {
      texts.push_back(WideFromUtf8(c.recipients[i].second.c_str()));
      SPropValue* r = &vals[i * 4];
      r[0].ulPropTag = PR_DISPLAY_NAME_W;
      r[0].Value.lpszW = &texts.back()[0];
      r[1].ulPropTag = PR_ADDRTYPE_W;
      r[1].Value.lpszW = const_cast<WCHAR*>(u"SMTP");
      r[2].ulPropTag = PR_EMAIL_ADDRESS_W;
      r[2].Value.lpszW = &texts.back()[0];
      r[3].ulPropTag = PR_RECIPIENT_TYPE;
      r[3].Value.l = c.recipients[i].first;
      list->aEntries[i] = {0, 4, r};
    }
    hr = m->ModifyRecipients(MODRECIP_ADD, list);
    if (hr != S_OK) return Fail("adding the recipients", hr);
  }
  // The first file that cannot be read or added ends the command, before later attachments and the
  // named properties are handled.
  for (const std::string& path : c.attachments) {
    Bytes data;
    if (!ReadHostFile(path.c_str(), &data)) {
      fprintf(stderr, "tovdevice: cannot read \"%s\"\n", path.c_str());
      return 1;
    }
    ULONG num = 0;
    Held<IAttach> a;
    hr = m->CreateAttach(nullptr, 0, &num, &a.p);
    std::u16string name = WideFromUtf8(Basename(path).c_str());
    SPropValue av[3] = {};
    av[0].ulPropTag = PR_ATTACH_FILENAME_W;
    av[0].Value.lpszW = &name[0];
    av[1].ulPropTag = PR_ATTACH_METHOD;
    // By value means that the content itself is in PR_ATTACH_DATA_BIN, written below as a stream.
    av[1].Value.l = ATTACH_BY_VALUE;
    av[2].ulPropTag = PR_RENDERING_POSITION;
    // In MAPI, -1 means that the attachment has no position within the body text.
    av[2].Value.l = -1;
    // Each step runs only if the one before it worked; a.p may be null when CreateAttach failed.
    if (hr == S_OK) hr = a->SetProps(3, av, nullptr);
    if (hr == S_OK) hr = WriteStream(a.p, PR_ATTACH_DATA_BIN, data.data(), data.size());
    if (hr != S_OK) return Fail("adding an attachment", hr);
  }
  for (const std::string& spec : c.named) {
    hr = AddNamed(mail, m.p, spec);
    if (hr != S_OK) return Fail("setting a named property", hr);
  }
  Bytes id;
  GetBinary(m.p, PR_ENTRYID, &id);
  printf("%s\n", Hex(id.data(), id.size()).c_str());
  return 0;
}

int SetRead(Mail& mail, const char* id, bool read) {
  Held<IMessage> m;
  HRESULT hr = mail.OpenMessage(id, &m.p);
  if (hr != S_OK) return Fail("opening the message", hr);
  // Reads the old flags first so that only the read bit changes: 0x12 becomes 0x13 on read and
  // goes back to 0x12 on unread.
  LONG flags = GetLong(m.p, PR_MESSAGE_FLAGS);
  flags = read ? (flags | static_cast<LONG>(MSGFLAG_READ)) : (flags & ~static_cast<LONG>(MSGFLAG_READ));
  hr = SetLong(m.p, PR_MESSAGE_FLAGS, flags);
  return hr == S_OK ? 0 : Fail("setting the flags", hr);
}

// Moves one message from its folder to dest.
HRESULT MoveTo(Mail& mail, IMessage* m, const Bytes& id, IMAPIFolder* dest) {
  Bytes parent_id;
  // Messages are moved and deleted through the folder that holds them, so that folder is looked up
  // from the message itself.
  if (!GetBinary(m, PR_PARENT_ENTRYID, &parent_id)) return MAPI_E_NOT_FOUND;
  Held<IUnknown> parent;
  ULONG type = 0;
  HRESULT hr = mail.OpenId(parent_id, &type, &parent.p);
  if (hr != S_OK) return hr;
  // Only points at the bytes of id, which the caller keeps alive during the call.
  SBinary bin = {static_cast<ULONG>(id.size()), const_cast<uint8_t*>(id.data())};
  ENTRYLIST list = {1, &bin};
  IMAPIFolder* from = static_cast<IMAPIFolder*>(parent.p);
  // A null dest means delete instead of move; only Delete passes one, for a message already in
  // Deleted Items.
  return dest ? from->CopyMessages(&list, nullptr, dest, 0, nullptr, MESSAGE_MOVE)
              : from->DeleteMessages(&list, 0, nullptr, 0);
}

int Delete(Mail& mail, const char* text) {
  Held<IMessage> m;
  HRESULT hr = mail.OpenMessage(text, &m.p);
  if (hr != S_OK) return Fail("opening the message", hr);
  Bytes id, parent, deleted;
  GetBinary(m.p, PR_ENTRYID, &id);
  GetBinary(m.p, PR_PARENT_ENTRYID, &parent);
  if (!GetBinary(mail.store.p, PR_IPM_WASTEBASKET_ENTRYID, &deleted)) return Fail("finding Deleted Items", E_FAIL);
  // Compares the ids byte by byte and looks at the direct parent only. A message in a subfolder of
  // Deleted Items is still moved to Deleted Items first.
  if (parent == deleted) {
    hr = MoveTo(mail, m.p, id, nullptr);
    return hr == S_OK ? 0 : Fail("removing the message", hr);
  }
  SPropValue v{};
  hr = mail.NamedTag(kOriginalFolder, PT_BINARY, &v.ulPropTag);
  v.Value.bin.cb = static_cast<ULONG>(parent.size());
  v.Value.bin.lpb = parent.data();
  // Written before the move, while the old parent is at hand, and a failure here stops the move.
  // No message is thus moved to Deleted Items by this command without its original folder noted.
  if (hr == S_OK) hr = m->SetProps(1, &v, nullptr);
  if (hr != S_OK) return Fail("noting the original folder", hr);
  Held<IUnknown> bin;
  ULONG type = 0;
  hr = mail.OpenId(deleted, &type, &bin.p);
  if (hr == S_OK) hr = MoveTo(mail, m.p, id, static_cast<IMAPIFolder*>(bin.p));
  return hr == S_OK ? 0 : Fail("moving to Deleted Items", hr);
}

int Move(Mail& mail, const char* text, const char* folder_name) {
  Held<IMessage> m;
  HRESULT hr = mail.OpenMessage(text, &m.p);
  if (hr != S_OK) return Fail("opening the message", hr);
  Held<IMAPIFolder> dest;
  // dest is non-null after this check, so MoveTo cannot take its delete branch.
  hr = mail.OpenFolder(folder_name, &dest.p);
  if (hr != S_OK) return Fail("opening the folder", hr);
  Bytes id;
  GetBinary(m.p, PR_ENTRYID, &id);
  hr = MoveTo(mail, m.p, id, dest.p);
  return hr == S_OK ? 0 : Fail("mail move", hr);
}

int MarkDownload(Mail& mail, const char* text, bool rest) {
  Held<IMessage> m;
  HRESULT hr = mail.OpenMessage(text, &m.p);
  if (hr != S_OK) return Fail("opening the message", hr);
  // Adds one bit and keeps those already set: a status of 0x1000 becomes 0x201000 with --rest. The
  // two bits are alternatives within one call, not set together.
  LONG status = GetLong(m.p, PR_MSG_STATUS) | (rest ? 0x200000 : 0x1000);
  hr = SetLong(m.p, PR_MSG_STATUS, status);
  return hr == S_OK ? 0 : Fail("setting the status", hr);
}

// Prints notifications as they arrive and counts them, while WaitFor sleeps on the same mutex and
// condition variable until enough were seen.
class PrintingSink : public IMAPIAdviseSink {
 public:
  HRESULT QueryInterface(const IID& iid, void** out) override {
    *out = nullptr;
    if (!IsEqualGUID(iid, IID_IUnknown) && !IsEqualGUID(iid, IID_IMAPIAdviseSink)) return E_NOINTERFACE;
    *out = this;
    return S_OK;
  }
  // Fixed counts: the sink is not freed through its references, so it must be an object whose
  // lifetime is managed elsewhere, as the static one in Watch.
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  ULONG OnNotify(ULONG count, NOTIFICATION* list) override {
    // Notifications may arrive on another thread than the one in WaitFor; the lock guards seen_
    // and keeps the lines of one batch together.
    std::lock_guard<std::mutex> lock(mutex_);
    for (ULONG i = 0; i < count; ++i) {
      const OBJECT_NOTIFICATION& o = list[i].info.obj;
      const char* event = list[i].ulEventType == fnevObjectCreated    ? "created"
                          : list[i].ulEventType == fnevObjectDeleted  ? "deleted"
                          : list[i].ulEventType == fnevObjectModified ? "modified"
                          : list[i].ulEventType == fnevObjectMoved    ? "moved"
                                                                      : "event";
      printf("%s\t%s\t%s\tparent=%s", event, o.ulObjType == MAPI_FOLDER ? "folder" : "message",
             Hex(o.lpEntryID, o.cbEntryID).c_str(), Hex(o.lpParentID, o.cbParentID).c_str());
      // Printed only when the notification carries an old parent.
      if (o.lpOldParentID) printf("\told_parent=%s", Hex(o.lpOldParentID, o.cbOldParentID).c_str());
      if (o.lpPropTagArray) {
        printf("\ttags=");
        for (ULONG t = 0; t < o.lpPropTagArray->cValues; ++t) {
          const char* name = MapiPropTagName(o.lpPropTagArray->aulPropTag[t]);
          if (name) printf("%s%s", t ? "," : "", name);
          else printf("%s0x%08x", t ? "," : "", o.lpPropTagArray->aulPropTag[t]);
        }
      }
      printf("\n");
      // Counts single notifications, not calls, so one call can pass the wanted count and print
      // more lines than --count asked for.
      ++seen_;
    }
    // Lets a program reading through a pipe see each batch at once instead of when the buffer
    // fills.
    fflush(stdout);
    cv_.notify_all();
    return 0;
  }
  bool WaitFor(long count, long timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    // A count of 0 or less is never reached, so only the timeout can end the wait then. The check
    // also covers notifications that came before the wait began and wakeups without cause.
    auto done = [&] { return count > 0 && seen_ >= count; };
    // A negative timeout waits without limit.
    if (timeout_ms < 0) {
      cv_.wait(lock, done);
      return true;
    }
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), done);
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  long seen_ = 0;
};

int Watch(Mail& mail, long count, long timeout_ms) {
  // Static, so that it outlives the call to Advise and everything in this function.
  static PrintingSink sink;
  ULONG connection = 0;
  HRESULT hr = mail.store->Advise(0, nullptr, fnevObjectCreated | fnevObjectDeleted | fnevObjectModified | fnevObjectMoved,
                                  &sink, &connection);
  if (hr != S_OK) return Fail("mail watch", hr);
  // Printed and flushed only after Advise succeeded, so a script can wait for this line before it
  // makes the changes it wants to see.
  printf("watching\n");
  fflush(stdout);
  // Reaching the count and running into the timeout both end the command with success.
  sink.WaitFor(count, timeout_ms);
  mail.store->Unadvise(connection);
  return 0;
}

int SaveAttachments(Mail& mail, const char* text, const char* folder) {
  Held<IMessage> m;
  HRESULT hr = mail.OpenMessage(text, &m.p);
  if (hr != S_OK) return Fail("opening the message", hr);
  Held<IMAPITable> table;
  hr = m->GetAttachmentTable(0, &table.p);
  std::vector<std::pair<ULONG, std::string>> found;
  if (hr == S_OK)
    hr = ForEachRow(table.p, [&](const SRow& r) {
      const SPropValue* v = r.lpProps;
      found.emplace_back(static_cast<ULONG>(v[0].Value.l),
                         v[1].ulPropTag == PR_ATTACH_FILENAME_W ? Utf8(v[1].Value.lpszW) : std::string());
    });
  if (hr != S_OK) return Fail("reading the attachments", hr);
  int rc = 0;
  for (const auto& f : found) {
    std::string base = Basename(f.second);
    // A name that Basename reduces to nothing or to "." gets one made from the attachment number:
    // ".." on attachment 0 becomes "attachment0".
    if (base.empty() || base == ".") base = "attachment" + std::to_string(f.first);
    Held<IAttach> a;
    Bytes data;
    // Clearing the data keeps a partial read from being written; the file is then created empty.
    if (m->OpenAttach(f.first, nullptr, 0, &a.p) != S_OK || !ReadStream(a.p, PR_ATTACH_DATA_BIN, &data)) data.clear();
    // The host folder has to exist already, as nothing here creates it.
    std::string path = std::string(folder) + "/" + base;
    // Never follows a link planted under the name, never overwrites.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    // When two attachments share a name, the second open fails and is reported, and the first file
    // stays as written. Empty data needs no write, only the created file.
    bool ok = fd >= 0 && (data.empty() || write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size()));
    // Some file systems report a failed write only at close, so that counts as a failure too.
    if (fd >= 0 && close(fd) != 0) ok = false;
    if (!ok) {
      fprintf(stderr, "tovdevice: cannot write \"%s\"\n", path.c_str());
      rc = 1;
      // One failed attachment does not stop the others; rc remembers it for the exit code.
      continue;
    }
    printf("%s\n", path.c_str());
  }
  return rc;
}

bool ParseCompose(int argc, char** argv, int i, Composed* c) {
  for (; i < argc; ++i) {
    std::string opt = argv[i];
    // Each option takes exactly one value, so an option at the end of the line is an error. The
    // next argument is taken as the value even if it starts with "--".
    if (i + 1 >= argc) return false;
    const char* value = argv[++i];
    // 1, 2 and 3 are the MAPI recipient types for to, cc and bcc, stored unchanged in
    // PR_RECIPIENT_TYPE. Recipients, attachments and named properties add up; for a repeated
    // subject, body or class the last one wins.
    if (opt == "--to") c->recipients.emplace_back(1, value);
    else if (opt == "--cc") c->recipients.emplace_back(2, value);
    else if (opt == "--bcc") c->recipients.emplace_back(3, value);
    else if (opt == "--subject") c->subject = value;
    else if (opt == "--body") c->body = value, c->body_given = true;
    else if (opt == "--body-file") {
      Bytes data;
      if (!ReadHostFile(value, &data)) {
        fprintf(stderr, "tovdevice: cannot read \"%s\"\n", value);
        return false;
      }
      c->body.assign(data.begin(), data.end());
      c->body_given = true;
    } else if (opt == "--attach") c->attachments.push_back(value);
    else if (opt == "--class") c->message_class = value;
    else if (opt == "--named") c->named.push_back(value);
    else return false;
  }
  return true;
}

int RunMail(int argc, char** argv) {
  Mail mail;
  int i = 1;
  // Recognised only in front of the subcommand, and only when a value follows.
  if (i + 1 < argc && strcmp(argv[i], "--store") == 0) {
    mail.store_name = WideFromUtf8(argv[i + 1]);
    i += 2;
  }
  if (i >= argc) return UsageError(kUsage);
  std::string cmd = argv[i++];
  int left = argc - i;
  char** a = argv + i;
  // Handled before the store is opened below, because for init a missing store is the normal case.
  if (cmd == "init") return left == 0 ? Init(mail) : UsageError(kUsage);
  static const char* const kKnown[] = {"folders", "ls",   "show", "compose",       "read",  "unread",
                                       "delete",  "move", "mark-download", "watch", "save-attachments"};
  bool known = false;
  // Unknown subcommands are turned away before the logon, so a typing error gives the usage text
  // and not a store error.
  for (const char* k : kKnown) known = known || cmd == k;
  if (!known) return UsageError(kUsage);
  HRESULT hr = mail.Open();
  if (hr != S_OK) return Fail("opening the store (try \"mail init\")", hr);
  if (cmd == "folders" && left == 0) return Folders(mail);
  if (cmd == "ls" && left == 1) return List(mail, a[0]);
  if (cmd == "show" && left == 1) return Show(mail, a[0]);
  if (cmd == "read" && left == 1) return SetRead(mail, a[0], true);
  if (cmd == "unread" && left == 1) return SetRead(mail, a[0], false);
  if (cmd == "delete" && left == 1) return Delete(mail, a[0]);
  if (cmd == "move" && left == 2) return Move(mail, a[0], a[1]);
  if (cmd == "mark-download" && (left == 1 || (left == 2 && strcmp(a[1], "--rest") == 0)))
    return MarkDownload(mail, a[0], left == 2);
  if (cmd == "save-attachments" && left == 2) return SaveAttachments(mail, a[0], a[1]);
  if (cmd == "compose" && left >= 1) {
    Composed c;
    // Parsing starts at i + 1 because a[0], the folder, is the argument at i.
    if (!ParseCompose(argc, argv, i + 1, &c)) return UsageError(kUsage);
    return Compose(mail, a[0], c);
  }
  if (cmd == "watch") {
    // With these defaults watch has neither a count nor a time limit and runs until it is stopped
    // from outside.
    long count = 0, timeout_ms = -1;
    for (int k = 0; k + 1 < left; k += 2) {
      if (strcmp(a[k], "--count") == 0) count = strtol(a[k + 1], nullptr, 10);
      else if (strcmp(a[k], "--timeout-ms") == 0) timeout_ms = strtol(a[k + 1], nullptr, 10);
      else return UsageError(kUsage);
    }
    // Options come in pairs, so an odd number of arguments means that the last option has no
    // value.
    if (left % 2) return UsageError(kUsage);
    return Watch(mail, count, timeout_ms);
  }
  // Reached by a known subcommand with the wrong number of arguments.
  return UsageError(kUsage);
}

DeviceCommandGroup mail_group("mail", kUsage, RunMail);

}  // namespace

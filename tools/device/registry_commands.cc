// tovdevice reg: read, set, list and delete registry values of the device.
// A key is written with its hive first: "HKLM\SOFTWARE\Pellimar\Quorlin"
// (HKLM, HKCU or their long names). Values print as
// "<name> TAB <type> TAB <bytes> TAB <value>".
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "foundation/text_convert.h"
#include "platform/registry.h"
#include "tools/device/commands.h"

namespace {

// Reads and changes the registry from typed text. RunReg checks that the arguments are UTF-8 and
// picks a handler by its word; the handler turns the key text into an open key through ParseKey
// and OpenKey, makes its registry calls and closes the key before it reports. Get and List both
// print through PrintValue, so a value looks the same in either. Bad usage returns 2 and a failed
// registry call 1.
const char kUsage[] =
    "reg get <key> <name>                       print one value\n"
    "reg set <key> <name> sz <text>             set a REG_SZ (with its terminator)\n"
    "reg set <key> <name> dword <number>        set a REG_DWORD (decimal or 0x hex)\n"
    "reg set <key> <name> binary <hex>          set a REG_BINARY (\"0a1b\", \"0a:1b\" or \"\")\n"
    "reg set <key> <name> multi_sz <text>...    set a REG_MULTI_SZ of the texts\n"
    "reg list <key>                             print the subkeys and values of a key\n"
    "reg delete <key> <name>                    delete a value\n"
    "reg delete-key <key>                       delete a key with all below it\n"
    "  <key> is \"HKLM\\SOFTWARE\\Pellimar\\Quorlin\" (HKLM, HKCU or their long names)";

// Splits "HKLM\sub\key" into its hive and the rest.
bool ParseKey(const char* text, HKEY* hive, std::u16string* sub_key) {
  // Only the first backslash splits: "hklm\A\B" gives HKEY_LOCAL_MACHINE and "A\B". The hive word
  // may be in any case. Without a backslash the sub key is empty, which stands for the hive
  // itself.
  const char* slash = strchr(text, '\\');
  std::string root = slash ? std::string(text, slash) : std::string(text);
  for (char& c : root) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  if (root == "HKLM" || root == "HKEY_LOCAL_MACHINE") *hive = HKEY_LOCAL_MACHINE;
  else if (root == "HKCU" || root == "HKEY_CURRENT_USER") *hive = HKEY_CURRENT_USER;
  else return false;
  *sub_key = slash ? WideFromUtf8(slash + 1) : std::u16string();
  return true;
}

// On success the caller owns the key and must close it. With create, a missing key is made;
// without it, a missing key is an error, so reading never adds keys.
LONG OpenKey(const char* text, bool create, HKEY* key) {
  HKEY hive;
  std::u16string sub;
  if (!ParseKey(text, &hive, &sub)) return ERROR_INVALID_PARAMETER;
  if (create) return RegCreateKeyExW(hive, sub.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key, nullptr);
  return RegOpenKeyExW(hive, sub.c_str(), 0, KEY_READ, key);
}

const char* TypeName(DWORD type) {
  switch (type) {
    case REG_NONE: return "REG_NONE";
    case REG_SZ: return "REG_SZ";
    case REG_EXPAND_SZ: return "REG_EXPAND_SZ";
    case REG_BINARY: return "REG_BINARY";
    case REG_DWORD: return "REG_DWORD";
    case REG_MULTI_SZ: return "REG_MULTI_SZ";
    default: return "REG_UNKNOWN";
  }
}

// Texts of a REG_SZ or REG_MULTI_SZ, without their terminators; the strings
// of a list are separated by "\0".
std::string Texts(const std::vector<BYTE>& data, bool multi) {
  // Copying into 16-bit units avoids reading the bytes through a misaligned pointer. An odd last
  // byte is dropped.
  std::u16string units(data.size() / 2, u'\0');
  if (!units.empty()) memcpy(&units[0], data.data(), units.size() * 2);
  std::string out;
  size_t start = 0;
  while (start < units.size()) {
    size_t end = units.find(u'\0', start);
    if (end == std::u16string::npos) end = units.size();
    // In a list an empty string is the end mark. The units a 0 b 0 0 give "a", then "b" from start
    // 2, and stop at start 4, where end is also 4; the result prints as a\0b.
    if (end == start && multi) break;  // the list's end
    if (start) out += multi ? "\\0" : "";
    out += Utf8FromWide(units.data() + start, end - start);
    // A single string ends at its first terminator, whatever data follows it.
    if (!multi) break;
    start = end + 1;
  }
  return out;
}

void PrintValue(const std::string& name, DWORD type, const std::vector<BYTE>& data) {
  std::string value;
  // A REG_DWORD whose data is not 4 bytes long falls through to the hex form, so odd data is still
  // shown in full.
  if (type == REG_DWORD && data.size() == 4) {
    DWORD v;
    memcpy(&v, data.data(), 4);
    value = std::to_string(v);
  } else if (type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ) {
    value = Texts(data, type == REG_MULTI_SZ);
  } else {
    value = Hex(data.data(), data.size());
  }
  printf("%s\t%s\t%zu\t%s\n", name.c_str(), TypeName(type), data.size(), value.c_str());
}

// Looser than FromHex: colons and spaces are skipped wherever they stand, and only the digits left
// over must pair up. Bytes are added to out without clearing it, so the caller passes an empty
// vector.
bool ParseHex(const char* text, std::vector<BYTE>* out) {
  std::string digits;
  for (const char* p = text; *p; ++p) {
    if (*p == ':' || *p == ' ') continue;
    if (!isxdigit(static_cast<unsigned char>(*p))) return false;
    digits += *p;
  }
  if (digits.size() % 2) return false;
  for (size_t i = 0; i < digits.size(); i += 2) out->push_back(static_cast<BYTE>(strtoul(digits.substr(i, 2).c_str(), nullptr, 16)));
  return true;
}

void AppendText(std::vector<BYTE>* data, const char* text) {
  std::u16string w = WideFromUtf8(text);
  const BYTE* b = reinterpret_cast<const BYTE*>(w.c_str());
  // The extra unit is the terminator, which c_str() guarantees is there: "ab" adds 3 units, 6
  // bytes.
  data->insert(data->end(), b, b + (w.size() + 1) * 2);
}

int Get(int argc, char** argv) {
  if (argc != 4) return UsageError("reg get <key> <name>");
  HKEY key;
  LONG rc = OpenKey(argv[2], false, &key);
  if (rc != ERROR_SUCCESS) return DeviceError("opening the key", rc);
  std::u16string name = WideFromUtf8(argv[3]);
  DWORD type = 0, size = 0;
  // The first query passes no buffer and only learns the size; the second fetches the data. If the
  // value grows in between, the second query fails and the error is reported.
  rc = RegQueryValueExW(key, name.c_str(), nullptr, &type, nullptr, &size);
  std::vector<BYTE> data(size);
  if (rc == ERROR_SUCCESS) rc = RegQueryValueExW(key, name.c_str(), nullptr, &type, data.data(), &size);
  // Closing before the check covers both the success and the failure path.
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS) return DeviceError("reading the value", rc);
  // The second query sets size to what it really wrote, which may be less than was allocated.
  data.resize(size);
  PrintValue(argv[3], type, data);
  return 0;
}

int Set(int argc, char** argv) {
  if (argc < 5) return UsageError("reg set <key> <name> <type> <value>...");
  std::string type_word = argv[4];
  DWORD type;
  std::vector<BYTE> data;
  if (type_word == "sz" && argc == 6) {
    type = REG_SZ;
    AppendText(&data, argv[5]);
  } else if (type_word == "dword" && argc == 6) {
    char* end = nullptr;
    unsigned long long v = strtoull(argv[5], &end, 0);
    // Empty text and trailing characters are refused. "-1" wraps to the largest 64-bit number and
    // so fails the range check too.
    if (!*argv[5] || *end || v > 0xFFFFFFFFull) return UsageError("a dword is a number of 32 bits");
    type = REG_DWORD;
    DWORD d = static_cast<DWORD>(v);
    data.resize(4);
    memcpy(data.data(), &d, 4);
  } else if (type_word == "binary" && argc <= 6) {
    type = REG_BINARY;
    // With no value argument the data stays empty, and a REG_BINARY of 0 bytes is set.
    if (argc == 6 && !ParseHex(argv[5], &data)) return UsageError("binary takes pairs of hex digits");
  } else if (type_word == "multi_sz") {
    type = REG_MULTI_SZ;
    for (int i = 5; i < argc; ++i) AppendText(&data, argv[i]);
    // These two zero bytes are the empty string that ends the list. Texts "a" and "b" take 4 bytes
    // each with their terminators, so the data is 10 bytes; no texts at all give just these 2.
    data.push_back(0);
    data.push_back(0);
  } else {
    return UsageError("reg set <key> <name> sz|dword|binary|multi_sz <value>...");
  }
  HKEY key;
  // The key is opened only after the value has parsed, because opening creates it: a mistyped
  // value leaves no new key behind.
  LONG rc = OpenKey(argv[2], true, &key);
  if (rc != ERROR_SUCCESS) return DeviceError("opening the key", rc);
  std::u16string name = WideFromUtf8(argv[3]);
  rc = RegSetValueExW(key, name.c_str(), 0, type, data.data(), static_cast<DWORD>(data.size()));
  RegCloseKey(key);
  return rc == ERROR_SUCCESS ? 0 : DeviceError("setting the value", rc);
}

int List(int argc, char** argv) {
  if (argc != 3) return UsageError("reg list <key>");
  HKEY key;
  LONG rc = OpenKey(argv[2], false, &key);
  if (rc != ERROR_SUCCESS) return DeviceError("opening the key", rc);
  WCHAR name[256];
  for (DWORD i = 0;; ++i) {
    // chars goes in as the room in the buffer and comes back as the name's length, so it must be
    // reset for each key.
    DWORD chars = 256;
    rc = RegEnumKeyExW(key, i, name, &chars, nullptr, nullptr, nullptr, nullptr);
    if (rc != ERROR_SUCCESS) break;
    // The trailing backslash tells subkeys from the values listed after them.
    printf("%s\\\n", Utf8FromWide(name, chars).c_str());
  }
  // A value name may have up to 16383 characters, plus the terminator.
  std::vector<WCHAR> value_name(16384);
  // ERROR_NO_MORE_ITEMS means the subkeys ended normally. Any other error skips the values and is
  // reported at the end.
  for (DWORD i = 0; rc == ERROR_NO_MORE_ITEMS; ++i) {
    DWORD chars = static_cast<DWORD>(value_name.size()), type = 0, size = 0;
    rc = RegEnumValueW(key, i, value_name.data(), &chars, nullptr, &type, nullptr, &size);
    if (rc != ERROR_SUCCESS) break;
    std::vector<BYTE> data(size);
    // The size query has overwritten chars with the name's length, so the full room is given
    // again.
    chars = static_cast<DWORD>(value_name.size());
    rc = RegEnumValueW(key, i, value_name.data(), &chars, nullptr, &type, data.data(), &size);
    if (rc != ERROR_SUCCESS) break;
    data.resize(size);
    PrintValue(Utf8FromWide(value_name.data(), chars), type, data);
    rc = ERROR_NO_MORE_ITEMS;  // go on with the next value
  }
  RegCloseKey(key);
  return rc == ERROR_NO_MORE_ITEMS ? 0 : DeviceError("listing the key", rc);
}

int Delete(int argc, char** argv) {
  if (argc != 4) return UsageError("reg delete <key> <name>");
  HKEY key;
  LONG rc = OpenKey(argv[2], false, &key);
  if (rc != ERROR_SUCCESS) return DeviceError("opening the key", rc);
  rc = RegDeleteValueW(key, WideFromUtf8(argv[3]).c_str());
  RegCloseKey(key);
  return rc == ERROR_SUCCESS ? 0 : DeviceError("deleting the value", rc);
}

int DeleteKey(int argc, char** argv) {
  if (argc != 3) return UsageError("reg delete-key <key>");
  HKEY hive;
  std::u16string sub;
  // An empty sub key is refused so that "HKLM" or "HKLM\" can never ask for a whole hive to be
  // deleted.
  if (!ParseKey(argv[2], &hive, &sub) || sub.empty()) return UsageError("reg delete-key needs a key below a hive");
  LONG rc = RegDeleteKeyW(hive, sub.c_str());
  return rc == ERROR_SUCCESS ? 0 : DeviceError("deleting the key", rc);
}

// Handlers get the full argv, so argv[2] is the key in each of them. An empty argument passes the
// UTF-8 check, since its terminator alone counts 1, and can be used to name the default value.
int RunReg(int argc, char** argv) {
  // Text that is not UTF-8 would convert to the empty text, which names the
  // key's default value.
  for (int i = 2; i < argc; ++i)
    if (Utf8ToWide(argv[i], -1, nullptr) == 0) return UsageError("keys, names and texts must be UTF-8");
  std::string what = argc > 1 ? argv[1] : "";
  if (what == "get") return Get(argc, argv);
  if (what == "set") return Set(argc, argv);
  if (what == "list") return List(argc, argv);
  if (what == "delete") return Delete(argc, argv);
  if (what == "delete-key") return DeleteKey(argc, argv);
  fprintf(stderr, "%s\n", kUsage);
  return 2;
}

DeviceCommandGroup reg_group("reg", kUsage, RunReg);

}  // namespace

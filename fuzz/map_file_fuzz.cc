// Map files are read at every start-up and may be cut or damaged by a crash
// of an older version. The first byte picks the map kind (e-mail, folder,
// appointment, owner-id); the rest is the file. Whatever the bytes, reading
// must not crash or read out of bounds, and a file of the current layout that
// reads back as good must serialise to exactly its own bytes (owner-id
// values aside: a negative byte-string size reads as an empty string).
#include <stdlib.h>
#include <string.h>

#include <cstdint>
#include <cstdio>

#include "foundation/map_file.h"
#include "platform/device_fs.h"
#include "platform/device_fs_control.h"

namespace {

const WCHAR kPath[] = u"TovMap.bin";

const char* HostFile() {
  static char root[] = "/tmp/tov-fuzz-maps-XXXXXX";
  static char file[sizeof(root) + 16];
  static bool made = false;
  if (!made) {
    if (!mkdtemp(root)) abort();
    PlatformSetDeviceRoot(root);
    snprintf(file, sizeof(file), "%s/TovMap.bin", root);
    made = true;
  }
  return file;
}

template <typename V, bool kExact = true>
void ReadAndCheck(const uint8_t* data, size_t size) {
  NuvMap<V> map;
  bool good = map.ReadMapFile(kPath);
  bool current = size >= 4 && data[0] == 0x00 && data[1] == 0x00 && data[2] == 0x10 && data[3] == 0x00;
  if (!good || !current || !kExact) return;

  char* out = nullptr;
  size_t out_size = 0;
  FILE* f = open_memstream(&out, &out_size);
  if (!f) abort();
  NuvFileStream s(f);
  bool written = WriteI32(s, kMapVersionCurrent);
  for (auto* n = map.Head(); n && written; n = map.Next(n))
    written = WriteU32(s, n->value.key) && NuvMapTraits<V>::Write(n->value.value, s);
  if (!written || fclose(f) != 0) abort();
  if (out_size != size || memcmp(out, data, size) != 0) abort();
  free(out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 1 << 16) return 0;
  FILE* f = fopen(HostFile(), "wb");
  if (!f) abort();
  if (size > 1 && fwrite(data + 1, 1, size - 1, f) != size - 1) abort();
  if (fclose(f) != 0) abort();
  switch (data[0] & 3) {
    case 0: ReadAndCheck<NuvMailIdEntry>(data + 1, size - 1); break;
    case 1: ReadAndCheck<NuvFolderEntry>(data + 1, size - 1); break;
    case 2: ReadAndCheck<NuvApptInfo>(data + 1, size - 1); break;
    default: ReadAndCheck<NuvCharVector, false>(data + 1, size - 1); break;
  }
  return 0;
}

// tovdevice db check, tovdevice map check: is what a run left on the device
// whole? The crash harness asks after every restart.
//   db check          SQLite's integrity check of device.db; 0 only on "ok"
//   map check <file>  reads a map file whole with the map reader; 0 only when
//                     every record reads to the end of the file. The value
//                     layout comes from the file's name, or from --kind.
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>

#include <string>

#include "foundation/char_vector.h"
#include "foundation/map_file.h"
#include "platform/device_db.h"
#include "tools/device/commands.h"

namespace {

const char kDbUsage[] = "db check                                   integrity check of device.db (exit 0 only on \"ok\")";
const char kMapUsage[] =
    "map check [--kind email|folder|sent|appointment|owner] <file>\n"
    "                                           read a map file whole (exit 0 only when it reads to the end)";

// The checker makes no tables of its own.
const DeviceDbSchema kCheckSchema = {"check", ""};

int RunDb(int argc, char** argv) {
  if (argc != 2 || strcmp(argv[1], "check") != 0) return UsageError(kDbUsage);
  char path[4096];
  struct stat st;
  // Opening a missing database would make an empty one, which checks "ok".
  if (!DeviceDbPath(path, sizeof path) || stat(path, &st) != 0) {
    fprintf(stderr, "tovdevice: there is no device.db in this root\n");
    return 1;
  }
  DeviceDbTransaction txn(kCheckSchema, DeviceDbTransaction::kRead);
  if (!txn.ok()) return DeviceError("opening device.db", static_cast<long>(txn.error()));
  DeviceDbStatement check(txn, "PRAGMA integrity_check");
  int rows = 0;
  bool whole = false;
  while (check.Step()) {
    const char* line = check.ColumnText(0);
    printf("%s\n", line);
    whole = ++rows == 1 && strcmp(line, "ok") == 0;
  }
  if (check.error() != ERROR_SUCCESS) return DeviceError("the integrity check", static_cast<long>(check.error()));
  return whole && rows == 1 ? 0 : 1;
}

enum class MapKind { kUnknown, kEmail, kFolder, kAppointment, kOwner };

// Each map file of the mail store and the calendar by its name.
MapKind KindOfName(const char* path) {
  const char* base = path;
  for (const char* p = path; *p; ++p)
    if (*p == '\\' || *p == '/') base = p + 1;
  static const struct {
    const char* name;
    MapKind kind;
  } kNames[] = {{"TovMap.bin", MapKind::kEmail},
                {"TovSent.bin", MapKind::kEmail},
                {"TovFolderMap.bin", MapKind::kFolder},
                {"TovApptMap.bin", MapKind::kAppointment},
                {"TovOwnerApptIdMap.bin", MapKind::kOwner}};
  for (const auto& n : kNames)
    if (strcasecmp(base, n.name) == 0) return n.kind;
  return MapKind::kUnknown;
}

MapKind KindOfWord(const char* word) {
  if (strcmp(word, "email") == 0 || strcmp(word, "sent") == 0) return MapKind::kEmail;
  if (strcmp(word, "folder") == 0) return MapKind::kFolder;
  if (strcmp(word, "appointment") == 0) return MapKind::kAppointment;
  if (strcmp(word, "owner") == 0) return MapKind::kOwner;
  return MapKind::kUnknown;
}

template <typename MAP>
int CheckMap(const WCHAR* path, const char* shown) {
  MAP map;
  const bool whole = map.ReadMapFile(path);
  printf("%s: %d records%s\n", shown, static_cast<int>(map.Count()), whole ? "" : ", not read to the end");
  return whole ? 0 : 1;
}

int RunMap(int argc, char** argv) {
  MapKind kind = MapKind::kUnknown;
  int i = 1;
  if (argc < 2 || strcmp(argv[i++], "check") != 0) return UsageError(kMapUsage);
  if (i + 1 < argc && strcmp(argv[i], "--kind") == 0) {
    kind = KindOfWord(argv[i + 1]);
    if (kind == MapKind::kUnknown) return UsageError(kMapUsage);
    i += 2;
  }
  if (i + 1 != argc) return UsageError(kMapUsage);
  const char* file = argv[i];
  if (kind == MapKind::kUnknown) kind = KindOfName(file);
  if (kind == MapKind::kUnknown) return UsageError("the map's kind is not known from its name: give --kind");
  const std::u16string path = WideFromUtf8(file);
  switch (kind) {
    case MapKind::kEmail:
      return CheckMap<NuvMailIdMap>(path.c_str(), file);
    case MapKind::kFolder:
      return CheckMap<NuvFolderMap>(path.c_str(), file);
    case MapKind::kAppointment:
      return CheckMap<NuvAppointmentMap>(path.c_str(), file);
    case MapKind::kOwner:
      return CheckMap<NuvMap<NuvCharVector>>(path.c_str(), file);
    case MapKind::kUnknown:
      break;
  }
  return UsageError(kMapUsage);
}

DeviceCommandGroup db_group("db", kDbUsage, RunDb);
DeviceCommandGroup map_group("map", kMapUsage, RunMap);

}  // namespace

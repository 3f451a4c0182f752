/*
 * Looks up names by expanding each table into a chain of ifs; the first match wins and an unlisted
 * value gives null.
 */
#include "platform/mapi.h"

const char* MapiCodeName(HRESULT code) {
#define MAPI_CODE_NAME(name, value) \
  if (code == static_cast<HRESULT>(value##u)) return #name;
  MAPI_CODE_TABLE(MAPI_CODE_NAME)
#undef MAPI_CODE_NAME
  return nullptr;
}

const char* MapiPropTagName(ULONG tag) {
#define MAPI_PROP_NAME(name, value) \
  if (tag == value##u) return #name;
  MAPI_PROP_TABLE(MAPI_PROP_NAME)
#undef MAPI_PROP_NAME
  return nullptr;
}

// Status codes of the foundation and platform libraries (KivError). 0 is
// success; every other code is a failure. One table gives names and texts.
#pragma once

// X(code, name, text); a null text means the formatted "error code %d".
#define KIV_ERROR_TABLE(X)                          \
  X(2001, KIV_E_SYNTAX, "syntax error")             \
  X(2002, KIV_E_FAILED, "")                         \
  X(2003, KIV_E_NETWORK, "network error")           \
  X(2004, KIV_E_NOT_FOUND, "name not found")        \
  X(2005, KIV_E_BAD_NAME, "bad name")               \
  X(2006, KIV_E_NO_MEMORY, "not enough memory")     \
  X(2007, KIV_E_PARAMETER, nullptr)                 \
  X(2008, KIV_E_STORE, nullptr)                     \
  X(2009, KIV_E_PROTOCOL, nullptr)                  \
  X(2011, KIV_E_ICAL, nullptr)                      \
  X(2013, KIV_E_VERSION, nullptr)

enum KivError {
  KIV_OK = 0,
#define KIV_ERROR_ENUM(code, name, text) name = code,
  KIV_ERROR_TABLE(KIV_ERROR_ENUM)
#undef KIV_ERROR_ENUM
};

// Byte helpers for the map-file and map-value tests: values are written and
// read through real files, in the little-endian file form.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "foundation/stream.h"

typedef std::vector<uint8_t> Bytes;

// What fn writes through a file stream.
template <typename Fn>
Bytes WrittenBytes(Fn fn) {
  FILE* f = std::tmpfile();
  EXPECT_NE(f, nullptr);
  if (!f) return {};
  NuvFileStream s(f);
  EXPECT_TRUE(fn(s));
  std::rewind(f);
  Bytes out;
  int c;
  while ((c = std::fgetc(f)) != EOF) out.push_back(static_cast<uint8_t>(c));
  std::fclose(f);
  return out;
}

// A temporary file holding bytes, positioned at its start (the caller closes).
inline FILE* FileWith(const Bytes& bytes) {
  FILE* f = std::tmpfile();
  if (!f) return nullptr;
  if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::rewind(f);
  return f;
}

inline bool ReadHostFile(const std::string& path, Bytes* out) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  out->clear();
  int c;
  while ((c = std::fgetc(f)) != EOF) out->push_back(static_cast<uint8_t>(c));
  std::fclose(f);
  return true;
}

inline void WriteHostFile(const std::string& path, const Bytes& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  if (!bytes.empty()) {
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  }
  ASSERT_EQ(std::fclose(f), 0);
}

inline bool HostFileExists(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  std::fclose(f);
  return true;
}

// Little-endian u32, for building damaged inputs beside the golden ones.
inline void PutU32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

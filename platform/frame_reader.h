// The frames of the process link (platform/process_link.h) as bytes on a
// Unix-domain stream socket. Each frame is:
//
//   offset  size  field
//   0       1     kind (PlatformFrameKind, 1 .. kFrameKindCount - 1)
//   1       4     body length, little-endian, at most kFrameMaxBody
//   5       n     body
//
// The reader takes the bytes of one connection as they arrive and hands out
// each whole frame; a kind out of range or a length over the limit fails the
// reader for good, and its connection is closed. The bytes come from another
// process: nothing in them is trusted.
//
// Threads: a reader belongs to one connection and one thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/process_link.h"

constexpr size_t kFrameHeaderSize = 5;

// Writes the header of a frame of kind with a body of size bytes.
void PlatformFrameHeader(PlatformFrameKind kind, size_t size, uint8_t out[kFrameHeaderSize]);

class PlatformFrameReader {
 public:
  typedef void (*FrameFn)(void* context, PlatformFrameKind kind, const uint8_t* body, size_t size);

  // Takes size bytes; calls fn for every frame they complete, in order.
  // False once a malformed header was met (fn is not called for it or for
  // anything after it).
  bool Feed(const uint8_t* data, size_t size, FrameFn fn, void* context);
  bool failed() const { return failed_; }
  // True between frames (nothing of a frame taken yet).
  bool idle() const { return header_have_ == 0; }

 private:
  uint8_t header_[kFrameHeaderSize] = {};
  size_t header_have_ = 0;
  size_t body_size_ = 0;
  size_t body_have_ = 0;
  bool failed_ = false;
  uint8_t body_[kFrameMaxBody];
};

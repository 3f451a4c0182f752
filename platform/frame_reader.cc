/*
 * Cuts a byte stream into frames: header bytes gather in header_, then body bytes in body_, with
 * the counts kept between calls so that a frame may arrive in any number of pieces.
 */
#include "platform/frame_reader.h"

#include <string.h>

void PlatformFrameHeader(PlatformFrameKind kind, size_t size, uint8_t out[kFrameHeaderSize]) {
  out[0] = kind;
  for (int i = 0; i < 4; ++i) out[1 + i] = static_cast<uint8_t>(size >> (8 * i));
}

bool PlatformFrameReader::Feed(const uint8_t* data, size_t size, FrameFn fn, void* context) {
  while (!failed_ && size > 0) {
    if (header_have_ < kFrameHeaderSize) {
      size_t take = kFrameHeaderSize - header_have_;
      if (take > size) take = size;
      memcpy(header_ + header_have_, data, take);
      header_have_ += take;
      data += take;
      size -= take;
      if (header_have_ < kFrameHeaderSize) break;
      uint32_t length = 0;
      for (int i = 0; i < 4; ++i) length |= static_cast<uint32_t>(header_[1 + i]) << (8 * i);
      // Checked before any body byte is taken, which keeps the memcpy below inside body_.
      if (header_[0] == 0 || header_[0] >= kFrameKindCount || length > kFrameMaxBody) {
        failed_ = true;
        break;
      }
      body_size_ = length;
      body_have_ = 0;
    }
    size_t take = body_size_ - body_have_;
    if (take > size) take = size;
    memcpy(body_ + body_have_, data, take);
    body_have_ += take;
    data += take;
    size -= take;
    if (body_have_ == body_size_) {
      // Cleared before fn runs, so idle() is already true inside it. An empty body gets here
      // straight after its header.
      header_have_ = 0;
      fn(context, static_cast<PlatformFrameKind>(header_[0]), body_, body_size_);
    }
  }
  return !failed_;
}

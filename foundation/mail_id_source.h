// TovPaldMailIdSource: the controller's one-operation interface that hands out
// send ids, the negative numbers under which Outbox mail (and appointments
// first seen on the device) are known to the server. The controller
// implements it as the second interface of its one object; the mail store,
// the calendar synchroniser and their keyed maps hold a pointer to it and
// never free it. Controller thread only.
#pragma once

#include <cstdint>

class TovPaldMailIdSource {
 public:
  // A new negative id. Ids may repeat (the controller's counter can fail to
  // persist), so callers check what they draw against what they hold.
  virtual int32_t NextSendMailId() = 0;

 protected:
  ~TovPaldMailIdSource() = default;
};

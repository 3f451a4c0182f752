// NuvLUMMessage::Deserialize, the factory: reads a header, builds the class
// its type names and lets it read its body. Accepts every version up to 6;
// which versions a receiver takes is the receiver's business.
#include <new>

#include "foundation/hub.h"
#include "foundation/status.h"
#include "foundation/trace.h"
#include "messages/appointment_message.h"
#include "messages/message.h"
#include "messages/message_classes.h"

namespace {

// BeginCalendarSync's class: a header-only message from version 5 on, a sync
// message below.
struct NuvLUMSyncOrHeaderMessage {};

// Gives the type table one way to build a class. The nothrow form returns null when memory runs
// out, which the factory turns into an error code instead of an exception.
template <typename Message>
NuvLUMMessage* Make(int type, int version) {
  return new (std::nothrow) Message(type, version);
}

// The tag type is never constructed; it only selects this specialisation, where the version
// decides the class. Version 4 gives a sync message with vectors to read, version 5 a plain base
// message.
template <>
NuvLUMMessage* Make<NuvLUMSyncOrHeaderMessage>(int type, int version) {
  if (version >= 5) return new (std::nothrow) NuvLUMMessage(type, version);
  return new (std::nothrow) NuvLUMSyncMessage(type, version);
}

// Null for a type without a class, and when the allocation fails (*known
// tells the two apart).
NuvLUMMessage* NewMessage(int type, int version, bool* known) {
  *known = true;
  // The table expands into one case per type code, so a new table row is enough to make its type
  // readable. Each case returns, so none falls into the next.
  switch (type) {
#define NUV_LUM_MESSAGE_TYPE_CLASS(code, name, cls, padded) \
  case code:                                                \
    return Make<cls>(type, version);
    NUV_LUM_MESSAGE_TYPE_TABLE(NUV_LUM_MESSAGE_TYPE_CLASS)
#undef NUV_LUM_MESSAGE_TYPE_CLASS
    default:
      *known = false;
      return nullptr;
  }
}

// Lets a failing step set the error and return null in one statement.
NuvLUMMessage* Fail(int* error, int code) {
  *error = ReportError(code);
  return nullptr;
}

}  // namespace

// The caller owns the returned message and must delete it. Null means failure, with the reason in
// *error; on success *error is 0.
NuvLUMMessage* NuvLUMMessage::Deserialize(NuvStream& stream, int* error) {
  int ignored;
  // Pointing at a local lets the rest of the function write *error without testing for null.
  if (!error) error = &ignored;
  TraceLog(nullptr, 9, TRACE_NONE, "NuvLUMMessage::Deserialize - Enter");

  int8_t type_byte;
  if (!ReadI8(stream, &type_byte)) {
    TraceLog(nullptr, 2, TRACE_NONE, "NuvLUMMessage::Deserialize - failed to read message type");
    return Fail(error, KIV_E_NOT_FOUND);
  }
  // The byte is signed, so 0xFF becomes -1 rather than 255 before the type lookup.
  int type_code = type_byte;

  uint32_t mark;
  // A short read and a wrong mark are treated alike: the data is not a message. Nothing has been
  // allocated up to this point.
  if (!ReadU32(stream, &mark) || mark != NuvLUMMark) {
    TraceLog(nullptr, 2, TRACE_NONE, "NuvLUMMessage::Deserialize - Invalid LUM mark - ignoring");
    return Fail(error, KIV_E_NOT_FOUND);
  }

  int32_t format_version;
  if (!ReadI32(stream, &format_version)) {
    TraceLog(nullptr, 2, TRACE_NONE, "NuvLUMMessage::Deserialize - Failed to read version");
    return Fail(error, KIV_E_NO_MEMORY);
  }
  // A newer layout is unknown here, so it is refused before an object is built. Version 7 fails
  // when the current one is 6.
  if (format_version > kNuvLUMCurrentVersion) {
    TraceLog(nullptr, 2, TRACE_NONE,
             "NuvLUMMessage::Deserialize - Unable to deserialize message of version %d (only versions up to %d are "
             "supported)",
             format_version, kNuvLUMCurrentVersion);
    return Fail(error, KIV_E_VERSION);
  }

  bool known;
  NuvLUMMessage* message = NewMessage(type_code, format_version, &known);
  // Must be tested before the pointer, since an unknown type also gives null and would be reported
  // as lack of memory.
  if (!known) {
    TraceLog(nullptr, 2, TRACE_NONE, "NuvLUMMessage::Deserialise - Unknown message type %d.", type_code);
    return Fail(error, KIV_E_BAD_NAME);
  }
  if (!message) {
    TraceLog(nullptr, 2, TRACE_NONE, "NuvLUMMessage: Deserializing - failed to allocate memory for %s message, version %d",
             TypeToName(type_code), format_version);
    return Fail(error, KIV_E_NO_MEMORY);
  }

  TraceLog(nullptr, 5, TRACE_NONE, "NuvLUMMessage: Deserializing %s message, version %d", TypeToName(type_code),
           format_version);
  // A virtual call into the class just built; it starts right behind the nine header bytes (1 + 4
  // + 4).
  int err = message->Deserialize(stream);
  if (err != 0) {
    TraceLog(nullptr, 2, TRACE_NONE, "NuvLUMMessage::Deserialise failed err %d.", err);
    // A half-filled message is not handed out.
    delete message;
    message = nullptr;
    *error = ReportError(err);
  } else {
    *error = 0;
  }
  TraceLog(nullptr, 9, TRACE_NONE, "NuvLUMMessage::Deserialize - Exit nErr %d", *error);
  return message;
}

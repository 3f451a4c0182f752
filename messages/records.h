// Message records: the plain value types that message bodies carry (a
// recipient, an attachment, a name/value property and an e-mail), with
// their serialisers for each format version, comparisons and text
// conversions. The appointment record is in messages/appointment.h.
//
// str(v) below is a byte string in its form for version v: in version 1 a
// presence byte (0 = empty, nothing follows), then u32 size and the bytes;
// in other versions u32 size and the bytes. Integers are u32 in the
// stream's byte order.
//
//   NuvLUMRecipient   displayName str(v), addressType str(v), emailAddress str(v)
//   NuvLUMProperty    name str(v), value str(v)
//   NuvLUMAttachment  size u32, name str(v), extension str(v), data str(6),
//                     then in version 1 with empty data one pad byte 0x61
//   NuvLUMEmail       version 1: presence byte 1 (a reader finding 0 stops
//                     there with an empty record); to, cc, bcc, from
//                     (vectors of recipients, v); subject str(v),
//                     dateTime str(v); attachments (vector, v); bodySize u32;
//                     body str(v); class u32
//
// Every record owns its strings and vectors. Writers and readers stop at
// their first failing step and return its code (2006 for stream and
// allocation failures); a failed read leaves the fields read so far.
#pragma once

#include <cstdint>

#include "foundation/char_vector.h"
#include "foundation/stream.h"
#include "foundation/vector.h"
#include "platform/types.h"

// The text of a byte string for trace lines and comparisons: the bytes are
// always followed by a NUL; an empty string gives "" (or "null" for logs).
const char* LumText(const NuvCharVector& v);
const char* LumLogText(const NuvCharVector& v);
// Copies a C text with its NUL; false for a null text or no memory.
bool LumAssignText(NuvCharVector* v, const char* text);
// Converts a text in place from UTF-8 to the device code page, or back; a
// text that cannot be converted is left as it was.
void LumConvertFromUtf8(NuvCharVector* v);
void LumConvertToUtf8(NuvCharVector* v);

class NuvLUMRecipient {
 public:
  NuvLUMRecipient();
  ~NuvLUMRecipient();
  NuvLUMRecipient(const NuvLUMRecipient&) = delete;
  NuvLUMRecipient& operator=(const NuvLUMRecipient&) = delete;

  // Each copied with its NUL; false at a null argument or an allocation
  // failure (the fields before it stay set).
  bool Set(const char* displayName, const char* addressType, const char* emailAddress);
  // The display name as UTF-8, the two others in the device code page.
  bool SetW(const WCHAR* displayName, const WCHAR* addressType, const WCHAR* emailAddress);
  bool IsEqual(const NuvLUMRecipient& other) const;

  int Serialize(NuvStream& stream, int version) const;
  int Deserialize(NuvStream& stream, int version);
  static int32_t MinWireBytes(int version) { return 3 * NuvCharVector::MinWireBytes(version); }

  NuvCharVector displayName;
  NuvCharVector addressType;
  NuvCharVector emailAddress;
};

class NuvLUMAttachment {
 public:
  NuvLUMAttachment();
  ~NuvLUMAttachment();
  NuvLUMAttachment(const NuvLUMAttachment&) = delete;
  NuvLUMAttachment& operator=(const NuvLUMAttachment&) = delete;

  // Name up to the first '.', the extension from that '.' on; then Set.
  bool SetFromFileName(uint32_t size, const WCHAR* fileName, const void* data);
  // Name and extension as UTF-8 (a null extension leaves it empty); size
  // bytes of data copied.
  bool Set(uint32_t size, const WCHAR* name, int nameLength, const WCHAR* extension, int extensionLength,
           const void* data);
  // Name, extension and data equal; the size field is not compared.
  bool IsEqual(const NuvLUMAttachment& other) const;

  int Serialize(NuvStream& stream, int version) const;
  int Deserialize(NuvStream& stream, int version);
  // Size word, name, extension and the data's size word.
  static int32_t MinWireBytes(int version) { return 8 + 2 * NuvCharVector::MinWireBytes(version); }

  NuvCharVector name;
  NuvCharVector extension;
  NuvCharVector data;
  uint32_t size = 0;  // byte count of the attachment
};

class NuvLUMProperty {
 public:
  NuvLUMProperty() = default;
  ~NuvLUMProperty();
  NuvLUMProperty(const NuvLUMProperty&) = delete;
  NuvLUMProperty& operator=(const NuvLUMProperty&) = delete;

  // Each with its NUL; a null argument gives false.
  bool Set(const char* name, const char* value);

  int Serialize(NuvStream& stream, int version) const;
  int Deserialize(NuvStream& stream, int version);
  static int32_t MinWireBytes(int version) { return 2 * NuvCharVector::MinWireBytes(version); }

  NuvCharVector name;
  NuvCharVector value;
};

typedef NuvVector<NuvLUMRecipient> NuvLUMRecipientVector;
typedef NuvVector<NuvLUMAttachment> NuvLUMAttachmentVector;
typedef NuvVector<NuvLUMProperty> NuvLUMPropertyVector;

class NuvLUMEmail {
 public:
  NuvLUMEmail();
  ~NuvLUMEmail();
  NuvLUMEmail(const NuvLUMEmail&) = delete;
  NuvLUMEmail& operator=(const NuvLUMEmail&) = delete;

  // Body, subject, dateTime, the four recipient lists and the attachments
  // element by element, and the class; bodySize is not compared.
  bool IsEqual(const NuvLUMEmail& other) const;
  // Equal subject and class and, unless commonOnly, the other's recipients
  // all found here, where it may carry one more: the device user, whose
  // display name is ownName (any letter case).
  bool IsEqualExceptRecipients(const NuvLUMEmail& other, const char* ownName, bool commonOnly) const;

  void FromUTF8();
  void ToUTF8();
  void Log(int level) const;

  int Serialize(NuvStream& stream, int version) const;
  int Deserialize(NuvStream& stream, int version);

  NuvLUMRecipientVector to;
  NuvLUMRecipientVector cc;
  NuvLUMRecipientVector bcc;
  NuvLUMRecipientVector from;  // the sender
  NuvCharVector subject;
  NuvCharVector dateTime;  // date text of the mail
  NuvCharVector body;      // possibly cut short
  uint32_t bodySize = 0;   // size of the whole body on the server
  NuvLUMAttachmentVector attachments;
  uint32_t mailClass = 0;  // TovMailClass
};

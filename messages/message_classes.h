// The message classes and their bodies (the appointment and meeting messages
// are in messages/appointment_message.h). Serialize(stream, v) writes the
// header and then the body; Deserialize(stream) reads the body of a message
// whose header the factory has read, with the message's own version as v.
//
// Body layouts. str(v): byte string in its version-v form; str6: always the
// version-6 form; ivec(v): a vector of i32 in its version-v form; u32: a
// 32-bit integer in the stream's byte order; z: a zero byte.
//
//   EmailMessage (1, 3, 10, 11)   mailId u32 | flags u32 | e-mail record (v)
//                                 | v1: z z z z (read back too)
//   ModifyMessage (2, 4, 6, 12, 28, 35, 38, 46)
//                                 id u32 | v1: u32 0 and five z (not read)
//   SyncMessage (9; 39 below v5)  v1: u32 0, u32 0, z, z | first ivec(v) |
//                                 second ivec(v) | v >= 2: third ivec(v) |
//                                 v 2..4: empty fourth vector u32 0 (read
//                                 and dropped) | v1: z (not read)
//   FolderMessage (24, 25)        header always 6 | name str6 | folderId u32
//                                 | parentId u32
//   MoveMessage (26)              header always 6 | mailId | folderId | third
//   PropertiesMessage (7, 44, 45, 49)
//                                 v1: u32 0, u32 0, z z z z | properties (v)
//   ArrayMessage (20)             v1: u32 0, u32 0, z | data str(v) | v1: z z z
//                                 (not read)
//   EncryptionMessage (15)        v1: u32 0, u32 0, z | key str(v) | v1: z z z
//                                 (not read) | v >= 2: sequence u32
//   MultiArrayMessage (22, 30-34) items: v1 presence byte, u32 count, each
//                                 str(v)
//   CalendarSyncMessage (47)      four ivec(v) | str6
//   CalendarUpdateMessage (48)    two ivec(v)
#pragma once

#include <cstdint>

#include "foundation/char_vector.h"
#include "foundation/vector.h"
#include "messages/message.h"
#include "messages/records.h"

typedef NuvVector<NuvCharVector> NuvLUMItemVector;

class NuvLUMEmailMessage : public NuvLUMMessage {
 public:
  static constexpr uint32_t kFlagRead = 1;

  NuvLUMEmailMessage(int type, int version);
  ~NuvLUMEmailMessage() override;
  int Serialize(NuvStream& stream, int version) override;
  int Deserialize(NuvStream& stream) override;
  void FromUTF8() override;
  void ToUTF8() override;

  NuvLUMEmail email;
  int32_t mailId = -1;  // the server's id of the mail
  uint32_t flags = 0;   // bit 0: read
};

class NuvLUMModifyMessage : public NuvLUMMessage {
 public:
  NuvLUMModifyMessage(int type, int version);
  ~NuvLUMModifyMessage() override;
  int Serialize(NuvStream& stream, int version) override;
  int Deserialize(NuvStream& stream) override;

  // Mail id, appointment id, or for 38 the changed calendar record's id.
  int32_t id = -1;
};

class NuvLUMSyncMessage : public NuvLUMMessage {
 public:
  NuvLUMSyncMessage(int type, int version);
  ~NuvLUMSyncMessage() override;
  int Serialize(NuvStream& stream, int version) override;
  int Deserialize(NuvStream& stream) override;

  NuvIntVector first;
  NuvIntVector second;
  NuvIntVector third;
};

class NuvLUMFolderMessage : public NuvLUMMessage {
 public:
  NuvLUMFolderMessage(int type, int version);
  ~NuvLUMFolderMessage() override;
  int Serialize(NuvStream& stream, int version) override;
  int Deserialize(NuvStream& stream) override;

  NuvCharVector name;
  int32_t folderId = -1;
  int32_t parentId = -1;
};

class NuvLUMMoveMessage : public NuvLUMMessage {
 public:
  NuvLUMMoveMessage(int type, int version);
  ~NuvLUMMoveMessage() override;
  int Serialize(NuvStream& stream, int version) override;
  int Deserialize(NuvStream& stream) override;

  int32_t mailId = -1;
  int32_t folderId = -1;
  int32_t third = -1;  // always sent as -1
};

class NuvLUMPropertiesMessage : public NuvLUMMessage {
 public:
  NuvLUMPropertiesMessage(int type, int version);
  ~NuvLUMPropertiesMessage() override;
  int Serialize(NuvStream& stream, int version) override;
  int Deserialize(NuvStream& stream) override;

  NuvLUMPropertyVector properties;
};

class NuvLUMArrayMessage : public NuvLUMMessage {
 public:
  NuvLUMArrayMessage(int type, int version);
  ~NuvLUMArrayMessage() override;
  int Serialize(NuvStream& stream, int version) override;
  int Deserialize(NuvStream& stream) override;

  NuvCharVector data;  // for 20: the text to show
};

// Carries the transport's key: never logged and never dumped in the clear.
class NuvLUMEncryptionMessage : public NuvLUMMessage {
 public:
  NuvLUMEncryptionMessage(int type, int version);
  ~NuvLUMEncryptionMessage() override;
  int Serialize(NuvStream& stream, int version) override;
  int Deserialize(NuvStream& stream) override;

  NuvCharVector key;
  int32_t sequence = 0;

 protected:
  // The key's bytes are written as zeros (its size stays).
  int SerializeForDump(NuvStream& stream, int version) override;

 private:
  int Write(NuvStream& stream, int version, bool redacted);
};

class NuvLUMMultiArrayMessage : public NuvLUMMessage {
 public:
  NuvLUMMultiArrayMessage(int type, int version);
  ~NuvLUMMultiArrayMessage() override;
  int Serialize(NuvStream& stream, int version) override;
  int Deserialize(NuvStream& stream) override;

  NuvLUMItemVector items;  // for 30-34: the ids the Inbox transport found
};

class NuvLUMCalendarSyncMessage : public NuvLUMMessage {
 public:
  NuvLUMCalendarSyncMessage(int type, int version);
  ~NuvLUMCalendarSyncMessage() override;
  int Serialize(NuvStream& stream, int version) override;
  int Deserialize(NuvStream& stream) override;

  NuvIntVector first;
  NuvIntVector second;
  NuvIntVector third;
  NuvIntVector fourth;
  NuvCharVector data;
};

class NuvLUMCalendarUpdateMessage : public NuvLUMMessage {
 public:
  NuvLUMCalendarUpdateMessage(int type, int version);
  ~NuvLUMCalendarUpdateMessage() override;
  int Serialize(NuvStream& stream, int version) override;
  int Deserialize(NuvStream& stream) override;

  NuvIntVector first;
  NuvIntVector second;
};

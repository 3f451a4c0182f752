/*
 * Turns each kind of message body into bytes and back. A Serialize call writes the header, then
 * runs a chain of steps in which the first nonzero error stops the later ones and is returned. The
 * matching Deserialize starts after the header, which the factory has already consumed, and must
 * take the fields in the order they were written. Writing follows the version passed in, while
 * reading follows the version stored in the object, so a message can be written in another version
 * than the one it was read in.
 */
#include "messages/message_classes.h"

#include "foundation/hub.h"
#include "foundation/status.h"
#include "foundation/trace.h"
#include "messages/message_io.h"

// ---- NuvLUMEmailMessage -----------------------------------------------------

NuvLUMEmailMessage::NuvLUMEmailMessage(int t, int v) : NuvLUMMessage(t, v) {}
NuvLUMEmailMessage::~NuvLUMEmailMessage() = default;

// The layout follows v, not the object's own version. After a failed step the stream may hold part
// of a message, so the caller has to discard the output.
int NuvLUMEmailMessage::Serialize(NuvStream& s, int v) {
  LumTrace("NuvLUMEmailMessage: Serialize - Enter");
  int err = NuvLUMMessage::Serialize(s, v);
  if (err == 0) err = LumWriteI32(s, mailId);
  if (err == 0) err = LumWriteU32(s, flags);
  if (err == 0) err = email.Serialize(s, v);
  // Four bytes of version 1 padding close the body. Deserialize skips the same four, so the two
  // counts must change together.
  if (err == 0 && v == 1) err = LumWriteZeros(s, 4);
  LumTrace("NuvLUMEmailMessage: Serialize - Exit");
  return err;
}

// Fills the fields in place, so an error can leave some new and some old. The factory deletes the
// object in that case.
int NuvLUMEmailMessage::Deserialize(NuvStream& s) {
  LumTrace("NuvLUMEmailMessage::Deserialize - Enter");
  int err = LumReadI32(s, &mailId);
  if (err == 0) err = LumReadU32(s, &flags);
  if (err == 0) err = email.Deserialize(s, version);
  // Consuming the padding leaves the stream exactly at the end of a version 1 message.
  if (err == 0 && version == 1) err = LumSkip(s, 4);
  return err;
}

// Only the e-mail record is converted; mailId and flags are plain integers. The body code does not
// convert text itself, so the caller chooses when to do it.
void NuvLUMEmailMessage::FromUTF8() { email.FromUTF8(); }
void NuvLUMEmailMessage::ToUTF8() { email.ToUTF8(); }

// ---- NuvLUMModifyMessage ----------------------------------------------------

NuvLUMModifyMessage::NuvLUMModifyMessage(int t, int v) : NuvLUMMessage(t, v) {}
NuvLUMModifyMessage::~NuvLUMModifyMessage() = default;

// The id has the same place in each version; version 1 only adds bytes behind it.
int NuvLUMModifyMessage::Serialize(NuvStream& s, int v) {
  LumTrace("NuvLUMModifyMessage: Serialize - Enter");
  int err = NuvLUMMessage::Serialize(s, v);
  if (err == 0) err = LumWriteI32(s, id);
  // Nine bytes are one u32 and five single bytes: 4 + 5.
  if (err == 0 && v == 1) err = LumWriteZeros(s, 9);
  LumTrace("NuvLUMModifyMessage: Serialize - Exit");
  return err;
}

// Reads the id alone. For version 1 the nine bytes behind it stay in the stream, so the position
// afterwards is not the end of the message.
int NuvLUMModifyMessage::Deserialize(NuvStream& s) {
  LumTrace("NuvLUMModifyMessage::Deserialize");
  return LumReadI32(s, &id);
}

// ---- NuvLUMSyncMessage ------------------------------------------------------

NuvLUMSyncMessage::NuvLUMSyncMessage(int t, int v) : NuvLUMMessage(t, v) {}
NuvLUMSyncMessage::~NuvLUMSyncMessage() = default;

namespace {
// Versions 2 to 4 carry an empty fourth vector after the third.
bool HasFourthSyncVector(int v) { return v >= 2 && v <= 4; }
}  // namespace

// Which vectors reach the stream depends on v: version 1 has two, versions 2 to 4 have three and
// an empty one, and from version 5 on there are three.
int NuvLUMSyncMessage::Serialize(NuvStream& s, int v) {
  LumTrace("NuvLUMSyncMessage: Serialize - Enter");
  int err = NuvLUMMessage::Serialize(s, v);
  // Ten bytes stand before the vectors: two u32 and two single bytes, 4 + 4 + 1 + 1. Deserialize
  // must skip the same ten or it would take padding for the first vector.
  if (err == 0 && v == 1) err = LumWriteZeros(s, 10);
  if (err == 0) err = first.Serialize(s, v);
  if (err == 0) err = second.Serialize(s, v);
  // Version 1 has no place for the third vector, so its contents are left out without an error.
  if (err == 0 && v >= 2) err = third.Serialize(s, v);
  // A count of zero is the whole of an empty vector here. At v = 3 these four bytes end the body.
  if (err == 0 && HasFourthSyncVector(v)) err = LumWriteU32(s, 0);
  if (err == 0 && v == 1) err = LumWriteZeros(s, 1);
  // The length adds up elements, not bytes, and includes the third vector even when version 1 did
  // not write it.
  LumTrace("NuvLUMSyncMessage: Serialize - Exit, length %d", first.Count() + second.Count() + third.Count());
  return err;
}

// Mirrors the write order using the stored version. On a version 1 message the third vector is not
// touched and stays empty in a newly built object.
int NuvLUMSyncMessage::Deserialize(NuvStream& s) {
  LumTrace("NuvLUMSyncMessage::Deserialize - Enter");
  int err = 0;
  if (version == 1) err = LumSkip(s, 10);
  if (err == 0) err = first.Deserialize(s, version);
  if (err == 0) err = second.Deserialize(s, version);
  if (err == 0 && version >= 2) err = third.Deserialize(s, version);
  if (err == 0 && HasFourthSyncVector(version)) {
    // Read as a full vector rather than skipped as four bytes, so a sender that did put elements
    // here still leaves the stream at the right place. The contents go away with the local object.
    NuvIntVector dropped;
    err = dropped.Deserialize(s, version);
  }
  return err;
}

// ---- NuvLUMFolderMessage ----------------------------------------------------

NuvLUMFolderMessage::NuvLUMFolderMessage(int t, int v) : NuvLUMMessage(t, v) {}
NuvLUMFolderMessage::~NuvLUMFolderMessage() = default;

// The version argument is ignored: header and name both use the current version. Asking for
// version 1 therefore still gives a current-version message.
int NuvLUMFolderMessage::Serialize(NuvStream& s, int) {
  LumTrace("NuvLUMFolderMessage: Serialize - Enter");
  // The header has to state the version the body is really written in, so the base Serialize with
  // the caller's version is not used.
  int err = SerializeHeader(s, kNuvLUMCurrentVersion);
  if (err == 0) err = name.Serialize(s, kNuvLUMCurrentVersion);
  if (err == 0) err = LumWriteI32(s, folderId);
  if (err == 0) err = LumWriteI32(s, parentId);
  LumTrace("NuvLUMFolderMessage: Serialize - Exit");
  return err;
}

// The name is read in the current form whatever version the header gave, matching the fixed form
// used for writing.
int NuvLUMFolderMessage::Deserialize(NuvStream& s) {
  LumTrace("NuvLUMFolderMessage::Deserialize - Enter");
  int err = name.Deserialize(s, kNuvLUMCurrentVersion);
  if (err == 0) err = LumReadI32(s, &folderId);
  if (err == 0) err = LumReadI32(s, &parentId);
  return err;
}

// ---- NuvLUMMoveMessage ------------------------------------------------------

NuvLUMMoveMessage::NuvLUMMoveMessage(int t, int v) : NuvLUMMessage(t, v) {}
NuvLUMMoveMessage::~NuvLUMMoveMessage() = default;

// Like the folder message, this ignores the requested version and labels the header with the
// current one. The body is three 32-bit integers, 12 bytes in total.
int NuvLUMMoveMessage::Serialize(NuvStream& s, int) {
  LumTrace("NuvLUMMoveMessage: Serialize - Enter");
  int err = SerializeHeader(s, kNuvLUMCurrentVersion);
  if (err == 0) err = LumWriteI32(s, mailId);
  if (err == 0) err = LumWriteI32(s, folderId);
  // The field is sent as it stands: -1 from its initialiser unless it was set or read from a
  // stream.
  if (err == 0) err = LumWriteI32(s, third);
  LumTrace("NuvLUMMoveMessage: Serialize - Exit");
  return err;
}

// No step depends on the version, because the body is the same three integers in each.
int NuvLUMMoveMessage::Deserialize(NuvStream& s) {
  LumTrace("NuvLUMMoveMessage::Deserialize - Enter");
  int err = LumReadI32(s, &mailId);
  if (err == 0) err = LumReadI32(s, &folderId);
  if (err == 0) err = LumReadI32(s, &third);
  return err;
}

// ---- NuvLUMPropertiesMessage ------------------------------------------------

NuvLUMPropertiesMessage::NuvLUMPropertiesMessage(int t, int v) : NuvLUMMessage(t, v) {}
NuvLUMPropertiesMessage::~NuvLUMPropertiesMessage() = default;

// Version 1 places 12 bytes before the properties: two u32 and four single bytes, 4 + 4 + 4.
int NuvLUMPropertiesMessage::Serialize(NuvStream& s, int v) {
  LumTrace("NuvLUMPropertiesMessage: Serialize - Enter");
  int err = NuvLUMMessage::Serialize(s, v);
  if (err == 0 && v == 1) err = LumWriteZeros(s, 12);
  if (err == 0) err = properties.Serialize(s, v);
  LumTrace("NuvLUMPropertiesMessage: Serialize - Exit");
  return err;
}

// The padding must be skipped before the properties, since they would otherwise be parsed starting
// from the zeros. Its contents are not checked.
int NuvLUMPropertiesMessage::Deserialize(NuvStream& s) {
  LumTrace("NuvLUMPropertiesMessage::Deserialize");
  int err = 0;
  if (version == 1) err = LumSkip(s, 12);
  if (err == 0) err = properties.Deserialize(s, version);
  return err;
}

// ---- NuvLUMArrayMessage -----------------------------------------------------

NuvLUMArrayMessage::NuvLUMArrayMessage(int t, int v) : NuvLUMMessage(t, v) {}
NuvLUMArrayMessage::~NuvLUMArrayMessage() = default;

// In version 1 the string sits between 9 leading bytes (4 + 4 + 1) and 3 trailing ones; later
// versions hold the string alone.
int NuvLUMArrayMessage::Serialize(NuvStream& s, int v) {
  LumTrace("NuvLUMArrayMessage: Serialize - Enter");
  int err = NuvLUMMessage::Serialize(s, v);
  if (err == 0 && v == 1) err = LumWriteZeros(s, 9);
  if (err == 0) err = data.Serialize(s, v);
  if (err == 0 && v == 1) err = LumWriteZeros(s, 3);
  LumTrace("NuvLUMArrayMessage: Serialize - Exit");
  return err;
}

// Skips the leading version 1 bytes but stops after the string, which leaves the three trailing
// ones unread.
int NuvLUMArrayMessage::Deserialize(NuvStream& s) {
  LumTrace("NuvLUMArrayMessage::Deserialize");
  int err = 0;
  if (version == 1) err = LumSkip(s, 9);
  if (err == 0) err = data.Deserialize(s, version);
  return err;
}

// ---- NuvLUMEncryptionMessage ------------------------------------------------

NuvLUMEncryptionMessage::NuvLUMEncryptionMessage(int t, int v) : NuvLUMMessage(t, v) {}
NuvLUMEncryptionMessage::~NuvLUMEncryptionMessage() = default;

// Shared by the real write and the dump, so both produce the same layout and only the key's bytes
// differ. With a 16-byte key, a redacted version 1 body has 9 + 1 + 4 + 16 + 3 = 33 bytes, and a
// version 6 body has 4 + 16 + 4 = 24.
int NuvLUMEncryptionMessage::Write(NuvStream& s, int v, bool redacted) {
  LumTrace("NuvLUMEncryptionMessage: Serialize - Enter");
  int err = NuvLUMMessage::Serialize(s, v);
  if (err == 0 && v == 1) err = LumWriteZeros(s, 9);
  // This is the one place that decides whether key bytes reach the stream. The trace lines here
  // print neither the key nor its length.
  if (err == 0) err = redacted ? LumWriteRedacted(s, key, v) : key.Serialize(s, v);
  if (err == 0 && v == 1) err = LumWriteZeros(s, 3);
  // Version 1 cannot carry the sequence number, so it is lost when writing that version.
  if (err == 0 && v >= 2) err = LumWriteI32(s, sequence);
  LumTrace("NuvLUMEncryptionMessage: Serialize - Exit");
  return err;
}

int NuvLUMEncryptionMessage::Serialize(NuvStream& s, int v) { return Write(s, v, false); }

// Ends in the same code as Serialize, so a layout change made in Write reaches the dump too.
int NuvLUMEncryptionMessage::SerializeForDump(NuvStream& s, int v) { return Write(s, v, true); }

// For version 1 the sequence keeps its earlier value, 0 in a newly built object, and the three
// trailing bytes are not consumed.
int NuvLUMEncryptionMessage::Deserialize(NuvStream& s) {
  LumTrace("NuvLUMEncryptionMessage::Deserialize");
  int err = 0;
  if (version == 1) err = LumSkip(s, 9);
  if (err == 0) err = key.Deserialize(s, version);
  if (err == 0 && version >= 2) err = LumReadI32(s, &sequence);
  return err;
}

// ---- NuvLUMMultiArrayMessage ------------------------------------------------

NuvLUMMultiArrayMessage::NuvLUMMultiArrayMessage(int t, int v) : NuvLUMMessage(t, v) {}
NuvLUMMultiArrayMessage::~NuvLUMMultiArrayMessage() = default;

// The version differences lie within the vector's own form, so no padding is added here.
int NuvLUMMultiArrayMessage::Serialize(NuvStream& s, int v) {
  LumTrace("NuvLUMMultiArrayMessage: Serialize - Enter");
  int err = NuvLUMMessage::Serialize(s, v);
  if (err == 0) err = items.Serialize(s, v);
  LumTrace("NuvLUMMultiArrayMessage: Serialize - Exit");
  return err;
}

int NuvLUMMultiArrayMessage::Deserialize(NuvStream& s) {
  LumTrace("NuvLUMMultiArrayMessage::Deserialize - Enter");
  return items.Deserialize(s, version);
}

// ---- NuvLUMCalendarSyncMessage ----------------------------------------------

NuvLUMCalendarSyncMessage::NuvLUMCalendarSyncMessage(int t, int v) : NuvLUMMessage(t, v) {}
NuvLUMCalendarSyncMessage::~NuvLUMCalendarSyncMessage() = default;

// Two version rules meet in one body: the four vectors follow v, but the string after them uses
// the current form.
int NuvLUMCalendarSyncMessage::Serialize(NuvStream& s, int v) {
  LumTrace("NuvLUMCalendarSyncMessage: Serialize - Enter");
  int err = NuvLUMMessage::Serialize(s, v);
  if (err == 0) err = first.Serialize(s, v);
  if (err == 0) err = second.Serialize(s, v);
  if (err == 0) err = third.Serialize(s, v);
  if (err == 0) err = fourth.Serialize(s, v);
  // Must stay in step with the read side, which also names the current version here. Passing v in
  // just one of them would break version 1, whose strings have an extra presence byte.
  if (err == 0) err = data.Serialize(s, kNuvLUMCurrentVersion);
  // Counts the elements of the four vectors; the string's size is not included.
  LumTrace("NuvLUMCalendarSyncMessage: Serialize - Exit, length %d",
           first.Count() + second.Count() + third.Count() + fourth.Count());
  return err;
}

// The vectors carry no tags, so only their position tells them apart. Swapping two reads would mix
// up their contents without raising an error.
int NuvLUMCalendarSyncMessage::Deserialize(NuvStream& s) {
  LumTrace("NuvLUMCalendarSyncMessage::Deserialize - Enter");
  int err = first.Deserialize(s, version);
  if (err == 0) err = second.Deserialize(s, version);
  if (err == 0) err = third.Deserialize(s, version);
  if (err == 0) err = fourth.Deserialize(s, version);
  if (err == 0) err = data.Deserialize(s, kNuvLUMCurrentVersion);
  return err;
}

// ---- NuvLUMCalendarUpdateMessage --------------------------------------------

NuvLUMCalendarUpdateMessage::NuvLUMCalendarUpdateMessage(int t, int v) : NuvLUMMessage(t, v) {}
NuvLUMCalendarUpdateMessage::~NuvLUMCalendarUpdateMessage() = default;

// Both vectors are written in each version, even when empty, because the reader expects two.
int NuvLUMCalendarUpdateMessage::Serialize(NuvStream& s, int v) {
  LumTrace("NuvLUMCalendarUpdateMessage: Serialize - Enter");
  int err = NuvLUMMessage::Serialize(s, v);
  if (err == 0) err = first.Serialize(s, v);
  if (err == 0) err = second.Serialize(s, v);
  LumTrace("NuvLUMCalendarUpdateMessage: Serialize - Exit, length %d", first.Count() + second.Count());
  return err;
}

int NuvLUMCalendarUpdateMessage::Deserialize(NuvStream& s) {
  LumTrace("NuvLUMCalendarUpdateMessage::Deserialize - Enter");
  int err = first.Deserialize(s, version);
  if (err == 0) err = second.Deserialize(s, version);
  return err;
}

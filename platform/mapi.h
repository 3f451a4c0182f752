// The device's message store: sessions, stores, folders, messages,
// recipients, attachments, tables, streams and advise sinks, kept in
// device.db and shared by every process of the device. Only the subset the
// system calls is here.
//
// Ownership: every object comes with one reference; the caller releases it.
// Memory handed out (property values, row sets, entry ids, tag arrays) comes
// from the allocator of platform/mapi_alloc.h; the caller frees it with
// MAPIFreeBuffer (row sets with FreeProws).
//
// Writes go through at once: every mutating call (SetProps, CreateMessage,
// CreateAttach, ModifyRecipients, a stream's Write) is one device.db write
// transaction, including the notification rows it causes, and is visible to
// other processes when the call returns. There is no SaveChanges or Commit.
//
// Threads: objects may be used from any thread, one call at a time per
// object. Advise sinks are called on this process's notifier thread (or, in
// manual dispatch mode, by PlatformMapiDispatchPending on the caller's
// thread), never while a transaction is open.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/mapi_alloc.h"
#include "platform/types.h"

// ---- Codes ----------------------------------------------------------------
// X(name, value): every result the store returns or the system tests.
#define MAPI_CODE_TABLE(X)                        \
  X(S_OK, 0x00000000)                             \
  X(MAPI_W_ERRORS_RETURNED, 0x00040380)           \
  X(MAPI_W_PARTIAL_COMPLETION, 0x00040680)        \
  X(E_FAIL, 0x80004005)                           \
  X(E_NOTIMPL, 0x80004001)                        \
  X(E_NOINTERFACE, 0x80004002)                    \
  X(E_OUTOFMEMORY, 0x8007000E)                    \
  X(E_INVALIDARG, 0x80070057)                     \
  X(MAPI_E_NO_SUPPORT, 0x80040102)                \
  X(MAPI_E_INVALID_ENTRYID, 0x80040107)           \
  X(MAPI_E_OBJECT_DELETED, 0x8004010A)            \
  X(MAPI_E_NOT_FOUND, 0x8004010F)                 \
  X(MAPI_E_NO_ACCESS, 0x80070005)                 \
  X(MAPI_E_NOT_INITIALIZED, 0x80040605)           \
  X(MAPI_E_COLLISION, 0x80040604)                 \
  X(MAPI_E_INVALID_BOOKMARK, 0x80040405)          \
  X(MAPI_E_BAD_VALUE, 0x80040301)                 \
  X(MAPI_E_DISK_ERROR, 0x80040116)

#define MAPI_W_ERRORS_RETURNED ((HRESULT)0x00040380L)
#define MAPI_W_PARTIAL_COMPLETION ((HRESULT)0x00040680L)
#define E_NOINTERFACE ((HRESULT)0x80004002L)
#define MAPI_E_NO_SUPPORT ((HRESULT)0x80040102L)
#define MAPI_E_INVALID_ENTRYID ((HRESULT)0x80040107L)
#define MAPI_E_OBJECT_DELETED ((HRESULT)0x8004010AL)
#define MAPI_E_NOT_FOUND ((HRESULT)0x8004010FL)
#define MAPI_E_NO_ACCESS ((HRESULT)0x80070005L)
#define MAPI_E_NOT_INITIALIZED ((HRESULT)0x80040605L)
#define MAPI_E_COLLISION ((HRESULT)0x80040604L)
#define MAPI_E_INVALID_BOOKMARK ((HRESULT)0x80040405L)
#define MAPI_E_BAD_VALUE ((HRESULT)0x80040301L)
#define MAPI_E_DISK_ERROR ((HRESULT)0x80040116L)

// The name of a code ("MAPI_E_NOT_FOUND"), or null for one not in the table.
const char* MapiCodeName(HRESULT code);

// ---- Flags, object types, events -------------------------------------------
#define MAPI_MODIFY 0x00000001u
#define MAPI_CREATE 0x00000002u
#define MAPI_DEFERRED_ERRORS 0x00000008u
#define MAPI_BEST_ACCESS 0x00000010u
#define MAPI_UNICODE 0x80000000u
#define OPEN_IF_EXISTS 0x00000001u
#define MESSAGE_MOVE 0x00000001u
#define MODRECIP_ADD 0x00000002u
#define STATFLAG_NONAME 1u
#define BOOKMARK_BEGINNING 0u
#define CLEAR_READ_FLAG 0x00000004u
#define MNID_STRING 1u
#define ATTACH_BY_VALUE 1u

#define MAPI_STORE 1u
#define MAPI_FOLDER 3u
#define MAPI_MESSAGE 5u
#define MAPI_MAILUSER 6u
#define MAPI_ATTACH 7u

#define fnevObjectCreated 0x00000004u
#define fnevObjectDeleted 0x00000008u
#define fnevObjectModified 0x00000010u
#define fnevObjectMoved 0x00000020u

#define MSGFLAG_READ 0x00000001u
#define MSGFLAG_UNMODIFIED 0x00000002u
#define MSGFLAG_SUBMIT 0x00000004u
#define MSGFLAG_HASATTACH 0x00000010u

// ---- Property tags -----------------------------------------------------------
#define PT_UNSPECIFIED 0x0000u
#define PT_LONG 0x0003u
#define PT_ERROR 0x000Au
#define PT_BOOLEAN 0x000Bu
#define PT_UNICODE 0x001Fu
#define PT_SYSTIME 0x0040u
#define PT_BINARY 0x0102u

#define PROP_TYPE(tag) ((ULONG)(tag)&0xFFFFu)
#define PROP_ID(tag) (((ULONG)(tag)) >> 16)
#define PROP_TAG(type, id) ((((ULONG)(id)) << 16) | ((ULONG)(type)))
#define CHANGE_PROP_TYPE(tag, type) (((ULONG)(tag)&0xFFFF0000u) | (ULONG)(type))

// X(name, tag): the properties the store knows by name.
#define MAPI_PROP_TABLE(X)                        \
  X(PR_ENTRYID, 0x0FFF0102)                       \
  X(PR_PARENT_ENTRYID, 0x0E090102)                \
  X(PR_DISPLAY_NAME_W, 0x3001001F)                \
  X(PR_IPM_SUBTREE_ENTRYID, 0x35E00102)           \
  X(PR_IPM_OUTBOX_ENTRYID, 0x35E20102)            \
  X(PR_IPM_WASTEBASKET_ENTRYID, 0x35E30102)       \
  X(PR_IPM_SENTMAIL_ENTRYID, 0x35E40102)          \
  X(PR_DRAFTS_ENTRYID_FIXED, 0x81040102)          \
  X(PR_SERVER_FOLDER0_ENTRYID_FIXED, 0x81060102)  \
  X(PR_TRUNCATED_SIZE_FIXED, 0x81110003)          \
  X(PR_LAST_MODIFICATION_TIME, 0x30080040)        \
  X(PR_MESSAGE_SIZE, 0x0E080003)                  \
  X(PR_SUBJECT_W, 0x0037001F)                     \
  X(PR_MESSAGE_DELIVERY_TIME, 0x0E060040)         \
  X(PR_MESSAGE_CLASS_W, 0x001A001F)               \
  X(PR_MESSAGE_FLAGS, 0x0E070003)                 \
  X(PR_SENDER_NAME_W, 0x0C1A001F)                 \
  X(PR_SENDER_EMAIL_ADDRESS_W, 0x0C1F001F)        \
  X(PR_SENDER_ADDRTYPE_W, 0x0C1E001F)             \
  X(PR_HASATTACH, 0x0E1B000B)                     \
  X(PR_MSG_STATUS, 0x0E170003)                    \
  X(PR_SERVICE_NAME_W, 0x3D09001F)                \
  X(PR_BODY_W, 0x1000001F)                        \
  X(PR_START_DATE, 0x00600040)                    \
  X(PR_END_DATE, 0x00610040)                      \
  X(PR_OWNER_APPT_ID, 0x00620003)                 \
  X(PR_RESPONSE_REQUESTED, 0x0063000B)            \
  X(PR_ADDRTYPE_W, 0x3002001F)                    \
  X(PR_EMAIL_ADDRESS_W, 0x3003001F)               \
  X(PR_RECIPIENT_TYPE, 0x0C150003)                \
  X(PR_ROWID, 0x30000003)                         \
  X(PR_ATTACH_NUM, 0x0E210003)                    \
  X(PR_ATTACH_FILENAME_W, 0x3704001F)             \
  X(PR_ATTACH_METHOD, 0x37050003)                 \
  X(PR_RENDERING_POSITION, 0x370B0003)            \
  X(PR_ATTACH_DATA_BIN, 0x37010102)

#define MAPI_PROP_CONSTANT(name, tag) constexpr ULONG name = tag##u;
MAPI_PROP_TABLE(MAPI_PROP_CONSTANT)
#undef MAPI_PROP_CONSTANT

// The name of a known tag ("PR_SUBJECT_W"), or null.
const char* MapiPropTagName(ULONG tag);

// First id the store gives a named property; the fixed tags in the named
// range (0x8104, 0x8106, 0x8111) stay below it.
#define MAPI_FIRST_NAMED_ID 0x8500u

// ---- Structures ----------------------------------------------------------------
typedef GUID IID;
typedef const IID* LPCIID;

extern const IID IID_IUnknown;
extern const IID IID_IStream;
extern const IID IID_IMAPIFolder;
extern const IID IID_IMessage;
extern const IID IID_IAttachment;
extern const IID IID_IMsgStore;
extern const IID IID_IMAPITable;
extern const IID IID_IMAPIAdviseSink;
extern const GUID PS_MAPI;

struct ENTRYID {
  BYTE abFlags[4];
  BYTE ab[1];
};

struct SBinary {
  ULONG cb;
  BYTE* lpb;
};

struct SBinaryArray {
  ULONG cValues;
  SBinary* lpbin;
};
typedef SBinaryArray ENTRYLIST;

union PV {
  LONG l;
  uint16_t b;
  FILETIME ft;
  WCHAR* lpszW;
  SBinary bin;
  SCODE err;
  int64_t li;  // keeps the union 8 bytes wide
};

struct SPropValue {
  ULONG ulPropTag;
  ULONG dwAlignPad;
  PV Value;
};

struct SPropTagArray {
  ULONG cValues;
  ULONG aulPropTag[1];
};
// Bytes of a tag array of n tags.
#define CbNewSPropTagArray(n) (offsetof(SPropTagArray, aulPropTag) + (n) * sizeof(ULONG))

struct SRow {
  ULONG ulAdrEntryPad;
  ULONG cValues;
  SPropValue* lpProps;
};

struct SRowSet {
  ULONG cRows;
  SRow aRow[1];
};
#define CbNewSRowSet(n) (offsetof(SRowSet, aRow) + (n) * sizeof(SRow))

struct ADRENTRY {
  ULONG ulReserved1;
  ULONG cValues;
  SPropValue* rgPropVals;
};

struct ADRLIST {
  ULONG cEntries;
  ADRENTRY aEntries[1];
};
#define CbNewADRLIST(n) (offsetof(ADRLIST, aEntries) + (n) * sizeof(ADRENTRY))

struct MAPINAMEID {
  GUID* lpguid;
  ULONG ulKind;
  union {
    LONG lID;
    WCHAR* lpwstrName;
  } Kind;
};

struct OBJECT_NOTIFICATION {
  ULONG cbEntryID;
  ENTRYID* lpEntryID;
  ULONG ulObjType;
  ULONG cbParentID;
  ENTRYID* lpParentID;
  ULONG cbOldID;
  ENTRYID* lpOldID;
  ULONG cbOldParentID;
  ENTRYID* lpOldParentID;
  SPropTagArray* lpPropTagArray;
};

struct NOTIFICATION {
  ULONG ulEventType;
  ULONG ulAlignPad;
  union {
    OBJECT_NOTIFICATION obj;
  } info;
};

struct ULARGE_INTEGER {
  uint64_t QuadPart;
};

struct STATSTG {
  WCHAR* pwcsName;
  DWORD type;
  ULARGE_INTEGER cbSize;
};

struct SPropProblemArray;

// ---- Interfaces ------------------------------------------------------------------
class IUnknown {
 public:
  virtual HRESULT QueryInterface(const IID& iid, void** out) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  virtual ~IUnknown() = default;
};

class IStream : public IUnknown {
 public:
  virtual HRESULT Read(void* data, ULONG cb, ULONG* read) = 0;
  virtual HRESULT Write(const void* data, ULONG cb, ULONG* written) = 0;
  virtual HRESULT Stat(STATSTG* stat, DWORD flags) = 0;
  virtual HRESULT SetSize(ULARGE_INTEGER size) = 0;
};

class IMAPIAdviseSink : public IUnknown {
 public:
  virtual ULONG OnNotify(ULONG count, NOTIFICATION* notifications) = 0;
};

class IMAPITable : public IUnknown {
 public:
  virtual HRESULT SetColumns(SPropTagArray* columns, ULONG flags) = 0;
  virtual HRESULT GetRowCount(ULONG flags, ULONG* count) = 0;
  virtual HRESULT QueryRows(LONG count, ULONG flags, SRowSet** rows) = 0;
  virtual HRESULT SeekRow(ULONG bookmark, LONG rows, LONG* sought) = 0;
};

class IMAPIProp : public IUnknown {
 public:
  // One value per tag, in order; a missing one is PT_ERROR / MAPI_E_NOT_FOUND
  // and the call then returns MAPI_W_ERRORS_RETURNED.
  virtual HRESULT GetProps(SPropTagArray* tags, ULONG flags, ULONG* count, SPropValue** values) = 0;
  virtual HRESULT SetProps(ULONG count, SPropValue* values, SPropProblemArray** problems) = 0;
  virtual HRESULT OpenProperty(ULONG tag, LPCIID iid, ULONG interface_options, ULONG flags, IUnknown** out) = 0;
};

class IAttach : public IMAPIProp {};

class IMessage : public IMAPIProp {
 public:
  virtual HRESULT GetRecipientTable(ULONG flags, IMAPITable** table) = 0;
  virtual HRESULT ModifyRecipients(ULONG flags, ADRLIST* list) = 0;
  virtual HRESULT GetAttachmentTable(ULONG flags, IMAPITable** table) = 0;
  virtual HRESULT CreateAttach(LPCIID iid, ULONG flags, ULONG* number, IAttach** attach) = 0;
  virtual HRESULT OpenAttach(ULONG number, LPCIID iid, ULONG flags, IAttach** attach) = 0;
};

class IMAPIContainer : public IMAPIProp {
 public:
  virtual HRESULT GetContentsTable(ULONG flags, IMAPITable** table) = 0;
};

class IMAPIFolder : public IMAPIContainer {
 public:
  virtual HRESULT CreateMessage(LPCIID iid, ULONG flags, IMessage** message) = 0;
  virtual HRESULT CopyMessages(ENTRYLIST* list, LPCIID iid, void* dest_folder, ULONG ui_param, void* progress,
                               ULONG flags) = 0;
  virtual HRESULT DeleteMessages(ENTRYLIST* list, ULONG ui_param, void* progress, ULONG flags) = 0;
  virtual HRESULT CreateFolder(ULONG folder_type, const WCHAR* name, const WCHAR* comment, LPCIID iid, ULONG flags,
                               IMAPIFolder** folder) = 0;
  virtual HRESULT DeleteFolder(ULONG cb, ENTRYID* id, ULONG ui_param, void* progress, ULONG flags) = 0;
};

class IMsgStore : public IMAPIProp {
 public:
  virtual HRESULT Advise(ULONG cb, ENTRYID* id, ULONG event_mask, IMAPIAdviseSink* sink, ULONG* connection) = 0;
  virtual HRESULT Unadvise(ULONG connection) = 0;
  virtual HRESULT OpenEntry(ULONG cb, ENTRYID* id, LPCIID iid, ULONG flags, ULONG* object_type, IUnknown** out) = 0;
  virtual HRESULT GetReceiveFolder(const WCHAR* message_class, ULONG flags, ULONG* cb, ENTRYID** id,
                                   WCHAR** explicit_class) = 0;
  virtual HRESULT GetIDsFromNames(ULONG count, MAPINAMEID** names, ULONG flags, SPropTagArray** tags) = 0;
  virtual HRESULT StoreLogoff(ULONG* flags) = 0;
};

class IMAPISession : public IUnknown {
 public:
  // Columns: PR_ENTRYID, PR_DISPLAY_NAME_W.
  virtual HRESULT GetMsgStoresTable(ULONG flags, IMAPITable** table) = 0;
  virtual HRESULT OpenMsgStore(ULONG ui_param, ULONG cb, ENTRYID* id, LPCIID iid, ULONG flags, IMsgStore** store) = 0;
  // *result is 1 when both ids name the same object, else 0.
  virtual HRESULT CompareEntryIDs(ULONG cb1, ENTRYID* id1, ULONG cb2, ENTRYID* id2, ULONG flags, ULONG* result) = 0;
  virtual HRESULT Logoff(ULONG ui_param, ULONG flags, ULONG reserved) = 0;
  // The installer's extension: a new store with its standard folders (its
  // entry id from MAPIAllocateBuffer), and removal of a store with all in it.
  virtual HRESULT CreateMsgStore(const WCHAR* display_name, ULONG flags, ULONG* cb, ENTRYID** id) = 0;
  virtual HRESULT DeleteMsgStore(ULONG cb, ENTRYID* id) = 0;
};

// ---- Global functions ----------------------------------------------------------
// A session on device.db: no profile, no password, and no store is made.
// MAPI_E_NOT_INITIALIZED unless MAPIInitialize was called (and not undone).
HRESULT MAPILogonEx(ULONG ui_param, const WCHAR* profile, const WCHAR* password, ULONG flags,
                    IMAPISession** session);
// Frees each row's value array, then the set itself (null is allowed).
void FreeProws(SRowSet* rows);

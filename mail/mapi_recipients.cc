/*
 * Builds and reads the recipients and attachments of MAPI messages, converting UTF-8 and code-page
 * text to MAPI strings and back. For sending, a recipient list is allocated, its entries are
 * filled one by one, and it is handed over to be added and freed. For reading, a table is opened,
 * counted and then fetched row by row; the table's own cursor is the state these calls share, so a
 * successful count rewinds it. An attachment can be stored first with a name and a nonzero status,
 * and get its bytes in a later call that clears the status.
 */
#include "mail/mapi_recipients.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "foundation/text_convert.h"
#include "mail/mapi_util.h"
#include "platform/wide_text.h"

namespace {

// QueryRows moves the cursor past the rows it returns, so a batch size limits the rows held at
// once, not the rows handled. With 23 rows, batches of 10 can come as 10, 10 and 3, and an empty
// set then ends the loop.
constexpr LONG kCountBatch = 10;
constexpr LONG kWalkBatch = 5;

// The column of that tag in a row, or null.
const SPropValue* FindColumn(const SRow& row, ULONG tag) {
  // The whole tag is compared, and a MAPI tag carries its type in the low 16 bits. A column
  // delivered as PT_ERROR therefore does not match, and callers can read the union member of the
  // type they asked for.
  for (ULONG i = 0; i < row.cValues; ++i)
    if (row.lpProps[i].ulPropTag == tag) return &row.lpProps[i];
  return nullptr;
}

// Index of a column in a row, or -1.
int ColumnIndex(const SRow& row, ULONG tag) {
  const SPropValue* v = FindColumn(row, tag);
  return v ? static_cast<int>(v - row.lpProps) : -1;
}

HRESULT SeekToStart(const void* ctx, IMAPITable* table) {
  LONG sought = 0;
  HRESULT hr = table->SeekRow(BOOKMARK_BEGINNING, 0, &sought);
  if (hr != S_OK) NuvMapiLog(ctx, 2, "Failed to seek to the beginning - error (%x)\n", hr);
  return hr;
}

// Opens the attachment's data stream for writing, writes size bytes and cuts
// the stream to them.
HRESULT WriteAttachmentData(const void* ctx, IAttach* attach, const uint8_t* data, ULONG size) {
  IUnknown* object = nullptr;
  // The stream is requested by its interface id, which is what makes the cast from IUnknown below
  // valid.
  HRESULT hr = attach->OpenProperty(PR_ATTACH_DATA_BIN, &IID_IStream, 0, MAPI_MODIFY, &object);
  if (hr != S_OK) {
    NuvMapiLog(ctx, 2, "Failed to open stream - error (%x)\n", hr);
    return hr;
  }
  IStream* stream = static_cast<IStream*>(object);
  NuvMapiLog(ctx, 5, "Writing %d bytes to attachment\n", static_cast<int>(size));
  ULONG written = 0;
  hr = stream->Write(data, size, &written);
  if (hr != S_OK) {
    NuvMapiLog(ctx, 2, "Failed to write attachment data - error (%x)\n", hr);
  } else {
    NuvMapiLog(ctx, 5, "Wrote %d bytes to attachment\n", static_cast<int>(written));
    // Cutting after the write removes the old tail of a longer stream: 100 bytes written over 250
    // leave 100.
    hr = stream->SetSize(ULARGE_INTEGER{size});
    if (hr != S_OK) NuvMapiLog(ctx, 2, "Failed to set stream size - error (%x)\n", hr);
  }
  stream->Release();
  return hr;
}

// UTF-8 of a 16-bit text (array new), or null.
char* Utf8Of(const WCHAR* text) { return text ? WideToUtf8Alloc(text, -1) : nullptr; }

bool HasAt(const char* s) { return s && strchr(s, '@') != nullptr; }
// An at sign with no '.' after the last one: a local name, not a mail domain.
bool AtWithoutDotAfter(const char* s) {
  const char* at = s ? strrchr(s, '@') : nullptr;
  return at && strchr(at, '.') == nullptr;
}

// The outputs of one recipient row, as UTF-8 while they are worked on.
struct RecipientTexts {
  // Both buffers come from array new and belong to this object, so code that replaces one must
  // delete the old one first. They start null so that the destructor can run after an early
  // failure.
  char* name = nullptr;
  char* address = nullptr;
  ~RecipientTexts() {
    delete[] name;
    delete[] address;
  }
};

// Splits an address text without a display name: "Name <a@b.c>" gives the
// name and the bare address; a text whose address part is a local name
// (no '.' after its at sign, no quote anywhere) stays whole.
bool SplitAddressText(const char* whole, RecipientTexts* out) {
  size_t n = strlen(whole) + 1;
  char* name = new (std::nothrow) char[n];
  char* address = new (std::nothrow) char[n];
  if (!name || !address) {
    delete[] name;
    delete[] address;
    return false;
  }
  SplitMailAddress(whole, name, address);
  // An address part "bob@host" passes this test, so the name is emptied and address becomes the
  // full input again. A quote in the input leads to the other branch.
  if (!strchr(whole, '"') && HasAt(address) && AtWithoutDotAfter(address)) {
    name[0] = 0;
    memcpy(address, whole, n);
  } else if (!name[0]) {
    memcpy(name, address, strlen(address) + 1);
  }
  // Ownership passes to out after the last step that can fail. Its pointers must be null on entry,
  // since they are overwritten without being freed.
  out->name = name;
  out->address = address;
  return true;
}

// A non-empty UTF-8 text as a MAPI string; null for an empty one.
HRESULT ToOutput(const char* text, WCHAR** out) {
  *out = nullptr;
  if (!text || !text[0]) return S_OK;
  return MapiStringFromUtf8(text, strlen(text), out);
}

// Frees the values NuvMapi_SetRecipient put into an entry: each string is a
// buffer of its own.
void FreeEntryValues(ADRENTRY* entry) {
  // Null marks an entry that was not filled, so a partly filled list can be freed as well.
  if (!entry->rgPropVals) return;
  // The strings must go before the array that holds their pointers. The tag test keeps the
  // recipient type, a number in the same union, from being freed as a pointer.
  for (ULONG i = 0; i < entry->cValues; ++i)
    if (PROP_TYPE(entry->rgPropVals[i].ulPropTag) == PT_UNICODE && entry->rgPropVals[i].Value.lpszW)
      MAPIFreeBuffer(entry->rgPropVals[i].Value.lpszW);
  MAPIFreeBuffer(entry->rgPropVals);
  entry->rgPropVals = nullptr;
  entry->cValues = 0;
}

}  // namespace

// ---- Recipients ----

HRESULT NuvMapi_AllocRecipientList(const void* ctx, ULONG n, ADRLIST** list) {
  *list = nullptr;
  // The cap of 1,048,576 entries keeps the byte count well inside the ULONG that the allocator
  // takes.
  if (n > 0x100000u) return E_INVALIDARG;
  void* p = nullptr;
  // A list of 0 entries still gets room for one, but cEntries stays 0, so NuvMapi_SetRecipient
  // accepts no index for it.
  size_t bytes = CbNewADRLIST(n ? n : 1);
  HRESULT hr = MAPIAllocateBuffer(static_cast<ULONG>(bytes), &p);
  if (hr != S_OK) {
    NuvMapiLog(ctx, 2, "Failed to allocate memory for the recipient address list - error (%d)", hr);
    return hr;
  }
  // Zeroing gives each entry the null rgPropVals that FreeEntryValues reads as nothing to free.
  memset(p, 0, bytes);
  *list = static_cast<ADRLIST*>(p);
  (*list)->cEntries = n;
  return S_OK;
}

HRESULT NuvMapi_SetRecipient(const void* ctx, ADRLIST* list, ULONG index, const char* display_name,
                             const char* address_type, const char* address, ULONG recipient_type) {
  if (!list || index >= list->cEntries) return E_INVALIDARG;
  SPropValue* v = nullptr;
  // The new values are complete before the entry is touched. A failed step skips those after it,
  // and strings not yet made stay null, so one cleanup serves every failure. A null text becomes
  // an empty string, not a null value.
  HRESULT hr = MapiAllocateValues(4, &v);
  WCHAR* texts[3] = {nullptr, nullptr, nullptr};
  if (hr == S_OK) hr = MapiStringFromUtf8(display_name, display_name ? strlen(display_name) : 0, &texts[0]);
  if (hr == S_OK) hr = MapiStringFromCodePage(address_type, address_type ? strlen(address_type) : 0, &texts[1]);
  if (hr == S_OK) hr = MapiStringFromCodePage(address, address ? strlen(address) : 0, &texts[2]);
  if (hr != S_OK) {
    NuvMapiLog(ctx, 2, "Failed to allocate the buffer\n");
    for (WCHAR*& t : texts) MapiFreeAndClear(&t);
    if (v) MAPIFreeBuffer(v);
    return hr;
  }
  v[0].ulPropTag = PR_DISPLAY_NAME_W, v[0].Value.lpszW = texts[0];
  v[1].ulPropTag = PR_ADDRTYPE_W, v[1].Value.lpszW = texts[1];
  v[2].ulPropTag = PR_EMAIL_ADDRESS_W, v[2].Value.lpszW = texts[2];
  v[3].ulPropTag = PR_RECIPIENT_TYPE, v[3].Value.l = static_cast<LONG>(recipient_type);
  ADRENTRY& entry = list->aEntries[index];
  // An entry set twice gives up its old values.
  FreeEntryValues(&entry);
  entry.ulReserved1 = 0;
  // The count must match the four values filled above, because FreeEntryValues walks the array by
  // it.
  entry.cValues = 4;
  entry.rgPropVals = v;
  return S_OK;
}

void NuvMapi_FreeRecipientList(ADRLIST* list) {
  if (!list) return;
  for (ULONG e = 0; e < list->cEntries; ++e) FreeEntryValues(&list->aEntries[e]);
  MAPIFreeBuffer(list);
}

HRESULT NuvMapi_AddRecipients(const void* ctx, IMessage* message, ADRLIST* list) {
  HRESULT hr = message->ModifyRecipients(MODRECIP_ADD, list);
  // Success codes other than S_OK get no log line here; the caller receives them unchanged.
  if (FAILED(hr)) NuvMapiLog(ctx, 2, "Failed to add recipients - error (%x)\n", hr);
  NuvMapi_FreeRecipientList(list);
  return hr;
}

HRESULT NuvMapi_OpenRecipientTable(const void* ctx, IMessage* message, IMAPITable** table) {
  *table = nullptr;
  HRESULT hr = message->GetRecipientTable(0, table);
  if (FAILED(hr)) NuvMapiLog(ctx, 2, "Failed to get recipient table - error (%x)\n", hr);
  return hr;
}

// Reads to the end of the table, tallies by type, then rewinds so that NuvMapi_GetRecipientN
// starts at the first row. An error inside the loop returns at once, with the counts so far and
// without a rewind.
HRESULT NuvMapi_CountRecipients(const void* ctx, IMAPITable* table, int* to, int* cc, int* bcc) {
  *to = *cc = *bcc = 0;
  for (;;) {
    SRowSet* rows = nullptr;
    HRESULT hr = table->QueryRows(kCountBatch, 0, &rows);
    if (hr != S_OK) {
      NuvMapiLog(ctx, 2, "Error: (Failed to query rows - error (%x))\n", hr);
      FreeProws(rows);
      return hr;
    }
    if (rows->cRows == 0) {
      FreeProws(rows);
      break;
    }
    NuvMapiLog(ctx, 6, "Found %d recipients\n", static_cast<int>(rows->cRows));
    // The index found in the first row is reused for the whole batch, which saves a search per
    // row. A batch whose first row lacks the type ends the count with MAPI_E_NOT_FOUND.
    int column = ColumnIndex(rows->aRow[0], PR_RECIPIENT_TYPE);
    if (column < 0) {
      NuvMapiLog(ctx, 2, "Error: (Could not find recipient type property\n");
      FreeProws(rows);
      return MAPI_E_NOT_FOUND;
    }
    for (ULONG i = 0; i < rows->cRows; ++i) {
      const SRow& row = rows->aRow[i];
      // A row may be shorter than the first or hold an error value in that column; it is then left
      // out of the counts.
      if (static_cast<ULONG>(column) >= row.cValues || row.lpProps[column].ulPropTag != PR_RECIPIENT_TYPE) continue;
      switch (row.lpProps[column].Value.l) {
        case 0:
        case 1:
          ++*to;
          break;
        case 2:
          ++*cc;
          break;
        case 3:
          ++*bcc;
          break;
        default:
          break;
      }
    }
    FreeProws(rows);
  }
  return SeekToStart(ctx, table);
}

HRESULT NuvMapi_GetRecipientN(const void* ctx, IMAPITable* table, WCHAR** display_name, WCHAR** address_type,
                              WCHAR** address, ULONG* recipient_type) {
  *display_name = *address_type = *address = nullptr;
  *recipient_type = 0;
  SRowSet* rows = nullptr;
  HRESULT hr = table->QueryRows(1, 0, &rows);
  if (hr != S_OK) {
    NuvMapiLog(ctx, 2, "Failed to query rows in the recipient table - error (%x)\n", hr);
    FreeProws(rows);
    return hr;
  }
  // The end of the table is a successful query without rows, hence this test apart from hr.
  if (rows->cRows == 0) {
    FreeProws(rows);
    return MAPI_E_NOT_FOUND;
  }
  const SRow& row = rows->aRow[0];
  const WCHAR* mail = nullptr;
  for (ULONG i = 0; i < row.cValues && hr == S_OK; ++i) {
    const SPropValue& v = row.lpProps[i];
    if (v.ulPropTag == PR_ADDRTYPE_W && v.Value.lpszW) {
      hr = MapiStringCopy(v.Value.lpszW, address_type);
      NuvMapiLog(ctx, 8, "NuvMapi_GetRecipientN found address type %ls\n", v.Value.lpszW);
    } else if (v.ulPropTag == PR_DISPLAY_NAME_W && v.Value.lpszW) {
      hr = MapiStringCopy(v.Value.lpszW, display_name);
      NuvMapiLog(ctx, 8, "NuvMapi_GetRecipientN found display %ls\n", v.Value.lpszW);
    } else if (v.ulPropTag == PR_EMAIL_ADDRESS_W && v.Value.lpszW) {
      // This points into the row and is not a copy, so the row set must live until the address has
      // been converted.
      mail = v.Value.lpszW;
      NuvMapiLog(ctx, 8, "NuvMapi_GetRecipientN found email address %ls\n", v.Value.lpszW);
    } else if (v.ulPropTag == PR_RECIPIENT_TYPE) {
      *recipient_type = static_cast<ULONG>(v.Value.l);
    }
  }
  if (hr == S_OK) {
    RecipientTexts texts;
    bool have_name = *display_name && (*display_name)[0];
    bool ok = true;
    // With an address but no name, the name has to be taken out of the address text. In the other
    // cases both texts are converted as they stand.
    if (mail && mail[0] && !have_name) {
      char* whole = Utf8Of(mail);
      ok = whole && SplitAddressText(whole, &texts);
      delete[] whole;
    } else {
      texts.name = have_name ? Utf8Of(*display_name) : nullptr;
      texts.address = mail ? Utf8Of(mail) : nullptr;
      // A null result is a failure just where there was a text to convert.
      ok = (!have_name || texts.name) && (!mail || texts.address);
    }
    // A name beside a local address travels as one text "name address".
    if (ok && texts.name && texts.name[0] && AtWithoutDotAfter(texts.address)) {
      // The 2 covers the space and the terminator: "Bob" and "bob@host" need 3 + 8 + 2 = 13 bytes.
      size_t n = strlen(texts.name) + strlen(texts.address) + 2;
      char* joined = new (std::nothrow) char[n];
      ok = joined != nullptr;
      if (ok) {
        snprintf(joined, n, "%s %s", texts.name, texts.address);
        delete[] texts.address;
        texts.address = joined;
        // An emptied name makes ToOutput return null, so the name is not delivered a second time
        // beside the joined text.
        texts.name[0] = 0;
      }
    }
    if (!ok) hr = E_OUTOFMEMORY;
    // The raw copy is released first because the pointer is about to be replaced, possibly by
    // null.
    MapiFreeAndClear(display_name);
    if (hr == S_OK) hr = ToOutput(texts.name, display_name);
    if (hr == S_OK) hr = ToOutput(texts.address, address);
  }
  // On failure no string is handed out, not even an address type that was already copied.
  if (hr != S_OK) {
    MapiFreeAndClear(display_name);
    MapiFreeAndClear(address_type);
    MapiFreeAndClear(address);
  }
  FreeProws(rows);
  return hr;
}

// ---- Attachments ----

HRESULT NuvMapi_AddAttachment(const void* ctx, IMessage* message, const char* file_name, const uint8_t* data,
                              ULONG size, bool truncated) {
  ULONG number = 0;
  IAttach* attach = nullptr;
  HRESULT hr = message->CreateAttach(nullptr, 0, &number, &attach);
  if (FAILED(hr)) {
    NuvMapiLog(ctx, 2, "Failed to create attachment - error (%x)\n", hr);
    return hr;
  }
  WCHAR* name = nullptr;
  hr = MapiStringFromUtf8(file_name, file_name ? strlen(file_name) : 0, &name);
  if (hr != S_OK) {
    NuvMapiLog(ctx, 2, "Failed to allocate the buffer\n");
    attach->Release();
    return hr;
  }
  // There are four slots, and n counts those in use: three, or four for a truncated attachment.
  SPropValue v[4] = {};
  ULONG n = 0;
  // A rendering position of -1 tells MAPI that the attachment is not placed within the message
  // body.
  v[n].ulPropTag = PR_RENDERING_POSITION, v[n++].Value.l = -1;
  v[n].ulPropTag = PR_ATTACH_METHOD, v[n++].Value.l = ATTACH_BY_VALUE;
  v[n].ulPropTag = PR_ATTACH_FILENAME_W, v[n++].Value.lpszW = name;
  if (truncated) {
    NuvMapiLog(ctx, 4, "Truncating attachments\n");
    // NuvMapi_SetAttachmentData takes a nonzero status as the sign that the data is still to come.
    // The data and size arguments go unused in this case.
    v[n].ulPropTag = PR_MSG_STATUS, v[n++].Value.l = static_cast<LONG>(kNuvMapiAttachmentTruncated);
  }
  hr = attach->SetProps(n, v, nullptr);
  if (FAILED(hr)) NuvMapiLog(ctx, 2, "Failed to set attachment properties - error (%x)\n", hr);
  if (!truncated) hr = WriteAttachmentData(ctx, attach, data, size);
  // The property array refers to this buffer, so it has to live until SetProps has returned.
  MAPIFreeBuffer(name);
  attach->Release();
  return hr;
}

// Counts by reading the table through, then rewinds it for NuvMapi_GetAttachmentN. On failure the
// table is released and both outputs are cleared, so the caller has a table to release only after
// S_OK.
HRESULT NuvMapi_OpenAttachmentTable(const void* ctx, IMessage* message, IMAPITable** table, int* count) {
  *table = nullptr;
  *count = 0;
  HRESULT hr = message->GetAttachmentTable(0, table);
  if (hr != S_OK) {
    NuvMapiLog(ctx, 2, "Failed to get attachment table - error (%x)\n", hr);
    if (*table) (*table)->Release();
    *table = nullptr;
    return hr;
  }
  for (;;) {
    SRowSet* rows = nullptr;
    hr = (*table)->QueryRows(kCountBatch, 0, &rows);
    if (hr != S_OK) {
      FreeProws(rows);
      // A table that cannot be read is a message without attachments.
      if (hr == E_FAIL) {
        hr = MAPI_E_NOT_FOUND;
      } else {
        NuvMapiLog(ctx, 2, "Error: (Failed to query rows - error (%x))\n", hr);
      }
      (*table)->Release();
      *table = nullptr;
      *count = 0;
      return hr;
    }
    ULONG n = rows->cRows;
    FreeProws(rows);
    if (n == 0) break;
    *count += static_cast<int>(n);
  }
  hr = SeekToStart(ctx, *table);
  if (hr != S_OK) {
    (*table)->Release();
    *table = nullptr;
    *count = 0;
  }
  return hr;
}

// The steps form a chain in which each runs only while hr is S_OK, and one cleanup at the end
// releases what was obtained. The row supplies just the attachment number; name and data come from
// the opened attachment.
HRESULT NuvMapi_GetAttachmentN(const void* ctx, IMessage* message, IMAPITable* table, WCHAR** file_name, uint8_t** data,
                               ULONG* size) {
  *file_name = nullptr;
  *data = nullptr;
  *size = 0;
  NuvMapiLog(ctx, 9, "NuvMapi_GetAttachmentN - Entered\n");
  SRowSet* rows = nullptr;
  IAttach* attach = nullptr;
  IStream* stream = nullptr;
  HRESULT hr = table->QueryRows(1, 0, &rows);
  const SPropValue* number = nullptr;
  if (hr != S_OK) {
    NuvMapiLog(ctx, 2, "Failed to query rows in the attachment table - error (%x)\n", hr);
  } else if (rows->cRows == 0 || !(number = FindColumn(rows->aRow[0], PR_ATTACH_NUM))) {
    hr = MAPI_E_NOT_FOUND;
  } else {
    NuvMapiLog(ctx, 9, "NuvMapi_GetAttachmentN - Found attachment\n");
    hr = message->OpenAttach(static_cast<ULONG>(number->Value.l), nullptr, 0, &attach);
    if (FAILED(hr)) NuvMapiLog(ctx, 2, "Failed to open attachment - error (%x)\n", hr);
  }
  if (hr == S_OK) {
    NuvMapiLog(ctx, 9, "NuvMapi_GetAttachmentN - Opened attachment\n");
    SPropValue* name = nullptr;
    // A missing name comes back as MAPI_W_ERRORS_RETURNED. That is not S_OK, so the value is not
    // read as a string and the data steps are skipped.
    hr = MapiGetOneProp(attach, PR_ATTACH_FILENAME_W, &name);
    if (hr != S_OK) {
      NuvMapiLog(ctx, 2, "Failed get attachment properties - error (%x)\n", hr);
    } else {
      hr = MapiStringCopy(name->Value.lpszW, file_name);
      if (hr == S_OK) NuvMapiLog(ctx, 9, "NuvMapi_GetAttachmentN - Retrieved attachment name\n");
    }
    if (name) MAPIFreeBuffer(name);
  }
  if (hr == S_OK) {
    IUnknown* object = nullptr;
    hr = attach->OpenProperty(PR_ATTACH_DATA_BIN, &IID_IStream, 0, 0, &object);
    if (hr != S_OK)
      NuvMapiLog(ctx, 2, "Failed to open attachment stream - error (%x)\n", hr);
    else
      stream = static_cast<IStream*>(object);
  }
  if (hr == S_OK) {
    STATSTG stat;
    // STATFLAG_NONAME leaves out the stream's name, which would otherwise have to be freed.
    hr = stream->Stat(&stat, STATFLAG_NONAME);
    if (hr != S_OK)
      NuvMapiLog(ctx, 2, "Failed to get stats on stream - error (%x)\n", hr);
    else
      *size = static_cast<ULONG>(stat.cbSize.QuadPart);
  }
  if (hr == S_OK) {
    NuvMapiLog(ctx, 9, "NuvMapi_GetAttachmentN - Opened attachment stream, size %u\n", *size);
    // An empty stream counts as success: the name is returned, data stays null and size stays 0.
    if (*size == 0) {
      NuvMapiLog(ctx, 2, "NuvMapi_GetAttachmentN - Atachment is zero length\n");
    } else {
      void* p = nullptr;
      // The extra byte holds a closing zero, so 10 bytes of data take an 11-byte buffer. At
      // 0xFFFFFFFF the sum would wrap to 0, so that size is refused.
      hr = *size == 0xFFFFFFFFu ? E_OUTOFMEMORY : MAPIAllocateBuffer(*size + 1, &p);
      ULONG read = 0;
      if (hr == S_OK) hr = stream->Read(p, *size, &read);
      if (hr == S_OK) {
        static_cast<uint8_t*>(p)[*size] = 0;
        *data = static_cast<uint8_t*>(p);
        NuvMapiLog(ctx, 9, "NuvMapi_GetAttachmentN - Read %u bytes, of %u\n", read, *size);
      } else {
        NuvMapiLog(ctx, 2, "Failed to read attachment from stream - error (%x)\n", hr);
        if (p) MAPIFreeBuffer(p);
      }
    }
  }
  // FAILED does not cover MAPI_W_ERRORS_RETURNED, so it is named here to clear the outputs for it
  // too. The code itself still reaches the caller.
  if (FAILED(hr) || hr == MAPI_W_ERRORS_RETURNED) {
    MapiFreeAndClear(file_name);
    if (*data) MAPIFreeBuffer(*data);
    *data = nullptr;
    *size = 0;
  }
  if (stream) stream->Release();
  if (attach) attach->Release();
  FreeProws(rows);
  NuvMapiLog(ctx, 9, "NuvMapi_GetAttachmentN - Exited\n");
  return hr;
}

// Rewinds first, so the caller's position does not matter, and leaves the cursor where the search
// ended. Of two attachments with the same name, the first filled and the second not, the search
// passes the first and takes the second.
HRESULT NuvMapi_SetAttachmentData(const void* ctx, IMessage* message, IMAPITable* table, const char* file_name,
                                  const uint8_t* data, ULONG size) {
  WCHAR* wanted = nullptr;
  HRESULT hr = MapiStringFromUtf8(file_name, file_name ? strlen(file_name) : 0, &wanted);
  if (hr != S_OK) return hr;
  hr = SeekToStart(ctx, table);
  IAttach* taken = nullptr;
  bool filled = false;  // one of that name already holds its data
  int number_column = -1;
  int name_column = -1;
  while (hr == S_OK && !taken) {
    SRowSet* rows = nullptr;
    hr = table->QueryRows(kWalkBatch, 0, &rows);
    if (hr != S_OK) {
      NuvMapiLog(ctx, 2, "Error: (Failed to query rows - error (%d))\n", hr);
      FreeProws(rows);
      break;
    }
    if (rows->cRows == 0) {
      FreeProws(rows);
      break;
    }
    // The columns are checked once, on the first row seen, to tell a table that cannot be searched
    // from one without a match. The rows themselves are then searched by tag.
    if (number_column < 0) {
      number_column = ColumnIndex(rows->aRow[0], PR_ATTACH_NUM);
      name_column = ColumnIndex(rows->aRow[0], PR_ATTACH_FILENAME_W);
      if (number_column < 0 || name_column < 0) {
        NuvMapiLog(ctx, 2,
                   number_column < 0 ? "Failed to find attachment number\n"
                                     : "Error: Attachment filename is not set on this message provider\n");
        FreeProws(rows);
        hr = MAPI_E_NOT_FOUND;
        break;
      }
    }
    for (ULONG i = 0; i < rows->cRows && hr == S_OK && !taken; ++i) {
      const SRow& row = rows->aRow[i];
      NuvMapiLog(ctx, 5, "Row (%d)\n", static_cast<int>(i));
      const SPropValue* number = FindColumn(row, PR_ATTACH_NUM);
      const SPropValue* name = FindColumn(row, PR_ATTACH_FILENAME_W);
      if (!number || !name || !name->Value.lpszW || WStrCmp(name->Value.lpszW, wanted) != 0) continue;
      NuvMapiLog(ctx, 6, "Opening attachment\n");
      IAttach* attach = nullptr;
      hr = message->OpenAttach(static_cast<ULONG>(number->Value.l), nullptr, MAPI_MODIFY, &attach);
      if (FAILED(hr)) {
        NuvMapiLog(ctx, 2, "Failed to open attachment - error (%x)\n", hr);
        break;
      }
      SPropValue* status = nullptr;
      // A lacking status is not an error: the warning for it passes FAILED, and hr is set back to
      // S_OK. Such an attachment counts as filled.
      hr = MapiGetOneProp(attach, PR_MSG_STATUS, &status);
      if (FAILED(hr)) {
        NuvMapiLog(ctx, 2, "Failed to get message flags property\n");
        attach->Release();
      } else {
        hr = S_OK;
        bool without_data = MapiPropPresent(status, PR_MSG_STATUS) && status->Value.l != 0;
        if (without_data) {
          NuvMapiLog(ctx, 5, "Found %s\n", file_name);
          // The attachment stays open for the write below, and setting this pointer ends both
          // loops.
          taken = attach;
        } else {
          NuvMapiLog(ctx, 5, "Attachment %s already added\n", file_name);
          filled = true;
          attach->Release();
        }
      }
      if (status) MAPIFreeBuffer(status);
    }
    FreeProws(rows);
  }
  // Data sent again (the first rest was stored, its acknowledgement was
  // not) finds its attachment filled: nothing is left to do.
  if (hr == S_OK && !taken && filled) {
    MAPIFreeBuffer(wanted);
    return S_FALSE;
  }
  if (hr == S_OK && !taken) {
    NuvMapiLog(ctx, 2, "Failed to find attachment %s in table\n", file_name);
    hr = MAPI_E_NOT_FOUND;
  }
  // Without bytes the stream is left alone, but the status is still cleared, so an empty
  // attachment becomes complete.
  if (hr == S_OK && size != 0) {
    NuvMapiLog(ctx, 6, "Opening attachment stream\n");
    hr = WriteAttachmentData(ctx, taken, data, size);
  }
  if (hr == S_OK) {
    NuvMapiLog(ctx, 6, "Setting new message status property on attachment\n");
    // The value is 0 from the initializer. It is set after the write, so a failed write leaves the
    // status nonzero and a later call can take this attachment again.
    SPropValue status = {};
    status.ulPropTag = PR_MSG_STATUS;
    hr = taken->SetProps(1, &status, nullptr);
    if (FAILED(hr)) NuvMapiLog(ctx, 2, "Failed to set attachment properties - error (%x)\n", hr);
  }
  if (taken) taken->Release();
  MAPIFreeBuffer(wanted);
  return hr;
}

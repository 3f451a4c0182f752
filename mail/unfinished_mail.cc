// Received mail cut off by a stop of the controller. A received mail is made
// in several durable steps (the mail, its properties, body, recipients and
// attachments, then its entry in "Kavro Mail\TovMap.bin"); a stop between
// the first and the last leaves an Inbox mail without its entry, and the
// server, which never saw the mail acknowledged, sends it again: the Inbox
// would hold it twice. So every mail being made carries the unfinished mark
// until its entry is stored, and the next opening of the store takes out
// every unmapped mail that carries it, and every unmapped mail without a
// message class (one stopped before its first property; nothing but this
// store makes mail in its own Inbox).
//
// The rest of a mail cut short (AttResponse) is appended to the body held;
// a stop after the append but before the mail is marked whole makes the
// server send the rest again. The length of the body before the first
// append stays on the mail, so that the rest goes after that length again
// and never twice.
#include "foundation/trace.h"
#include "mail/mail_store.h"
#include "mail/mapi_helpers.h"
#include "mail/mapi_util.h"
#include "platform/mapi_alloc.h"

namespace {

const WCHAR kUnfinishedName[] = u"Kavro Mail:Unfinished";
const WCHAR kHeldBodyName[] = u"Kavro Mail:HeldBody";
constexpr ULONG kRowsPerQuery = 50;

struct UnfinishedRow {
  SBinary id = {0, nullptr};
  bool marked = false;
  bool has_class = false;
};

UnfinishedRow ReadRow(const SRow& row, ULONG mark_tag) {
  UnfinishedRow out;
  for (ULONG c = 0; c < row.cValues; ++c) {
    const SPropValue& v = row.lpProps[c];
    if (v.ulPropTag == PR_ENTRYID) out.id = v.Value.bin;
    if (v.ulPropTag == mark_tag) out.marked = v.Value.b != 0;
    if (v.ulPropTag == PR_MESSAGE_CLASS_W) out.has_class = true;
  }
  return out;
}

}  // namespace

bool TovMailStore::SetUnfinished(IMessage* mail, bool unfinished) {
  SPropValue v = {};
  v.ulPropTag = unfinished_tag_;
  v.Value.b = unfinished ? 1 : 0;
  return unfinished_tag_ != 0 && SUCCEEDED(mail->SetProps(1, &v, nullptr));
}

bool TovMailStore::BodyBeforeRest(IMessage* mail, size_t* held_units) {
  SPropValue* value = nullptr;
  HRESULT hr = held_body_tag_ ? MapiGetOneProp(mail, held_body_tag_, &value) : E_FAIL;
  const bool known = SUCCEEDED(hr) && MapiPropPresent(value, held_body_tag_) && value->Value.l >= 0 &&
                     static_cast<size_t>(value->Value.l) <= *held_units;
  if (known) *held_units = static_cast<size_t>(value->Value.l);
  if (value) MAPIFreeBuffer(value);
  if (known || FAILED(hr)) return known;
  SPropValue v = {};
  v.ulPropTag = held_body_tag_;
  v.Value.l = *held_units > INT32_MAX ? INT32_MAX : static_cast<LONG>(*held_units);
  return SUCCEEDED(mail->SetProps(1, &v, nullptr));
}

bool TovMailStore::RemoveUnfinishedMails() {
  bool allocation_failed = false;
  HRESULT hr = MapiNamedTag(store_, kUnfinishedName, PT_BOOLEAN, &unfinished_tag_, &allocation_failed);
  if (SUCCEEDED(hr)) hr = MapiNamedTag(store_, kHeldBodyName, PT_LONG, &held_body_tag_, &allocation_failed);
  if (FAILED(hr)) {
    TraceLog(context_, 1, TRACE_NONE, "Error: (Failed to get the unfinished mail mark %x)\n", static_cast<unsigned>(hr));
    return false;
  }
  SweepUnfinishedMails();
  return true;
}

void TovMailStore::SweepUnfinishedMails() {
  IMAPITable* table = nullptr;
  HRESULT hr = inbox_->GetContentsTable(MAPI_DEFERRED_ERRORS, &table);
  if (FAILED(hr)) {
    TraceLog(context_, 1, TRACE_NONE, "Error: (Failed to look for unfinished mail %x)\n", static_cast<unsigned>(hr));
    return;
  }
  struct {
    ULONG cValues;
    ULONG aulPropTag[3];
  } columns = {3, {PR_ENTRYID, unfinished_tag_, PR_MESSAGE_CLASS_W}};
  hr = table->SetColumns(reinterpret_cast<SPropTagArray*>(&columns), 0);
  // Removals go after the walk, so that the table is not changed under it.
  NuvMailIdMap leftovers;
  uint32_t count = 0;
  while (SUCCEEDED(hr)) {
    SRowSet* rows = nullptr;
    hr = table->QueryRows(kRowsPerQuery, 0, &rows);
    if (FAILED(hr) || !rows || rows->cRows == 0) {
      FreeProws(rows);
      break;
    }
    for (ULONG i = 0; i < rows->cRows && SUCCEEDED(hr); ++i) {
      UnfinishedRow r = ReadRow(rows->aRow[i], unfinished_tag_);
      if (!r.id.lpb || (!r.marked && r.has_class)) continue;
      NuvMailIdEntry id;
      if (!id.Initialize(r.id.cb, r.id.lpb)) {
        hr = E_OUTOFMEMORY;
        break;
      }
      if (email_map_->FindById(id)) {
        // Stopped after its entry was stored: the mail is whole.
        IMessage* mail = nullptr;
        if (SUCCEEDED(NuvMapi_OpenMessage(context_, store_, id.Data(), id.Length(), &mail))) {
          SetUnfinished(mail, false);
          mail->Release();
        }
        continue;
      }
      if (!leftovers.Add(id, count++)) {
        hr = E_OUTOFMEMORY;
        break;
      }
    }
    FreeProws(rows);
  }
  table->Release();
  // Not finding them is no reason to stay closed: they stay for the next
  // opening.
  if (FAILED(hr)) {
    TraceLog(context_, 1, TRACE_NONE, "Error: (Failed to look for unfinished mail %x)\n", static_cast<unsigned>(hr));
    return;
  }
  for (NuvMailIdMap::Node* n = leftovers.Head(); n; n = leftovers.Next(n)) {
    TraceLog(context_, 3, TRACE_NONE, "Removing a mail left unfinished\n");
    NuvMapi_RemoveMessage(context_, inbox_, n->value.value.Data(), n->value.value.Length());
  }
}

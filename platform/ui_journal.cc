// Placeholder until the UI journal is built: nothing is recorded.
#include "platform/ui_journal.h"

#include "platform/last_error.h"

int64_t UiJournalAppend(const UiJournalEntry&) {
  SetLastError(ERROR_GEN_FAILURE);
  return -1;
}

// tovdevice queue: plays the Inbox transport's part after a person read,
// marked unread or deleted an Inbox mail (tovdevice mail read|unread|delete
// makes the change in the store): the control message naming the mail by its
// entry id goes into the controller's queue folder, and "WM_SEND_MSG" tells
// the controller. Without a controller window the file waits for its next
// start.
#include <stdio.h>
#include <string.h>

#include <vector>

#include "messages/message_classes.h"
#include "messages/queue_file.h"
#include "platform/last_error.h"
#include "platform/window.h"
#include "tools/device/commands.h"

namespace {

const char kUsage[] =
    "queue read|unread|delete|att-request <message>  queue the Inbox transport's control message for an Inbox\n"
    "                                           mail (its entry id in hex) and post WM_SEND_MSG to the controller";

int TypeOfWord(const char* word) {
  if (strcmp(word, "read") == 0) return ReadDetected;
  if (strcmp(word, "unread") == 0) return UnreadDetected;
  if (strcmp(word, "delete") == 0) return DeleteDetected;
  if (strcmp(word, "att-request") == 0) return AttRequestDetected;
  return 0;
}

int RunQueue(int argc, char** argv) {
  if (argc != 3) return UsageError(kUsage);
  const int type = TypeOfWord(argv[1]);
  std::vector<uint8_t> entry_id;
  if (!type || !FromHex(argv[2], &entry_id) || entry_id.empty()) return UsageError(kUsage);
  NuvLUMMultiArrayMessage message(type, kNuvLUMCurrentVersion);
  if (!message.items.SetSize(1) || !message.items[0].Assign(entry_id.data(), static_cast<uint32_t>(entry_id.size())))
    return DeviceError("building the control message", 0);
  if (!WriteLUMMessageFile(nullptr, &message, false)) return DeviceError("queueing the control message", 0);
  HWND controller = FindWindowW(u"TOVARINAPP", u"Kavro Mail");
  if (!controller) {
    printf("queued; no controller runs\n");
    return 0;
  }
  if (!PostMessageW(controller, RegisterWindowMessageW(u"WM_SEND_MSG"), 0, 0))
    return DeviceError("posting WM_SEND_MSG", static_cast<long>(GetLastError()));
  printf("queued\n");
  return 0;
}

DeviceCommandGroup queue_group("queue", kUsage, RunQueue);

}  // namespace

// The status window: a modeless dialog (template IDD_STATUS of the language
// library) that fills the controller's main window. It shows a status text
// that follows the tray icon, the last 100 time-stamped status lines, a
// progress bar for calendar synchronisation, the show-at-start-up check box
// (registry value "StatusAtStartup" under the product key, default 1), and,
// while the device is not provisioned, a message or the provisioning code.
//
// The controller owns the object and deletes it at shutdown before the state
// machine; the dialog and the font are the object's. When the dialog cannot
// be made the object still exists and every operation on it does nothing.
// The provisioning code is a secret: it is shown to the person and handed to
// the browser, never written to the trace log (the UI journal masks it).
//
// Threads: the controller's one thread (the dialog procedure runs there).
#pragma once

#include <cstdint>

#include "interfaces/pald_host.h"
#include "platform/shell_dialog.h"
#include "platform/types.h"
#include "platform/window.h"

// Controls of the status dialog.
constexpr int kStatusLogList = 1009;
constexpr int kStatusText = 1010;
constexpr int kStatusAtStartupBox = 1014;
constexpr int kStatusProgress = 1018;
constexpr int kStatusCodeLine1 = 1021;
constexpr int kStatusCodeLine2 = 1022;
constexpr int kStatusMessage = 1023;

constexpr int kStatusMaxLines = 100;
constexpr int kStatusLineChars = 255;  // a longer line is cut
constexpr int kStatusTimeChars = 63;
constexpr int kStatusCodeChars = 47;

// The provider's web host, for the install page and the start page of a code.
extern const WCHAR kTovProviderWebHost[];

// Opens the product's help at its contents (the status window's and the
// main window's help key).
void ShowProductHelp();

class TovStatusWindow {
 public:
  // env: the trace context; command_line: the program's own (a "/BACKGROUND"
  // anywhere in it keeps the main window hidden); null is an empty one.
  TovStatusWindow(const void* env, TovPaldHost* host, HINSTANCE language, HWND parent, const WCHAR* command_line);
  ~TovStatusWindow();
  TovStatusWindow(const TovStatusWindow&) = delete;
  TovStatusWindow& operator=(const TovStatusWindow&) = delete;

  void Show();
  // Hides the main window (and sends it to the bottom) when "StatusAtStartup"
  // is 0 or the command line asks for the background; true when it did.
  bool HideIfBackground();
  void BringToFront();
  void SetStatusText(const WCHAR* text);
  // Splits text at line feeds (empty pieces dropped): the first piece after
  // the local time, each further one indented by 12 blanks.
  void AddLogLine(const WCHAR* text);
  void ShowProgress(int32_t total);
  void SetProgress(int32_t position);
  void HideProgress();
  // The log, the provisioning message (no link settings, or docked and not
  // provisioned) or the code view; the start page of a code opens once per
  // change into the code view.
  void ShowProvisioningState(const WCHAR* code, bool no_link_settings, bool docked_unprovisioned);

  static uint32_t ReadStatusAtStartup();
  static void WriteStatusAtStartup(uint32_t value);

  HWND dialog() const { return dialog_; }

 private:
  static BOOL DialogProc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam);
  BOOL OnMessage(HWND dialog, UINT message, WPARAM wparam);
  bool WantsBackground() const;
  void ShowItem(int id, bool show);
  void SetLanguageText(int id, uint32_t string_id);

  const void* env_;
  TovPaldHost* host_;
  HFONT font_ = nullptr;
  HWND dialog_ = nullptr;
  HWND parent_;
  bool view_set_ = false;
  bool code_shown_ = false;
  bool no_link_settings_ = false;
  bool docked_unprovisioned_ = false;
  bool background_ = false;  // the command line held "/BACKGROUND"
};

// The language library: the build's check refuses a resource text that
// lacks an id, holds one as the wrong kind, or has a format whose
// conversions differ from its callers'; the built library answers what the
// controller loads.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "controller/resource_ids.h"
#include "platform/device_fs.h"
#include "platform/resources.h"
#include "support/device_root.h"
#include "support/tool_runner.h"

namespace {

// Reads in binary so that the bytes arrive unchanged, which the built library needs. A file that
// cannot be opened gives an empty string, with no error here.
std::string ReadFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs the check on text; its exit code, with what it wrote to stderr in *out.
int Check(const std::string& text, std::string* out) {
  TempDeviceRoot root;
  std::string path = root.HostPath("tovlang.txt");
  // The temporary stream is closed at the end of this statement, so the text is wholly on disk
  // before the check starts.
  std::ofstream(path, std::ios::binary) << text;
  // popen reads only stdout, so stderr is sent there. RunProgram would not do, as it throws stderr
  // away.
  std::string command = std::string(TOVRES_CHECK_PATH) + " '" + path + "' 2>&1";
  FILE* p = popen(command.c_str(), "r");
  if (!p) return -1;
  char buf[512];
  size_t n;
  out->clear();
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out->append(buf, n);
  int status = pclose(p);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Changes the first match only. A missing match fails the test, so that a reworded project text is
// noticed here and does not pass on as an unchanged, good one.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  size_t at = text.find(from);
  EXPECT_NE(std::string::npos, at) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(LanguageCheck, TheProjectsTextPasses) {
  std::string out;
  EXPECT_EQ(0, Check(ReadFile(TOVLANG_SOURCE), &out)) << out;
}

// Takes the project's own text, which the test above expects to pass, and spoils one thing in each
// case.
TEST(LanguageCheck, AMissingIdAWrongKindAndAWrongFormatEachFailTheBuild) {
  const std::string good = ReadFile(TOVLANG_SOURCE);
  // In the expected messages a format is written as its conversions in order: "%s could not open
  // %s." takes "ss", "(%d)" takes "d", and a text without conversions takes "".
  const struct {
    std::string text;
    std::string says;
  } kCases[] = {
      {Replace(good, "string 30303 \"%s could not open the mail store and will close.\"\n", ""),
       "string 30303 (IDS_MAIL_STORE_FAILED, controller) is missing"},
      {Replace(good, "icon 110 \"error\"", "string 110 \"error\""),
       "icon 110 (IDI_ERROR, controller) is missing; the text has a string 110"},
      {Replace(good, "\"%s could not open the mail store and will close.\"", "\"%s could not open %s.\""),
       "string 30303 (IDS_MAIL_STORE_FAILED, controller) takes \"ss\" but its callers pass \"s\""},
      {Replace(good, "\"%s could not open the mail store and will close.\"", "\"Could not open the mail store (%d).\""),
       "string 30303 (IDS_MAIL_STORE_FAILED, controller) takes \"d\" but its callers pass \"s\""},
      {Replace(good, "\"The data connection failed (error %d)\"", "\"The data connection failed\""),
       "string 30105 (IDS_DATA_LINK_FAILED, controller) takes \"\" but its callers pass \"d\""},
      {Replace(good, "\"Suspend %s?", "\"Suspend %q?"),
       "string 30320 (IDS_ASK_SUSPEND, controller) has a conversion outside"},
      {Replace(good, "accelerators 134", "accelerators 133"),
       "accelerators 134 (IDA_CONTROLLER, controller) is missing"},
      {Replace(good, "string 30303", "string 30303 30303"), "unknown resource kind or wrong number of words"},
  };
  for (const auto& c : kCases) {
    std::string out;
    EXPECT_EQ(1, Check(c.text, &out)) << c.says;
    // Exit code 1 alone could come from a different complaint, so the message must also name the
    // id and the reason.
    EXPECT_NE(std::string::npos, out.find(c.says)) << out;
  }
}

TEST(LanguageLibrary, InstalledAsTheDevicesLibraryItAnswersTheControllersIds) {
  TempDeviceRoot root;
  // The folder has to exist first, as the host stream below does not create it.
  ASSERT_TRUE(CreateDirectoryW(u"\\Windows", nullptr));
  std::ofstream(root.HostPath("Windows/tovlang.dll"), std::ios::binary) << ReadFile(TOVLANG_PATH);
  HINSTANCE lang = PlatformResourceOpen(u"\\Windows\\tovlang.dll");
  ASSERT_NE(nullptr, lang);
  WCHAR text[512];
  // LoadStringW returns the number of characters copied, and 0 when the id is not there.
  EXPECT_GT(LoadStringW(lang, IDS_MAIL_STORE_FAILED, text, 512), 0);
  EXPECT_EQ(u"%s could not open the mail store and will close.", std::u16string(text));
  EXPECT_GT(LoadStringW(lang, IDS_NEW_MAIL_RECEIVED, text, 512), 0);
  HICON icon = LoadImageW(lang, MAKEINTRESOURCEW(IDI_IDLE), IMAGE_ICON, 16, 16, 0);
  EXPECT_NE(nullptr, icon);
  DestroyIcon(icon);
  EXPECT_NE(nullptr, LoadAcceleratorsW(lang, MAKEINTRESOURCEW(IDA_CONTROLLER)));
  size_t n = 0;
  EXPECT_NE(nullptr, PlatformResourceMenu(lang, IDM_MENU_BAR_CALENDAR, &n));
  const ResourceDialog* power_off = PlatformResourceDialog(lang, IDD_POWER_OFF);
  // Stops the test here if the dialog is missing, because the loop below reads through the
  // pointer.
  ASSERT_NE(nullptr, power_off);
  bool has_1003 = false, has_cancel = false;
  for (size_t i = 0; i < power_off->control_count; ++i) {
    // Looks through the whole list, so the order of the controls in the dialog does not matter. Id
    // 2 is the usual Cancel button.
    has_1003 |= power_off->controls[i].id == 1003;
    has_cancel |= power_off->controls[i].id == 2;
  }
  EXPECT_TRUE(has_1003 && has_cancel);
  // Closed last, after the final read through power_off.
  PlatformResourceClose(lang);
}

}  // namespace

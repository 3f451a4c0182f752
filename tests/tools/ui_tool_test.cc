// tovdevice ui: the tool prints the journal another process wrote and
// scripts the answers of its boxes.
#include <gtest/gtest.h>

#include <string>

#include "platform/shell_box.h"
#include "platform/ui_journal.h"
#include "support/device_root.h"
#include "support/tool_runner.h"

namespace {

int Tool(const std::string& args, std::string* out = nullptr) { return RunProgram(TOVDEVICE_PATH, args, out); }

TEST(UiTool, AnAnswerScriptedByTheToolIsTakenByTheBoxItNamesAndTheJournalShowsIt) {
  TempDeviceRoot root;
  ASSERT_EQ(0, Tool("ui answer 'Suspend' yes"));
  EXPECT_EQ(IDNO, MessageBoxW(nullptr, u"Clear the calendar?", u"Kavro Mail", MB_YESNO));
  EXPECT_EQ(IDYES, MessageBoxW(nullptr, u"Suspend Kavro Mail?", u"Kavro Mail", MB_YESNO | MB_ICONQUESTION));
  ASSERT_GT(UiJournalAppend({"launch", nullptr, u"http://start.example/?ac=TOPSECRET", 0, 0}), 0);
  std::string out;
  ASSERT_EQ(0, Tool("ui journal", &out));
  EXPECT_NE(std::string::npos,
            out.find("\"style\":36,\"answer\":6,\"kind\":\"messagebox\",\"title\":\"Kavro Mail\",\"text\":\"Suspend Kavro "
                     "Mail?\"}\n"))
      << out;
  EXPECT_NE(std::string::npos, out.find("\"text\":\"http://start.example/?ac=*********\"")) << out;
  EXPECT_EQ(std::string::npos, out.find("TOPSECRET"));
  ASSERT_EQ(0, Tool("ui journal --after 2", &out));
  EXPECT_EQ(1, std::count(out.begin(), out.end(), '\n')) << out;
  ASSERT_EQ(0, Tool("ui follow --after 1 --for 300", &out));
  EXPECT_EQ(2, std::count(out.begin(), out.end(), '\n')) << out;
  EXPECT_EQ(2, Tool("ui answer x maybe"));
  EXPECT_EQ(2, Tool("ui journal --after"));
}

}  // namespace

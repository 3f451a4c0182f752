// Language texts with text arguments: each "%s"/"%ls" takes the next
// argument, "%%" is a percent sign, and the result is cut to its room.
#include "controller/wide_format.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(WideFormat, FillsTextConversionsInOrderAndCutsToTheRoom) {
  const WCHAR* args[] = {u"Kavro Mail", u"host/install"};
  struct Case {
    const WCHAR* format;
    size_t count;
    size_t room;
    const WCHAR* expected;
  } cases[] = {
      {u"To set up %s, go to %s.", 2, 64, u"To set up Kavro Mail, go to host/install."},
      {u"%ls could not schedule", 1, 64, u"Kavro Mail could not schedule"},
      {u"100%% %s %s", 1, 64, u"100% Kavro Mail "},  // a missing argument gives nothing
      {u"%d %x %", 2, 64, u"%d %x %"},
      {u"%s", 2, 6, u"Kavro"},
      {u"", 0, 4, u""},
  };
  for (const Case& c : cases) {
    WCHAR out[64];
    FormatWideTexts(out, c.room, c.format, args, c.count);
    EXPECT_EQ(std::u16string(c.expected), std::u16string(out));
  }
  WCHAR out[4] = {u'x'};
  FormatWideTexts(out, 4, nullptr, args, 2);
  EXPECT_EQ(0, out[0]);
}

}  // namespace

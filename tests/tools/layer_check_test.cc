// scripts/layer_check over this tree and over small planted trees: a tree
// that keeps the house rules passes, and each planted violation fails with a
// line naming the file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "support/device_root.h"
#include "support/tool_runner.h"

namespace {

const std::string kScript = std::string(TOV_SOURCE_DIR) + "/scripts/layer_check";

// Path relative to the tree's root, then content. The order is kept, so a path given twice ends up
// with its later content.
typedef std::vector<std::pair<std::string, std::string>> Files;

// Writes each file over one of the same path, which is how a planted file replaces its clean
// version.
void WriteTree(const std::string& root, const Files& files) {
  for (const auto& file : files) {
    std::string path = root + "/" + file.first;
    // Makes the parent folders from the top down: "tests/transport/link_test.cc" needs tests and
    // then tests/transport. The search starts behind the root, which must exist.
    for (size_t slash = path.find('/', root.size() + 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
      // The result is ignored because a folder is often there already from an earlier file; a real
      // failure shows when fopen fails below.
      mkdir(path.substr(0, slash).c_str(), 0700);
    }
    FILE* f = std::fopen(path.c_str(), "w");
    // Ends only this function, not the calling test, but the test is still marked as failed.
    ASSERT_NE(nullptr, f) << path;
    std::fputs(file.second.c_str(), f);
    std::fclose(f);
  }
}

// A small tree that keeps every rule: three floors, their libraries, a
// program, a control header and its test.
Files CleanTree() {
  // The floors from the bottom up are platform, foundation and transport. The tree also holds the
  // permitted exceptions: main() in main_link.cc and in a tool, and the control header included by
  // a test and a tool. transport/link.h is included without being written, so the check has to
  // work from the include lines.
  return {
      {"platform/CMakeLists.txt", "tov_library(NAME tov_platform DEPS Threads::Threads)\n"},
      {"platform/ras.h", "#pragma once\n"},
      {"platform/ras_control.h", "#pragma once\n#include \"platform/ras.h\"\n"},
      {"platform/ras.cc", "#include \"platform/ras.h\"\n#include \"platform/ras_control.h\"\n"},
      {"foundation/CMakeLists.txt", "tov_library(NAME tov_foundation DEPS tov_platform)\n"},
      {"foundation/hub.h", "#pragma once\n#include \"platform/ras.h\"\n"},
      {"foundation/hub.cc", "#include \"foundation/hub.h\"\n"},
      {"transport/CMakeLists.txt", "tov_library(NAME tov_transport DEPS tov_foundation tov_platform)\n"},
      {"transport/link.cc", "#include \"foundation/hub.h\"\n#include \"platform/ras.h\"\n"},
      {"transport/main_link.cc", "#include \"transport/link.h\"\nint main() { return 0; }\n"},
      {"tests/transport/link_test.cc", "#include \"platform/ras_control.h\"\n#include \"transport/link.h\"\n"},
      {"tools/device/main.cc", "#include \"platform/ras_control.h\"\nint main() { return 0; }\n"},
  };
}

// The root becomes the script's argument, unquoted, so it must not contain spaces. RunProgram
// drops stderr; out holds what the script printed to stdout.
int RunCheck(const std::string& root, std::string* out) { return RunProgram("python3 " + kScript, root, out); }

TEST(LayerCheck, ThisTreeKeepsTheHouseRules) {
  std::string out;
  EXPECT_EQ(0, RunProgram("python3 " + kScript, TOV_SOURCE_DIR, &out)) << out;
  // A passing tree must also print nothing, not just exit with 0.
  EXPECT_EQ("", out);
}

TEST(LayerCheck, CleanTreePasses) {
  TempDeviceRoot root;
  WriteTree(root.path(), CleanTree());
  std::string out;
  EXPECT_EQ(0, RunCheck(root.path(), &out)) << out;
}

// Each case plants one change in a clean tree and expects a line that names the place and the
// rule.
TEST(LayerCheck, EachPlantedViolationFails) {
  struct Case {
    const char* what;
    Files planted;  // added to (or replacing files of) the clean tree
    const char* expected;
  };
  // The first five cases break the include rules, the sixth the rule on main(), and the last two
  // compare a library's DEPS with its includes in both directions: linked but not included, and
  // included but not linked.
  const Case cases[] = {
      {"a floor includes the one above",
       {{"foundation/hub.cc", "#include \"foundation/hub.h\"\n#include \"transport/link.h\"\n"}},
       "foundation/hub.cc: includes transport/link.h: transport/ is not below foundation/"},
      {"a folder includes one on its own floor",
       {{"messages/CMakeLists.txt", "tov_library(NAME tov_messages DEPS tov_transport)\n"},
        {"messages/message.cc", "#include \"transport/link.h\"\n"}},
       "messages/message.cc: includes transport/link.h: transport/ is not below messages/"},
      {"the bottom floor includes a library above it",
       {{"platform/ras.cc", "#include \"platform/ras.h\"\n#include \"foundation/hub.h\"\n"}},
       "platform/ras.cc: includes foundation/hub.h"},
      {"device code includes a stand-in's controls",
       {{"transport/link.cc", "#include \"foundation/hub.h\"\n#include \"platform/ras_control.h\"\n"}},
       "transport/link.cc: includes platform/ras_control.h"},
      {"a device header of the platform includes its controls",
       {{"platform/ras.h", "#pragma once\n#include \"platform/ras_control.h\"\n"}},
       "platform/ras.h: a device header includes platform/ras_control.h"},
      {"a library file defines main()",
       {{"transport/link.cc", "#include \"foundation/hub.h\"\n#include \"platform/ras.h\"\nint main() {}\n"}},
       "transport/link.cc: defines main()"},
      {"a library links a folder it does not include",
       {{"foundation/CMakeLists.txt", "tov_library(NAME tov_foundation DEPS tov_platform tov_transport)\n"}},
       "tov_foundation links tov_transport but includes nothing of transport/"},
      {"a library includes a folder it does not link",
       {{"transport/CMakeLists.txt", "tov_library(NAME tov_transport DEPS tov_foundation)\n"}},
       "tov_transport includes platform/ but does not link its library"},
  };
  TempDeviceRoot root;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A folder for each case, case0 onwards, keeps files planted by one, such as messages/, out of
    // the next.
    std::string tree = root.path() + "/case" + std::to_string(n++);
    mkdir(tree.c_str(), 0700);
    WriteTree(tree, CleanTree());
    // Has to follow the clean tree, or the clean files would overwrite the planted ones.
    WriteTree(tree, c.planted);
    std::string out;
    EXPECT_EQ(1, RunCheck(tree, &out));
    // Looks for the expected text anywhere in the output, as one planted change may break more
    // than one rule.
    EXPECT_NE(std::string::npos, out.find(c.expected)) << out;
  }
}

}  // namespace

// tovdevice queue: the Inbox transport's control message for one Inbox mail,
// as a file of the controller's queue folder.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/device_root.h"
#include "support/tool_runner.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Exit code 0 means the message was queued; 2 means the arguments were refused.
int Tool(const std::string& args, std::string* out = nullptr) { return RunProgram(TOVDEVICE_PATH, args, out); }

class QueueToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdir makes one level at a time, so the parent comes first.
    ASSERT_EQ(0, mkdir(root_.HostPath("Kavro Mail").c_str(), 0700));
    ASSERT_EQ(0, mkdir(root_.HostPath("Kavro Mail/Messages").c_str(), 0700));
  }
  // Skips names that start with a dot. A folder that can't be opened gives an empty list.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    DIR* dir = opendir(root_.HostPath("Kavro Mail/Messages").c_str());
    while (dirent* e = dir ? readdir(dir) : nullptr)
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    if (dir) closedir(dir);
    return names;
  }
  // A file that can't be opened reads as empty, which fails the comparison with the expected
  // bytes.
  Bytes Read(const std::string& name) const {
    std::ifstream f(root_.HostPath("Kavro Mail/Messages/" + name), std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  }
  TempDeviceRoot root_;
};

TEST_F(QueueToolTest, EachActionQueuesItsControlMessageNamingTheMail) {
  struct Case {
    const char* word;
    uint8_t type;
  };
  for (const Case& c : {Case{"read", 30}, Case{"delete", 31}, Case{"att-request", 32}, Case{"unread", 34}}) {
    SCOPED_TRACE(c.word);
    std::string out;
    ASSERT_EQ(0, Tool(std::string("queue ") + c.word + " 0a0bff", &out));
    // No controller takes the file away, so it is still there to be read.
    EXPECT_EQ("queued; no controller runs\n", out);
    std::vector<std::string> names = Names();
    ASSERT_EQ(1u, names.size());
    EXPECT_EQ(0u, names[0].find("tov"));
    // The file form (little-endian): type, the mark, version 6, one string.
    const Bytes expected = {c.type, 0x6d, 0x4d, 0x55, 0x4c, 0x06, 0, 0, 0, 0x01, 0, 0, 0, 0x03, 0, 0, 0, 0x0a, 0x0b, 0xff};
    // For "read" the 20 bytes are 30, four of mark, then 6, 1 and 3 in four bytes each, and the
    // three bytes of the id 0a0bff. The 3 is the length of that id.
    EXPECT_EQ(expected, Read(names[0]));
    // Cleared so that the next case again finds exactly one file.
    ASSERT_EQ(0, std::remove(root_.HostPath("Kavro Mail/Messages/" + names[0]).c_str()));
  }
  // In turn: no id, an odd number of digits, letters that aren't hex, an unknown word and one
  // argument too many. A refusal must leave no file behind.
  for (const char* bad : {"queue read", "queue read 0a0", "queue read zz", "queue move 0a0b", "queue read 0a0b extra"})
    EXPECT_EQ(2, Tool(bad)) << bad;
  EXPECT_TRUE(Names().empty());
}

// strtoul took a sign or a blank inside a pair: "-1" became the byte ff.
TEST_F(QueueToolTest, RegressionHexWithSignsOrBlanksIsRefused) {
  // All of these have an even length, so counting digits doesn't catch them; each character has to
  // be checked as a hex digit.
  for (const char* bad : {"queue read -1", "queue read +f", "queue read ' f'", "queue read 0x0a"})
    EXPECT_EQ(2, Tool(bad)) << bad;
  EXPECT_TRUE(Names().empty());
}

}  // namespace

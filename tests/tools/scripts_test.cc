// The shell scripts of scripts/ over planted builds: what they leave behind
// on every exit path.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/device_root.h"
#include "support/tool_runner.h"

namespace {

const std::string kScripts = std::string(TOV_SOURCE_DIR) + "/scripts/";

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  while (dirent* e = d ? readdir(d) : nullptr)
    if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
  if (d) closedir(d);
  return names;
}

void WriteProgram(const std::string& path, const std::string& body) {
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(nullptr, f) << path;
  std::fputs(("#!/bin/sh\n" + body).c_str(), f);
  std::fclose(f);
  ASSERT_EQ(0, chmod(path.c_str(), 0700));
}

// Each target's work folder stayed in the temporary folder after every run.
TEST(FuzzScript, RegressionWorkFoldersAreRemovedOnSuccessAndOnFailure) {
  TempDeviceRoot root;
  const std::string build = root.HostPath("build dir"), tmp = root.HostPath("tmp dir");
  ASSERT_EQ(0, mkdir(build.c_str(), 0700));
  ASSERT_EQ(0, mkdir((build + "/fuzz").c_str(), 0700));
  ASSERT_EQ(0, mkdir(tmp.c_str(), 0700));
  WriteProgram(build + "/fuzz/fine_fuzz", "echo fine >crash-less\nexit 0\n");
  // Paths with blanks, as a build folder may have.
  const std::string args = "TMPDIR='" + tmp + "' bash '" + kScripts + "fuzz.sh' '" + build + "' 1 >/dev/null";
  EXPECT_EQ(0, RunProgram("env", args));
  EXPECT_TRUE(Entries(tmp).empty());

  WriteProgram(build + "/fuzz/broken_fuzz", "echo found a crash\nexit 1\n");
  EXPECT_NE(0, RunProgram("env", args));
  EXPECT_TRUE(Entries(tmp).empty());
}

}  // namespace

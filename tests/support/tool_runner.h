// Runs a helper program (tovdevice and the like) through the shell, on the
// device root the test selected (TOV_DEVICE_ROOT is inherited), and returns
// its exit code (-1 when it did not exit) with what it wrote to stdout.
#pragma once

#include <stdio.h>
#include <sys/wait.h>

#include <string>

inline int RunProgram(const std::string& program, const std::string& args, std::string* out = nullptr) {
  std::string command = program + " " + args + " 2>/dev/null";
  FILE* p = popen(command.c_str(), "r");
  if (!p) return -1;
  char buf[512];
  std::string text;
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) text.append(buf, n);
  int status = pclose(p);
  if (out) *out = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

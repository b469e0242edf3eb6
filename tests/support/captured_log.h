// The diagnostic log written into a temporary file for one test, read back as text. Header only:
// the test programs that use it link the core unit already.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>

#include "core/log.h"

namespace agent::test {

class CapturedLog {
 public:
  CapturedLog() { log::init("debug", false, fileno(file_)); }
  ~CapturedLog() {
    log::init("off", false, 2);
    std::fclose(file_);
  }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  // Everything written so far; later lines are still appended.
  std::string text() {
    std::fflush(file_);
    std::string out;
    std::rewind(file_);
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
    std::fseek(file_, 0, SEEK_END);
    return out;
  }
  // Forgets what was written; false when the file cannot be emptied.
  bool clear() {
    std::fflush(file_);
    std::rewind(file_);
    return ftruncate(fileno(file_), 0) == 0;
  }

 private:
  std::FILE* file_ = std::tmpfile();
};

}  // namespace agent::test

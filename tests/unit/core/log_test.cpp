#include "core/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace agent::log {
namespace {

// Captures what the log writes through a pipe.
class LogCapture {
 public:
  explicit LogCapture(std::string_view filter) {
    EXPECT_EQ(pipe(fds_), 0);
    init(filter, false, fds_[1]);
  }
  ~LogCapture() {
    init("info", false, 2);
    close(fds_[0]);
  }
  std::string text() {
    close(fds_[1]);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = read(fds_[0], buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
    return out;
  }

 private:
  int fds_[2];
};

TEST(Log, RecordFormatPadsTheLevelAndIndentsFurtherLines) {
  EXPECT_EQ(format_record(1772352309, Level::Info, kTrackerTarget, "purged 3"),
            "[2026-03-01T08:05:09Z INFO  pelmitrax_desktop_agent_lib::tracker] purged 3");
  EXPECT_EQ(format_record(1772352309, Level::Error, "", "a\nb"),
            "[2026-03-01T08:05:09Z ERROR] a\n    b");
  EXPECT_EQ(format_record(0, Level::Debug, "t", "x"), "[1970-01-01T00:00:00Z DEBUG t] x");
}

TEST(Log, FilterDirectives) {
  struct Case {
    const char* filter;
    Level level;
    std::string_view target;
    bool shown;
  } cases[] = {
      {"info", Level::Info, kTrackerTarget, true},
      {"info", Level::Debug, kTrackerTarget, false},
      {"warn", Level::Info, kTrackerTarget, false},
      {"warn", Level::Warn, kSyncTarget, true},
      {"off", Level::Error, kSyncTarget, false},
      {"warn,pelmitrax_desktop_agent_lib::sync=debug", Level::Debug, kSyncTarget, true},
      {"warn,pelmitrax_desktop_agent_lib::sync=debug", Level::Info, kTrackerTarget, false},
      {"pelmitrax_desktop_agent_lib::screenshot", Level::Trace, kScreenshotTarget, true},
      {"pelmitrax_desktop_agent_lib::screenshot", Level::Error, kTrackerTarget, false},
      {"pelmitrax_desktop_agent_lib=info,pelmitrax_desktop_agent_lib::tracker=off", Level::Info,
       kTrackerTarget, false},
      {"DEBUG", Level::Debug, kActivityTarget, true},
  };
  for (const auto& c : cases) {
    init(c.filter, false, 2);
    EXPECT_EQ(enabled(c.level, c.target), c.shown) << c.filter << " " << c.target;
  }
  init("info", false, 2);
}

TEST(Log, WritesWholeRecordsToTheDestination) {
  LogCapture capture("info");
  info(kTrackerTarget, "purged {} week-old buffer entries on startup", 2);
  debug(kTrackerTarget, "hidden");
  std::string text = capture.text();
  EXPECT_NE(text.find(" INFO  pelmitrax_desktop_agent_lib::tracker] purged 2 week-old buffer "
                      "entries on startup\n"),
            std::string::npos);
  EXPECT_EQ(text.find("hidden"), std::string::npos);
}

TEST(Log, OffWritesNothing) {
  LogCapture capture("off");
  error(kSyncTarget, "nothing");
  EXPECT_EQ(capture.text(), "");
}

}  // namespace
}  // namespace agent::log

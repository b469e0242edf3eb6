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

// Control characters in a message (a window title, a service's text) must not act on the
// terminal: only the line feed keeps its meaning, every other one is shown escaped.
TEST(Log, ControlCharactersInAMessageAreShownEscaped) {
  struct Case {
    std::string message, shown;
  } cases[] = {
      {"a\rb", "a\\x0db"},
      {"title\x1b[2J\x1b[31mred", "title\\x1b[2J\\x1b[31mred"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"\x01\x07\x08\x0b\x0c\x1f", "\\x01\\x07\\x08\\x0b\\x0c\\x1f"},
      {"tab\there", "tab\\x09here"},
      {"del\x7f", "del\\x7f"},
      {"crlf\r\nnext", "crlf\\x0d\n    next"},
      // C1 controls as UTF-8 (U+0080, U+0085 next line, U+009B CSI, U+009F).
      {"c1 \xc2\x80 \xc2\x85 \xc2\x9b \xc2\x9f", "c1 \\x80 \\x85 \\x9b \\x9f"},
      // Printable neighbours stay as they are: U+00A0, U+00E9, U+2028, a lone continuation
      // byte and a cut sequence (not UTF-8 controls), and a backslash.
      {"\xc2\xa0 \xc3\xa9 \xe2\x80\xa8 \x85 \xc2", "\xc2\xa0 \xc3\xa9 \xe2\x80\xa8 \x85 \xc2"},
      {"C:\\x0d", "C:\\x0d"},
      {"~ \x20 plain", "~   plain"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_record(0, Level::Warn, "t", c.message),
              "[1970-01-01T00:00:00Z WARN  t] " + c.shown)
        << testing::PrintToString(c.message);
  }
}

TEST(Log, EscapedControlsReachTheDestinationAsOneRecord) {
  LogCapture capture("info");
  info(kActivityTarget, "window {}", "x\ry\x1b]0;owned\x07");
  EXPECT_EQ(capture.text().substr(21),
            " INFO  pelmitrax_desktop_agent_lib::activity_capture] window "
            "x\\x0dy\\x1b]0;owned\\x07\n");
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

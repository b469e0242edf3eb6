// The agent.db file itself: only the user may read it, a file or folder that cannot be written
// fails the open instead of refusing every row later, and a file removed, emptied or replaced
// while the agent has it open is opened again with the held rows written into it.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "core/error.h"
#include "queue/local_buffer.h"
#include "support/temp_dir.h"
#include "tracker/queue_writers.h"

namespace agent::queue {
namespace {

namespace fs = std::filesystem;

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::set<std::string> ids(const fs::path& db_path, const std::string& table) {
  std::set<std::string> out;
  Connection c = Connection::open(db_path, kBusyTimeoutMs);
  auto st = c.prepare("SELECT id FROM " + table);
  while (st.step()) out.insert(st.column_text(0));
  return out;
}

std::set<std::string> titles(const fs::path& db_path) {
  std::set<std::string> out;
  Connection c = Connection::open(db_path, kBusyTimeoutMs);
  auto st = c.prepare("SELECT window_title FROM pending_segments");
  while (st.step()) out.insert(st.column_text(0));
  return out;
}

class Umask {
 public:
  explicit Umask(mode_t mask) : old_(::umask(mask)) {}
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(QueueFile, IsCreatedForTheUserAloneWhateverTheUmask) {
  for (mode_t mask : {mode_t(0), mode_t(022), mode_t(0277)}) {
    SCOPED_TRACE(mask);
    test::TempDir dir;
    Umask umask(mask);
    Connection c = open_local_buffer(dir.path());
    EXPECT_EQ(mode_of(dir / "agent.db"), 0600u);
    // The journal lives only while a write is under way.
    Transaction tx(c);
    c.exec(
        "INSERT INTO pending_segments (id, started_at, ended_at, duration_seconds, "
        "workspace_id) VALUES ('a', 1, 2, 1, 'w')");
    ASSERT_TRUE(fs::exists(dir / "agent.db-journal"));
    EXPECT_EQ(mode_of(dir / "agent.db-journal"), 0600u);
  }
}

TEST(QueueFile, AnExistingFileOthersCouldReadIsNarrowedWhenOpened) {
  test::TempDir dir;
  { Connection c = open_local_buffer(dir.path()); }
  ASSERT_EQ(::chmod((dir / "agent.db").c_str(), 0644), 0);
  Connection c = open_local_buffer(dir.path());
  EXPECT_EQ(mode_of(dir / "agent.db"), 0600u);
}

// A read-only bind mount of the folder, or the immutable flag on the folder or the file:
// permission bits would not stop root, which runs these tests.
class ReadOnly {
 public:
  enum Kind { Mount, ImmutableFolder, ImmutableFile };
  ReadOnly(Kind kind, const fs::path& dir) : kind_(kind), dir_(dir) {
    switch (kind) {
      case Mount:
        on_ = ::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) == 0;
        if (on_ &&
            ::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
          undo();
        break;
      case ImmutableFolder:
        on_ = chattr("+i", dir);
        break;
      case ImmutableFile:
        on_ = chattr("+i", dir / "agent.db");
        break;
    }
  }
  ~ReadOnly() { undo(); }
  bool on() const { return on_; }
  void undo() {
    if (!on_) return;
    on_ = false;
    if (kind_ == Mount) ::umount2(dir_.c_str(), MNT_DETACH);
    if (kind_ == ImmutableFolder) chattr("-i", dir_);
    if (kind_ == ImmutableFile) chattr("-i", dir_ / "agent.db");
  }

 private:
  static bool chattr(const char* flag, const fs::path& p) {
    std::string cmd = std::string("chattr ") + flag + " '" + p.string() + "' 2>/dev/null";
    return std::system(cmd.c_str()) == 0;
  }
  Kind kind_;
  fs::path dir_;
  bool on_ = false;
};

TEST(QueueFile, AFileOrFolderThatCannotBeWrittenFailsTheOpen) {
  for (auto kind : {ReadOnly::Mount, ReadOnly::ImmutableFolder, ReadOnly::ImmutableFile}) {
    SCOPED_TRACE(int(kind));
    test::TempDir dir;
    { Connection c = open_local_buffer(dir.path()); }
    ReadOnly read_only(kind, dir.path());
    if (!read_only.on()) GTEST_SKIP() << "no read-only mount or immutable flag here";
    try {
      open_local_buffer(dir.path());
      ADD_FAILURE() << "opened a queue that cannot take a row";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), "opening sqlite buffer at " + (dir / "agent.db").string());
      EXPECT_NE(error_chain(e).find("takes no writes"), std::string::npos) << error_chain(e);
    }
    read_only.undo();
    EXPECT_NO_THROW(open_local_buffer(dir.path()));
  }
}

// The writer of closed segments, against a file that changes under its connection.
class ChangedFile : public ::testing::Test {
 protected:
  void SetUp() override {
    connection_ = open_local_buffer(dir_.path());
    write("before");
    ASSERT_EQ(state_.unsaved.size(), 0u);
  }

  void write(const std::string& title) {
    tracker::ClosedSegment s;
    s.app_name = "Editor";
    s.window_title = title;
    s.started_at = time_text::Clock::now() - std::chrono::seconds(10);
    s.ended_at = time_text::Clock::now();
    s.duration_seconds = 10;
    s.samples = 1;
    auto usage = tracker::app_usage_row(s, tracker::AppUsageSwitches{});
    tracker::write_segment_rows(state_, connection_, "w", tracker::Assignment{}, s, usage);
  }

  fs::path db() const { return dir_ / "agent.db"; }

  test::TempDir dir_;
  Connection connection_;
  tracker::TrackerState state_;
};

TEST_F(ChangedFile, ARemovedFileIsCreatedAgainWithTheRowsTheOldOneHeld) {
  fs::remove(db());
  write("after");
  EXPECT_EQ(state_.unsaved.size(), 0u);
  EXPECT_FALSE(state_.status.last_error);
  EXPECT_EQ(titles(db()), (std::set<std::string>{"before", "after"}));
  EXPECT_EQ(ids(db(), "pending_app_usage").size(), 2u);
  EXPECT_EQ(mode_of(db()), 0600u);
}

TEST_F(ChangedFile, AFileRemovedWithItsFolderIsCreatedAgain) {
  fs::remove_all(dir_.path());
  write("after");
  EXPECT_EQ(state_.unsaved.size(), 0u);
  EXPECT_EQ(titles(db()), (std::set<std::string>{"before", "after"}));
}

TEST_F(ChangedFile, AFileEmptiedToNothingGetsItsTablesAgain) {
  fs::resize_file(db(), 0);
  write("after");
  EXPECT_EQ(state_.unsaved.size(), 0u);
  EXPECT_FALSE(state_.status.last_error);
  // What the emptying destroyed is gone; nothing after it is.
  EXPECT_EQ(titles(db()), std::set<std::string>{"after"});
  EXPECT_EQ(ids(db(), "pending_app_usage").size(), 1u);
}

TEST_F(ChangedFile, AFileReplacedByAnotherQueueKeepsBothSetsOfRows) {
  // Another agent.db moved into place, as a restore from a backup would.
  test::TempDir other;
  {
    Connection c = open_local_buffer(other.path());
    c.exec(
        "INSERT INTO pending_segments (id, started_at, ended_at, duration_seconds, "
        "workspace_id, window_title) VALUES ('restored', 1, 2, 1, 'w', 'restored')");
  }
  fs::rename(other / "agent.db", db());
  write("after");
  EXPECT_EQ(state_.unsaved.size(), 0u);
  EXPECT_EQ(titles(db()), (std::set<std::string>{"restored", "before", "after"}));
}

TEST_F(ChangedFile, AnEmptyFileMovedIntoPlaceBecomesTheQueue) {
  std::ofstream(dir_ / "new.db").close();
  fs::rename(dir_ / "new.db", db());
  write("after");
  EXPECT_EQ(state_.unsaved.size(), 0u);
  EXPECT_EQ(titles(db()), (std::set<std::string>{"before", "after"}));
}

TEST_F(ChangedFile, AFileThatIsNoDatabaseKeepsTheRowsHeldUntilItIsRemoved) {
  std::ofstream(dir_ / "junk") << std::string(4096, 'x');
  fs::rename(dir_ / "junk", db());
  write("held");
  EXPECT_EQ(state_.unsaved.segments.size(), 1u);
  EXPECT_EQ(state_.status.unsaved_count, 2u);
  ASSERT_TRUE(state_.status.last_error);
  EXPECT_NE(state_.status.last_error->find("file is not a database"), std::string::npos)
      << *state_.status.last_error;
  // A drain that found nothing on disk must not read as synced while rows are held.
  state_.status.sync_state = tracker::SyncState::Synced;
  EXPECT_NE(tracker::tracker_status_json(state_.status).find("\"sync_state\":\"pending\""),
            std::string::npos);

  fs::remove(db());
  tracker::write_unsaved_rows(state_, connection_);
  EXPECT_EQ(state_.unsaved.size(), 0u);
  EXPECT_FALSE(state_.status.last_error);
  EXPECT_EQ(titles(db()), (std::set<std::string>{"before", "held"}));
  EXPECT_NE(tracker::tracker_status_json(state_.status).find("\"sync_state\":\"synced\""),
            std::string::npos);
}

TEST_F(ChangedFile, AnUnchangedFileIsLeftAsItIs) {
  const auto before = connection_.opened_file();
  EXPECT_FALSE(restore_database_file(connection_));
  EXPECT_EQ(connection_.opened_file(), before);
  write("after");
  EXPECT_EQ(titles(db()), (std::set<std::string>{"before", "after"}));
}

}  // namespace
}  // namespace agent::queue

// Kill tests: a child process rewrites the share files and is killed
// (SIGKILL) at a stage of the write; the files read back afterwards hold the
// old state or the new one, never a mix.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/util.h"
#include "share_fixture.h"

namespace nelvo::share {
namespace {

using platform::ReplaceStage;

// Records small enough to need no piece table; enough of them that a rewrite
// is written in several chunks.
void fill(tsync& s, int n, const std::string& tag) {
  for (int i = 0; i < n; ++i) {
    auto r = test::shared(test::sha1(tag + std::to_string(i)), 100 + i, 0, "/s/" + tag + std::to_string(i) + ".zip");
    r->title = tag;
    auto e = std::make_unique<record_edited_details>();
    e->hash = r->hash;
    e->key = r->key;
    e->title = tag;
    e->shared = 1;
    s.edited_details().put(std::move(e));
    s.current_shares().put(std::move(r));
  }
}

// Runs `save` in a child that kills itself at `stage` (the first time it is
// reached); true when the child died by the signal.
bool killed_while(const SyncPaths& paths, int records, ReplaceStage stage, bool (tsync::*save)()) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    tsync s(paths);
    fill(s, records, "new");
    s.set_write_hook([stage](ReplaceStage reached) {
      if (reached == stage) ::raise(SIGKILL);
    });
    (s.*save)();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

TEST(ShareKill, RewritesLeaveTheOldFileOrTheNewOne) {
  test::ShareDirs dirs;
  struct Stage {
    ReplaceStage stage;
    bool new_state;
  };
  const std::vector<Stage> stages = {{ReplaceStage::temp_half_written, false},
                                     {ReplaceStage::temp_written, false},
                                     {ReplaceStage::renamed, true}};
  for (const Stage& st : stages) {
    {
      tsync old(dirs.paths());
      fill(old, 5, "old");
      ASSERT_TRUE(old.save_share_list());
      ASSERT_TRUE(old.save_edited_details());
    }
    EXPECT_TRUE(killed_while(dirs.paths(), 80, st.stage, &tsync::save_share_list)) << int(st.stage);
    EXPECT_TRUE(killed_while(dirs.paths(), 80, st.stage, &tsync::save_edited_details)) << int(st.stage);
    tsync back(dirs.paths());
    const LoadReport share = back.load_share_list();
    const LoadReport edited = back.load_edited_details();
    EXPECT_EQ(share.stopped, "") << int(st.stage);
    EXPECT_EQ(edited.stopped, "") << int(st.stage);
    EXPECT_EQ(share.records, st.new_state ? 80 : 5) << int(st.stage);
    EXPECT_EQ(edited.records, st.new_state ? 80 : 5) << int(st.stage);
    back.cached_shares().for_each(
        [&](const record_shared_file& r) { EXPECT_EQ(r.title, st.new_state ? "new" : "old"); });
  }
}

}  // namespace
}  // namespace nelvo::share

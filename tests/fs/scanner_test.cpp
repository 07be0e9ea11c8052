// The folder scanner's queue, cancel and listing rules.
#include <algorithm>
#include "fs/scanner.h"

#include <filesystem>
#include <fstream>
#include <memory>

#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/dispatcher.h"
#include "fs/fs.h"
#include "support/sandbox.h"

namespace nelvo::fs {
namespace {

namespace stdfs = std::filesystem;

// Connects at once and finishes every listing empty, like the cloud
// placeholders.
class EmptyCloud : public tfs_nelvo_adapter {
 public:
  EmptyCloud() : tfs_nelvo_adapter(nullptr, u"C1", u"amazon://bucket", 0, u"", u"", 26) { scheme = u"amazon://"; }
  bool list_entries(const WideString&, const WideString&, EntryList&, bool, const std::vector<WideString>&,
                    const WideString&) override {
    ensure_connected();
    ++listings;
    searching = true;
    searching = false;
    search_done = true;
    return false;
  }
  bool search(const WideString&) override { return false; }
  int rename_file(const WideString&, const WideString&) override { return -1; }
  int rename_folder(const WideString&, const WideString&) override { return -1; }
  void connect() override {
    connected = true;
    searching = false;
    search_done = false;
  }
  void disconnect() override { connected = false; }
  std::atomic<int> listings{0};
};

// A listing that never completes on its own (a peer that does not answer).
class Silent : public EmptyCloud {
 public:
  bool list_entries(const WideString&, const WideString&, EntryList&, bool, const std::vector<WideString>&,
                    const WideString&) override {
    ++listings;
    return true;
  }
};

class FakeImages : public ShellImages {
 public:
  ByteString icon_stream(const WideString& path) override { return "icon of " + wide_to_utf8(path); }
  ByteString picture_icon_stream(const ByteString&) override { return {}; }
};

void run_until_finished(tfs_dir& scanner) {
  auto& main = core::MainDispatcher::instance();
  while (!scanner.Finished()) main.wait_for_work(20);
  main.run_pending();
}

TEST(Scanner, AnEmptyFinishedListingEndsAtOnce) {
  auto queue = std::make_shared<ScannerQueue>();
  std::vector<std::string> events;
  queue->on_started = [&](tfs_dir&) { events.push_back("started"); };
  queue->on_finished = [&](tfs_dir&) { events.push_back("finished"); };
  auto cloud = std::make_shared<EmptyCloud>();
  tfs_dir scanner(queue, nullptr, cloud);
  scanner.Start();
  run_until_finished(scanner);
  EXPECT_EQ(events, (std::vector<std::string>{"started", "finished"}));
  EXPECT_EQ(cloud->listings, 1);
  EXPECT_TRUE(cloud->connected);
  EXPECT_TRUE(queue->scanners.empty());
}

TEST(Scanner, ANewerScannerEndsTheOlderOne) {
  auto queue = std::make_shared<ScannerQueue>();
  int changes = 0;
  queue->on_queue_changed = [&](tfs_dir&) { ++changes; };
  auto silent = std::make_shared<Silent>();
  auto first = std::make_unique<tfs_dir>(queue, nullptr, silent);
  first->Start();
  auto& main = core::MainDispatcher::instance();
  while (silent->listings < 3) main.wait_for_work(20);  // it keeps asking

  testing::TempDir dir;
  std::ofstream(dir.path() / "b.txt") << "b";
  std::ofstream(dir.path() / "a.txt") << "a";
  std::ofstream(dir.path() / ".h") << "h";
  FakeImages images;
  g_shell_images = &images;
  tfs files(u"u", u"h", u"M", 1);
  std::vector<std::string> items;
  queue->on_created = [&](const WideString& path, const ByteString& stream, std::int32_t) {
    items.push_back(stdfs::path(wide_to_utf8(path)).filename().string() + "|" + stream.substr(0, 7));
  };
  tfs_dir second(queue, &files, utf8_to_wide(dir.path().string()), 19);
  second.Start();
  run_until_finished(*first);
  EXPECT_EQ(changes, 1);  // the first left a queue of two
  // The older one has left the queue; the newer one may have finished too
  // by the time the main thread looks.
  EXPECT_EQ(std::count(queue->scanners.begin(), queue->scanners.end(), first.get()), 0);
  EXPECT_LE(queue->scanners.size(), 1u);
  run_until_finished(second);
  g_shell_images = nullptr;
  EXPECT_EQ(items, (std::vector<std::string>{"a.txt|icon of", "b.txt|icon of"}));
  EXPECT_TRUE(queue->scanners.empty());
}

TEST(Scanner, APendingErrorReportHoldsTheListingBack) {
  core::ScopedManualClock clock;
  auto queue = std::make_shared<ScannerQueue>();
  tfs files(u"u", u"h", u"M", 1);
  files.report_error(u"C1", u"lost");
  auto cloud = std::make_shared<EmptyCloud>();
  cloud->connected = true;
  tfs_dir scanner(queue, &files, cloud);
  scanner.Start();
  // Without results and with the report pending, the scanner disconnects
  // the adapter and ends, without a new listing.
  run_until_finished(scanner);
  EXPECT_EQ(cloud->listings, 0);
  EXPECT_FALSE(cloud->connected);
}

}  // namespace
}  // namespace nelvo::fs

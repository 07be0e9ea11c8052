#include "fs/file_process.h"

#include <mutex>

namespace nelvo::fs {

TYOXSharedContent* g_shared_content = nullptr;

namespace {

std::mutex g_lock;
std::vector<FileProcessRequest> g_requests;

}  // namespace

void StartFileProcess(void* transfer_window, TYOXProcessType kind,
                      const std::vector<TAdapterFileInfo>& items, int /*reserved1*/,
                      int /*reserved2*/, const WideString& destination) {
  std::lock_guard lock(g_lock);
  g_requests.push_back({transfer_window, kind, items, destination});
}

std::vector<FileProcessRequest> started_file_processes() {
  std::lock_guard lock(g_lock);
  return g_requests;
}

void clear_started_file_processes() {
  std::lock_guard lock(g_lock);
  g_requests.clear();
}

void progress_unit_initialize() {
  if (!g_shared_content) g_shared_content = new TYOXSharedContent(nullptr);
}

void progress_unit_finalize() {
  delete g_shared_content;
  g_shared_content = nullptr;
}

}  // namespace nelvo::fs

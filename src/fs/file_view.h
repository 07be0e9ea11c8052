// What the kit's drop targets read of a file view that a host names as a
// control's drag source, and the transfer window that file operations report
// to.
//
// The view is an interface that a file view implements. TransferWindow is
// nullptr until a program creates its transfer window; an operation started
// with no window of its own while it is nullptr is recorded
// (started_file_processes) but never runs: with nowhere to show its progress
// and errors, no worker is started and no file is touched.
#pragma once

#include <vector>

#include "core/types.h"

namespace nelvo::fs {

class tfs_nelvo_adapter;

class TFileView {
 public:
  virtual ~TFileView() = default;
  // The full paths of the selected entries, in the view's order.
  virtual std::vector<WideString> SelectedPaths() const = 0;
  // The storage adapter whose location the view shows; not owned.
  virtual tfs_nelvo_adapter* Adapter() const = 0;
};

// The file-operation unit's transfer window (a kit window), the first
// argument of StartFileProcess; not owned here.
extern void* TransferWindow;

}  // namespace nelvo::fs

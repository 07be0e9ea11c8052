// What the kit's drop targets read of a file view that a host names as a
// control's drag source, and the transfer window that file operations report
// to.
//
// Stand-in until the file views and the transfer window land with the
// storage locations: the view is an interface the real view implements, and
// TransferWindow stays nullptr until the transfer window's unit creates it.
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

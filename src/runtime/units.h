// Unit initialization: the process-wide objects that the program's units set
// up before the entry runs, one unit after the other in a fixed order, and
// free after the entry has ended, in the reverse order.
//
//   | step | unit                    | initialization                        | finalization              |
//   |------|-------------------------|---------------------------------------|---------------------------|
//   | 3    | bitmap-capture input    | fills the input record "bmpcap"       |                           |
//   | 4    | StreamProtocol          | fills the protocol record "stream"    |                           |
//   | 5    | screen-capture input    | fills the input record "gdi2"         |                           |
//   | 6    | AirAudio                | fills the input record "air"          |                           |
//   | 7    | avlib                   |                                       | unloads the media libs    |
//   | 8    | wqz.index               | the share index tsync                 | frees it                  |
//   | 9    | AVPlayer                |                                       | unloads the media libs    |
//   | 11   | FMX.Progress            | the shared-content object             | frees it                  |
//   | 15   | wqz.util.vfs            | registers the six string formats      | frees the format list     |
//   | 16   | wqz.vfs.crypto          | registers TCipher_Rijndael            | frees the cipher list     |
//   | 17   | wqz.vfs.memory          | the storage memory manager            | frees it                  |
//   | 21   | wqz.sql.engine          | database data, sessions, "Default"    | frees them                |
//   | 22   | wqz.fs                  | the storage-location adapter list     | frees its adapters, it    |
//   | 23   | AVConverter             |                                       | unloads the media libs    |
//   | 24   | wqz.process             | the process object g_process          | frees it                  |
//   | 26   | Nelvo2D                 | the kit's unit-wide objects, its seams| frees them                |
//   | 28   | Setup.Window            | the wizard's frame list, FrameIndex 0 | frees the list            |
//
// Each later subsystem adds its units' steps to the table in units.cpp at
// their step numbers.
//
// Invariants:
//  1. Each unit initializes at most once; its finalization runs only when its
//     initialization ran, and only once.
//  2. Finalization runs in the reverse order of initialization.
//  3. Both run on the main thread alone, before the entry starts any thread
//     and after it has ended them.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

namespace nelvo::runtime {

struct UnitStep {
  int step;
  std::string_view unit;
  void (*initialize)();  // may be null: nothing to set up
  void (*finalize)();    // may be null: nothing to free
};

// The table, in initialization order.
const std::vector<UnitStep>& unit_steps();

// Runs the initializations that have not run yet, in order. An exception from
// one ends the sequence (the program does not start); what ran stays noted.
void initialize_units();
// Runs the finalizations of the units that initialized, in reverse order.
void finalize_units();

// Told "initialize" / "finalize" with each unit's name as it runs (tests).
using UnitObserver = std::function<void(std::string_view event, std::string_view unit)>;
void set_unit_observer(UnitObserver observer);

// Initializes the units for its lifetime (the program's main and tests).
class UnitScope {
 public:
  UnitScope() { initialize_units(); }
  ~UnitScope() { finalize_units(); }
  UnitScope(const UnitScope&) = delete;
  UnitScope& operator=(const UnitScope&) = delete;
};

}  // namespace nelvo::runtime

#include "fs/file_view.h"

namespace nelvo::fs {

void* TransferWindow = nullptr;

}  // namespace nelvo::fs

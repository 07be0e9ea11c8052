#include "settings/uid_form.h"

namespace nelvo::settings {

TUIDForm* g_uid_form = nullptr;

}  // namespace nelvo::settings

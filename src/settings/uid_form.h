// TUIDForm: the login window, as far as the UI kit's sprite icons read it.
//
// Stand-in until the settings windows land: the global instance is null
// unless a test or the login window sets it; its one flag says whether frame
// animations are on (the sprite timer re-arms the "uid" animation only while
// it is true).
#pragma once

namespace nelvo::settings {

class TUIDForm {
 public:
  bool m_frame_animations = false;
};

extern TUIDForm* g_uid_form;

}  // namespace nelvo::settings

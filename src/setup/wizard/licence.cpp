// The suite's licence agreement, shown by the License frame. Plain HTML with
// no scripts, pictures or links, so it reads the same in any HTML view.
#include "setup/wizard/frames.h"

namespace nelvo::setup {

WideString LicenceText() {
  return uR"(<h3>Nelvo Software Licence Agreement</h3>
<p>This agreement is between you and Nelvo Software ("we") for the Nelvo suite
and its installer ("the software"). By ticking the box below and installing the
software you accept it.</p>
<p><b>1. Use.</b> You may install and use the software on computers you own or
control, for private or business purposes, free of charge.</p>
<p><b>2. Copies.</b> You may copy the software unchanged and give it to others,
with this agreement. You may not sell it or present it as your own work.</p>
<p><b>3. Changes.</b> You may not change, decompile or take apart the software,
except where the law allows it regardless of this agreement.</p>
<p><b>4. Updates.</b> The software looks for updates of the installed
applications and asks before it installs them, unless you turned on automatic
updates. You may turn update checks off in the settings.</p>
<p><b>5. Your data.</b> The software keeps your profile and files on your
computer. What you share with other users is shared because you chose to.</p>
<p><b>6. No warranty.</b> The software is provided as it is, without any
warranty. We are not liable for any damage or loss that comes from using it,
as far as the law allows.</p>
<p><b>7. End.</b> This agreement ends when you remove the software from your
computers.</p>)";
}

}  // namespace nelvo::setup

// The "Switch Object?" popup shown while a file of another object waits to start the next collection.
#pragma once

#include <memory>

namespace zelvane {

class OpenDataArchiveFile;
class ZelCentral;

// Each frame, with the caller's candidate slot: nothing while it is empty; otherwise the modal popup, whose "Yes"
// makes the candidate the whole next collection and whose "No" keeps it. Either answer empties the slot.
void switch_object_modal(ZelCentral &central, std::shared_ptr<OpenDataArchiveFile> &candidate);

} // namespace zelvane

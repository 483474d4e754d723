/*
 * Resets and reports the per-step flags that the friction and limit elements raise in the block's
 * eventFlags. clearEvents and clearRangeMissed wipe their groups of bytes, and reportRangeWarnings
 * turns each pending range-missed byte into one notice stamped with block.time, clearing it so
 * that it is reported once.
 */
#include "mechanics/step_acceptance.h"

#include "abi/host_callbacks.h"

namespace quorvel {

bool clearEvents(InstanceBlock& block) {
  EventFlags& f = block.eventFlags;
  const bool any = f.polEvent || f.clbEvent || f.stickEvent || f.chEvent || f.extEvent || f.limitEvent;
  // Stores happen only when some flag is set, so the usual call with no event only reads.
  if (any) [[unlikely]] f.polEvent = f.clbEvent = f.stickEvent = f.chEvent = f.extEvent = f.limitEvent = 0;
  return any;
}

void clearRangeMissed(InstanceBlock& block) {
  EventFlags& f = block.eventFlags;
  f.clbRangeMissed = f.stickRangeMissed = f.limitRangeMissed = 0;
}

void reportRangeWarnings(InstanceBlock& block) {
  EventFlags& f = block.eventFlags;
  // The instance name may take 259 characters: these notices get a buffer
  // that holds them whole rather than the usual 260 bytes.
  if (f.clbRangeMissed) {
    f.clbRangeMissed = 0;
    reportInstance(block, SeverityNotice, kLongMessageCapacity,
                   "Viscous range of Coulomb friction not hit due to hmin at t = %.18g s!", block.time);
  }
  // This notice prints the time with %.24g, the other two with %.18g.
  if (f.stickRangeMissed) {
    f.stickRangeMissed = 0;
    reportInstance(block, SeverityNotice, kLongMessageCapacity, "Stick range not hit due to hmin at t = %.24g s!",
                   block.time);
  }
  if (f.limitRangeMissed) {
    f.limitRangeMissed = 0;
    reportInstance(block, SeverityNotice, kLongMessageCapacity,
                   "Linear position range not hit due to hmin at t = %.18g s!", block.time);
  }
}

}  // namespace quorvel

/*
 * Counts engine inactivity from the last look whose work count differed from the one before.
 */
#include "EngineWait.h"

namespace nolva {

EngineWait::EngineWait(TimePoint start)
    : cap_(start + kWebViewWaitCap), worked_(start), nextLook_(start + kEngineLookInterval) {}

void EngineWait::Look(TimePoint now, std::uint64_t work) {
  nextLook_ = now + kEngineLookInterval;
  // First look: baseline only, no progress.
  if (!work_) {
    work_ = work;
    return;
  }
  if (work == *work_) return;
  work_ = work;
  worked_ = now;
}

}  // namespace nolva

/*
 * Keeps the newest segment start for each target value, so announce can raise its answer to the
 * largest one still counting.
 */
#include "edgecast/src/resource/target_need.h"

#include <algorithm>

namespace edgecast::resource {

void LiveTarget::note(const std::vector<TargetNeed>& needs) {
  for (const TargetNeed& need : needs) {
    uint64_t& newest = newestNeeding[need.seconds];
    newest = std::max(newest, need.start);
  }
}

int LiveTarget::announce(int own, uint64_t firstStart, uint64_t now, uint64_t idleSeconds) {
  if (fresh(now, idleSeconds)) {
    // Placed afresh: nobody reads on from an earlier answer.
    since = firstStart > kLookBackTicks ? firstStart - kLookBackTicks : 0;
    announced = 0;
  }
  announcedAt = now;
  announced = std::max(announced, own);
  // Targets run from the largest down, so the first recent enough wins: with announced 2 and needs
  // of 3 and 4 since the start, the answer is 4.
  for (auto it = newestNeeding.rbegin(); it != newestNeeding.rend() && it->first > announced; ++it) {
    if (it->second >= *since) {
      announced = it->first;
      break;
    }
  }
  return announced;
}

int LiveTarget::ahead(int own, const std::vector<TargetNeed>& needs, uint64_t firstStart, uint64_t now,
                      uint64_t idleSeconds) const {
  // Both calls change the object, hence a copy.
  LiveTarget copy = *this;
  copy.note(needs);
  return copy.announce(own, firstStart, now, idleSeconds);
}

}  // namespace edgecast::resource

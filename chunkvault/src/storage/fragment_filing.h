#pragma once
// Where the push receiver (StorageWorker) files the fragments it received: the table of
// resources implements it. A connection's id is its source; one resource takes fragments
// from one source at a time.

#include <cstdint>
#include <string>

#include "transport/resource/fragment.h"

namespace chunkvault::storage {

class FragmentFiling {
 public:
  virtual ~FragmentFiling() = default;

  // The connection that is the source of resource `rid`; -1 when it has none or there is
  // no such resource.
  virtual int64_t currentSource(const std::string& rid) const = 0;
  // Files a fragment that came on connection `clientId` into its resource (made when new);
  // its payload may be moved away. The sequence number of the new entry when a media
  // fragment was filed, 0 otherwise (an init fragment, or the resource has another source
  // or refused it).
  virtual uint32_t fileFragment(int64_t clientId, ::resource::Fragment& fragment) = 0;
  // Connection `clientId` ended: it is no longer the source of any resource.
  virtual void releaseSource(int64_t clientId) = 0;
};

}  // namespace chunkvault::storage

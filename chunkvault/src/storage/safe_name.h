#pragma once
// The one check for names that arrive from outside (resource ids, data model names) before
// they become part of a path; the rule is the transport layer's, shared with the ingest
// program (transport/resource/resource_id.h).

#include "transport/resource/resource_id.h"

namespace chunkvault::storage {

using ::resource::isSafeName;
using ::resource::printableName;

}  // namespace chunkvault::storage

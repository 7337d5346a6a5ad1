#pragma once
// Reading a file data model's directory tree back: the resources, their init and entry
// directories, and the init and index files of one of them. What does not fit the
// layout is passed over with a Warning; a file-system error ends a scan with an Error
// and the part of the answer found so far. Nothing is created, changed or removed.
//
//   {directory}/{rid}/{T}.init/{track}.init
//   {directory}/{rid}/{T}/{track}.fmp4, {track}.index      T = "%Y-%m-%d-%H-%M-%S", UTC

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "chunkvault/src/storage/data_model.h"

namespace chunkvault::storage {

// Seconds since the epoch of a directory name, read as a UTC date and time; 0 when the
// name gives no time after the epoch. Independent of the host's time zone.
uint64_t syncTimeFromName(const std::string& name);
// A track id as written in file names: optional sign, decimal digits, below 2^32 ("-"
// negates modulo 2^32).
std::optional<uint32_t> trackIdFromText(const std::string& text);

std::set<std::string> scanResourceNames(const std::string& directory);
SyncTimeSets scanResourceEntries(const std::string& directory, const std::string& rid);
TrackBytes scanInitFragments(const std::string& directory, const std::string& rid, uint64_t syncTime);
TrackBytes scanStreamIndexes(const std::string& directory, const std::string& rid, uint64_t syncTime);

}  // namespace chunkvault::storage

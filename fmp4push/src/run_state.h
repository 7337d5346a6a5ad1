#pragma once
// What a run of fmp4push keeps for the next one in a small text file, so that a pusher
// restarted under a running encoder (an upgrade, a crash) goes on with the time line it
// pushed: the same origins, so that what the storage holds already is refused there as sent
// again, unchanged, and every later segment keeps its time and number.
//
//   fmp4push::RunState state;                       // from the keeper and the tracks
//   std::string error;
//   if (!fmp4push::writeRunState(path, state, error)) warn(error);
//   auto before = fmp4push::readRunState(path, error);  // nothing: none, or `error` says why
//
// The file is written whole under another name and renamed over the one before, so a crash
// leaves the old state or the new one, never a part. A file that does not read as one is
// not used (with the reason).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fmp4push/src/origin_keeper.h"

namespace fmp4push {

struct RunState {
  std::optional<uint64_t> given;  // the --origin the run was given, if any
  OriginKeeper::State keeper;
  struct Track {
    uint16_t id = 0;
    uint64_t wraps = 0;     // its decode times' wraps so far (track_stamper.h)
    uint64_t initTime = 0;  // the storage time its init is in force from
  };
  std::vector<Track> tracks;
};

// An origin (1/10000 s) as seconds since 1970, with the part of a second where it has one
// ("1700000000", "1700000000.2500"); nothing for a text that is not one.
std::string originText(uint64_t origin);
std::optional<uint64_t> parseOrigin(std::string_view text);

std::string formatRunState(const RunState& state);
// Nothing, with the reason in `error`, for a text that is not one.
std::optional<RunState> parseRunState(std::string_view text, std::string& error);

bool writeRunState(const std::filesystem::path& path, const RunState& state, std::string& error);
// Nothing with `error` empty when there is no file.
std::optional<RunState> readRunState(const std::filesystem::path& path, std::string& error);

// Where a run keeps its state unless told: beside the first track's playlist, named after the
// resource and the storage it pushes to (two pushers of one encoder to two storages keep
// theirs apart).
std::filesystem::path defaultRunStatePath(const std::filesystem::path& playlist, const std::string& resource,
                                          const std::string& host, int port);

}  // namespace fmp4push

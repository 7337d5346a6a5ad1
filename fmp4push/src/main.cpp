// fmp4push: a small live packager's pusher. It follows the fMP4 HLS output of an encoder
// (ffmpeg's "-f hls -hls_segment_type fmp4", one media playlist per track), moves each
// segment's decode times onto the storage clock and pushes the tracks of one resource to
// a storage server's push port, as init frames and fragment frames; with --subtitles it
// adds a subtitle track with one cue per segment of the first track.
//
//   fmp4push --storage 127.0.0.1:7000 --resource cam2
//            --track 1=/tmp/cam2/video/index.m3u8 --track 2=/tmp/cam2/audio/index.m3u8
//            [--subtitles 3=subtitles-init.mp4] [--origin <seconds since 1970>] [--state FILE]
//
// The origin is the storage time of the encoder's decode time 0. By default it is taken when
// the first track's playlist first lists a segment: so that the newest segment listed ends
// no later than the wall clock (an encoder that has run for a while), never ahead of it. A
// pusher restarted under a running encoder goes on with the origins the run before kept in its
// state file (run_state.h), so nothing it stored is stored again at another time. A run whose
// decode times go on keeps its origin through whatever its playlists show (a discontinuity, a
// file written again, another init name: its init is read again). An encoder whose decode times
// start over or go back (stopped and started again, restarted after a crash) begins a new source
// session, its origin taken again at the clock and after what was pushed (origin_keeper.h);
// nothing is pushed to begin more than a segment past the wall clock (it waits, with a line
// saying why; a run held back more than a few segments moves back towards it, by parts of a
// second where need be: origins are kept in 1/10000 s, --origin and new sessions' whole
// seconds), and a track's decode times that wrap go on on its own line. A fragment's push
// sequence is the grid cell of the encoder's target duration that it starts in, so two
// fmp4push with the same origin push the same numbers. Each segment is read as soon as its
// playlist lists it and queued for the storage, so a storage that is away for a while (up to the queue's bound) misses nothing. Only regular files under each
// playlist's directory are read, each bounded in size; a name that is not one is refused
// with a line saying why. Runs until SIGINT or SIGTERM: playlists that ended are watched for
// the encoder's next run.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/signals.h"
#include "fmp4push/src/grid_numbering.h"
#include "fmp4push/src/origin_keeper.h"
#include "fmp4push/src/playlist_follower.h"
#include "fmp4push/src/run_state.h"
#include "fmp4push/src/segment_pusher.h"
#include "fmp4push/src/track_stamper.h"
#include "transport/resource/fragment.h"
#include "transport/resource/resource_id.h"
#include "transport/resource/subtitle_entry.h"
#include "transport/resource/time_units.h"

namespace fmp4push {
namespace {

constexpr std::chrono::milliseconds kPollStep{100};

struct Track {
  uint16_t id = 0;
  std::unique_ptr<PlaylistFollower> follower;
  std::optional<TrackStamper> stamper;
  std::vector<uint8_t> init;
  bool ended = false;        // its playlist ended, as last read
  uint64_t origin = 0;       // its segments' origin (1/10000 s), see origin_keeper.h
  uint64_t initTime = 0;     // the storage time its init is in force from
  bool initChanged = false;  // its init changed; pushed again with its next segment
  uint64_t wraps = 0;        // its decode times wrapped so many times (track_stamper.h)
};

// What waits for the wall clock at most: segments that would begin more than a segment past
// it (origin_keeper.h).
constexpr size_t kMaxHeldBytes = size_t{64} << 20;

struct Options {
  std::string host;
  int port = 0;
  std::string resource;
  std::optional<uint64_t> origin;  // none: taken from the encoder's first segment
  std::vector<std::pair<uint16_t, std::string>> tracks;
  std::optional<std::pair<uint16_t, std::string>> subtitles;
  std::optional<std::string> state;  // where the run keeps its state (default: beside the first playlist)
};

// The usage, as --help prints it and as a refused command line is followed by.
const char kUsage[] =
    "Usage: fmp4push --storage HOST:PORT --resource ID --track ID=PLAYLIST [--track ID=PLAYLIST ...]\n"
    "                [--subtitles ID=INIT.mp4] [--origin SECONDS] [--state FILE]\n"
    "       fmp4push --version | --help\n"
    "options:\n"
    "  --storage HOST:PORT     the storage server's push port\n"
    "  --resource ID           the resource id (at most 30 letters, digits, '.', '_', '-'; not starting with '.')\n"
    "  --track ID=PLAYLIST     a track (0-255) and the encoder's fMP4 HLS media playlist; the first is the main one\n"
    "  --subtitles ID=INIT.mp4 a subtitle track with one cue per segment of the first track, and its init segment\n"
    "  --origin SECONDS        the storage time (seconds since 1970) of decode time 0 (default: the newest segment listed at start ends now)\n"
    "  --state FILE            where a run keeps the time line it pushed for the next one (default: .fmp4push-ID-HOST-PORT.state beside the first playlist)\n"
    "  -v [ --version ]        show version\n"
    "  -h [ --help ]           show this help\n";

// The origin (whole seconds, in 1/10000 s) that puts the end of `segment` (decode times from the
// encoder) at or before the wall clock: the newest segment an encoder lists is complete, so
// it ended at the latest now.
std::optional<uint64_t> originEndingNow(const TrackStamper& stamper, const std::vector<uint8_t>& segment) {
  auto stamped = stamper.stamp(segment, 0);
  if (!stamped) return std::nullopt;
  const uint64_t end = stamped->syncTime + stamped->duration;
  const uint64_t now = ::resource::wallClockTicks();
  return end >= now ? 0 : (now - end) / kTicksPerSecond * kTicksPerSecond;
}

// "ID=VALUE" with ID a track number of 0 to 255 (a push frame carries one byte of it).
std::optional<std::pair<uint16_t, std::string>> trackArgument(const std::string& text) {
  const size_t eq = text.find('=');
  if (eq == 0 || eq == std::string::npos || eq + 1 == text.size()) return std::nullopt;
  try {
    size_t used = 0;
    const unsigned long id = std::stoul(text.substr(0, eq), &used);
    if (used != eq || id > 255) return std::nullopt;
    return std::make_pair(static_cast<uint16_t>(id), text.substr(eq + 1));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// What the command line asks for: push with the options, show the help or the version, or
// nothing (refused, with the reason).
struct CommandLine {
  enum class Action { Push, Help, Version, Refused } action = Action::Refused;
  Options options;
  std::string reason;
};

CommandLine refused(std::string reason) {
  CommandLine c;
  c.reason = std::move(reason);
  return c;
}

CommandLine parse(int argc, char* argv[]) {
  CommandLine c;
  Options& o = c.options;
  bool help = false;
  bool version = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      help = true;
      continue;
    }
    if (arg == "--version" || arg == "-v") {
      version = true;
      continue;
    }
    if (arg != "--storage" && arg != "--resource" && arg != "--origin" && arg != "--track" &&
        arg != "--subtitles" && arg != "--state") {
      if (arg.rfind("-", 0) == 0) return refused("unrecognised option '" + arg + "'");
      return refused("stray argument '" + arg + "'");
    }
    if (i + 1 >= argc) return refused("the required argument for option '" + arg + "' is missing");
    const std::string value = argv[++i];
    const std::string bad = "the argument ('" + value + "') for option '" + arg + "' is invalid";
    if (arg == "--storage") {
      const size_t colon = value.rfind(':');
      if (colon == std::string::npos || colon == 0) return refused(bad);
      o.host = value.substr(0, colon);
      try {
        o.port = std::stoi(value.substr(colon + 1));
      } catch (const std::exception&) {
        return refused(bad);
      }
      if (o.port <= 0 || o.port > 65535) return refused(bad);
    } else if (arg == "--resource") {
      // The storages file a resource under its id as a directory name and refuse every
      // fragment of an id that is not one safe name: refused here, before anything is pushed.
      if (!::resource::isSafeResourceId(value))
        return refused("the argument ('" + ::resource::printableName(value) + "') for option '" + arg +
                       "' is invalid: a resource id is one name of at most " +
                       std::to_string(::resource::kMaxResourceIdSize) +
                       " letters, digits, '.', '_' and '-', not starting with '.'");
      o.resource = value;
    } else if (arg == "--origin") {
      try {
        o.origin = std::stoull(value);
      } catch (const std::exception&) {
        return refused(bad);
      }
      // Kept in 1/10000 s: an origin past what that holds is none.
      if (*o.origin > std::numeric_limits<uint64_t>::max() / kTicksPerSecond / 4) return refused(bad);
    } else if (arg == "--state") {
      o.state = value;
    } else if (arg == "--track") {
      auto t = trackArgument(value);
      if (!t) return refused(bad);
      o.tracks.push_back(*t);
    } else {
      o.subtitles = trackArgument(value);
      if (!o.subtitles) return refused(bad);
    }
  }
  if (help) {
    c.action = CommandLine::Action::Help;
  } else if (version) {
    c.action = CommandLine::Action::Version;
  } else if (o.host.empty()) {
    return refused("the option '--storage' is required");
  } else if (o.resource.empty()) {
    return refused("the option '--resource' is required");
  } else if (o.tracks.empty()) {
    return refused("the option '--track' is required");
  } else {
    c.action = CommandLine::Action::Push;
  }
  return c;
}

std::vector<uint8_t> frame(const Options& o, uint64_t origin, uint16_t track, uint32_t sequence, uint64_t time,
                           uint64_t duration, const std::vector<uint8_t>& payload) {
  resource::Fragment f;
  f.rid = o.resource;
  f.sessionId = static_cast<int32_t>(origin / kTicksPerSecond);
  f.trackId = track;
  f.sequenceNum = sequence;
  f.syncTime = time;
  f.fragmentTime = time;
  f.duration = duration;
  return resource::serializeFragment(f, payload.data(), payload.size());
}

int run(int argc, char* argv[]) {
  const CommandLine commandLine = parse(argc, argv);
  switch (commandLine.action) {
    case CommandLine::Action::Help:
      std::cout << kUsage << std::flush;
      return 0;
    case CommandLine::Action::Version:
      std::cout << "Fmp4push version: " << VEXA_VERSION << std::endl;
      return 0;
    case CommandLine::Action::Refused:
      // As the services: the reason, then the usage, on standard error; exit code 2.
      std::cerr << "fmp4push: " << commandLine.reason << "\n" << kUsage << std::flush;
      return 2;
    case CommandLine::Action::Push:
      break;
  }
  const Options& o = commandLine.options;
  if (!installSignalHandlers()) return 1;

  std::vector<Track> tracks;
  for (const auto& [id, playlist] : o.tracks) {
    Track t;
    t.id = id;
    t.follower = std::make_unique<PlaylistFollower>(playlist);
    tracks.push_back(std::move(t));
  }
  std::vector<uint8_t> subtitleInit;
  if (o.subtitles) {
    if (const std::string error = readRegularFile(o.subtitles->second, subtitleInit); !error.empty()) {
      std::cerr << "fmp4push: cannot read " << o.subtitles->second << ": " << error << std::endl;
      return 1;
    }
  }
  // A track's init, as its playlist names it; false (said on standard error) when it cannot
  // be read or stamped by.
  auto takeInit = [](Track& t, const PlaylistFollower::Step& step) {
    if (const std::string error = readListedFile(t.follower->directory(), step.initName, t.init); !error.empty()) {
      std::cerr << "fmp4push: " << t.follower->path() << ": init \"" << step.initName << "\" refused: " << error
                << std::endl;
      return false;
    }
    auto stamper = TrackStamper::fromInit(t.init);
    if (!stamper) {
      std::cerr << "fmp4push: " << step.init << ": " << stamper.error().message << std::endl;
      return false;
    }
    t.stamper = *stamper;
    return true;
  };
  // A listed segment's bytes; nothing (said on standard error) when it is refused or gone.
  auto readSegment = [](const Track& t,
                        const PlaylistFollower::Segment& segment) -> std::optional<std::vector<uint8_t>> {
    std::vector<uint8_t> bytes;
    if (const std::string error = readListedFile(t.follower->directory(), segment.name, bytes); !error.empty()) {
      std::cerr << "fmp4push: " << t.follower->path() << ": segment \"" << segment.name << "\" refused: " << error
                << "; skipped" << std::endl;
      return std::nullopt;
    }
    return bytes;
  };
  // A long playlist is followed from its newest segments.
  auto tellOlder = [](const Track& t, const PlaylistFollower::Step& step) {
    if (step.older != 0)
      std::cerr << "fmp4push: the playlist of track " << t.id << " lists " << step.older
                << " segments before the newest " << kNewestSegments << ": following from these" << std::endl;
  };
  // An encoder that stops ends its playlists; they are watched on for its next run.
  auto tellEnded = [](Track& t, const PlaylistFollower::Step& step) {
    if (step.ended && !t.ended)
      std::cerr << "fmp4push: the playlist of track " << t.id
                << " ended (#EXT-X-ENDLIST): watching it for the encoder's next run" << std::endl;
    t.ended = t.ended || step.ended;
  };
  // Without --origin: the origin that puts the newest segment of a step at the wall clock.
  auto originFrom = [&](const Track& t, const std::vector<PlaylistFollower::Segment>& segments) {
    for (auto s = segments.rbegin(); s != segments.rend(); ++s) {
      std::vector<uint8_t> bytes;
      if (!readListedFile(t.follower->directory(), s->name, bytes).empty()) continue;
      if (auto origin = originEndingNow(*t.stamper, bytes)) return *origin;
    }
    return static_cast<uint64_t>(std::time(nullptr)) * kTicksPerSecond;
  };

  // What the run before kept: its time line is gone on with (run_state.h), unless it was given
  // another --origin.
  const std::filesystem::path statePath =
      o.state ? std::filesystem::path(*o.state)
              : defaultRunStatePath(o.tracks.front().second, o.resource, o.host, o.port);
  std::optional<RunState> before;
  {
    std::string why;
    before = readRunState(statePath, why);
    if (!why.empty())
      std::cerr << "fmp4push: " << statePath.string() << " is not used: " << why << "; starting afresh" << std::endl;
    if (before && before->given != o.origin) {
      std::cerr << "fmp4push: " << statePath.string() << " was kept by a run given "
                << (before->given ? "--origin " + std::to_string(*before->given) : std::string("no --origin"))
                << ": starting afresh" << std::endl;
      before.reset();
    }
  }

  // Every track's init first: the storage files fragments against the init in force. The
  // origin, unless given or gone on with, waits for the first track's first segment.
  std::vector<std::vector<PlaylistFollower::Segment>> early(tracks.size());
  uint64_t targetDuration = 0;  // the first track's
  for (size_t i = 0; i < tracks.size() && !stopRequested.load();) {
    Track& t = tracks[i];
    PlaylistFollower::Step step = t.follower->poll();
    if (!step.init.empty()) {
      if (!takeInit(t, step)) return 1;
      if (i == 0) targetDuration = step.targetDuration;
    }
    tellOlder(t, step);
    tellEnded(t, step);
    early[i].insert(early[i].end(), step.segments.begin(), step.segments.end());
    // The init first; for the first track without an origin, a segment as well.
    if (!t.stamper || (i == 0 && !o.origin && !before && early[0].empty())) {
      std::this_thread::sleep_for(kPollStep);
      continue;
    }
    ++i;
  }
  if (stopRequested.load()) return 0;
  const uint64_t firstOrigin = before     ? before->keeper.origin
                               : o.origin ? *o.origin * kTicksPerSecond
                                          : originFrom(tracks[0], early[0]);
  for (Track& t : tracks) {
    t.origin = firstOrigin;
    t.initTime = firstOrigin;
    if (!before) continue;
    for (const auto& k : before->keeper.tracks)
      if (k.id == t.id) t.origin = k.origin;
    for (const auto& r : before->tracks)
      if (r.id == t.id) {
        t.wraps = r.wraps;
        t.initTime = r.initTime;
      }
  }

  // Each track's init at the time it is in force from (the first segment of its session, or
  // the first after it changed in a run that goes on); the subtitles' from the first track's
  // session on.
  uint64_t subtitleInitTime = tracks[0].initTime;
  auto initFrames = [&] {
    std::vector<std::vector<uint8_t>> frames;
    for (const Track& t : tracks) frames.push_back(frame(o, t.origin, t.id, 0, t.initTime, 0, t.init));
    if (o.subtitles)
      frames.push_back(frame(o, tracks[0].origin, o.subtitles->first, 0, subtitleInitTime, 0, subtitleInit));
    return frames;
  };
  SegmentPusher sender(o.host, o.port, initFrames());
  // A fragment's push sequence is the cell of the grid of the encoder's target duration that
  // it starts in on the storage clock (grid_numbering.h): the fragments of the tracks that
  // cover the same span carry the same number, which is how the storage's readers put them
  // together into one segment, and every pusher with the same origin numbers alike.
  GridNumbering numbering(targetDuration);
  // The origin of each segment, told by its decode times (origin_keeper.h).
  OriginKeeper keeper(firstOrigin, numbering.gridSeconds() * kTicksPerSecond);
  keeper.originGiven(o.origin.has_value());
  // A held run moves back by parts of a second the tracks' time scales say exactly.
  auto timescales = [&] {
    std::vector<uint32_t> all;
    for (const Track& t : tracks) all.push_back(t.stamper->timescale());
    return all;
  };
  keeper.grain(grainFor(timescales()));
  if (before) keeper.resume(before->keeper);
  std::cerr << "fmp4push: pushing " << o.resource << " (" << tracks.size() << " tracks"
            << (o.subtitles ? " and subtitles" : "") << ") to " << o.host << ":" << o.port << ", origin "
            << originText(firstOrigin)
            << (before      ? " (going on with the time line of the run before, kept in " + statePath.string() + ")"
                : o.origin ? ""
                           : " (the newest segment listed ends at the wall clock)")
            << ", numbered on a grid of " << numbering.gridSeconds() << " s" << std::endl;

  // The state the next run goes on from, written whenever a read placed something.
  bool stateTold = false;
  auto keepState = [&] {
    RunState state;
    state.given = o.origin;
    state.keeper = keeper.state();
    for (const Track& t : tracks) state.tracks.push_back({t.id, t.wraps, t.initTime});
    std::string error;
    if (!writeRunState(statePath, state, error) && !stateTold) {
      stateTold = true;
      std::cerr << "fmp4push: cannot keep the run's state in " << statePath.string() << ": " << error
                << " (a restarted fmp4push then takes its origin afresh; --state names another file)" << std::endl;
    }
  };

  // What goes to the storage, in order: new init frames, and segments (stamped as they go),
  // each held back while it would begin more than a segment past the wall clock (an encoder
  // writing faster than real time, a given origin ahead of the encoder), at most kMaxHeldBytes.
  struct InitAt {
    uint64_t origin = 0;
    uint64_t time = 0;
  };
  struct Outgoing {
    std::vector<InitAt> inits;  // not empty: init frames replacing the ones before (tracks, then subtitles)
    size_t track = 0;
    std::string path;
    std::vector<uint8_t> bytes;  // as the encoder wrote them
    SegmentSpan span;            // on the encoder's time line, its wraps included
    uint64_t wraps = 0;
    uint64_t origin = 0;
    uint64_t syncTime() const { return origin + span.start; }
  };
  std::deque<Outgoing> outgoing;
  size_t heldBytes = 0;
  bool toldHeld = false;  // a segment was held back since the queue was last empty
  // Segments not kept for the bound: said as they go, at most once a minute.
  uint64_t refusedHeld = 0;  // not said yet
  uint64_t refusedAll = 0;
  std::optional<std::chrono::steady_clock::time_point> refusedTold;
  auto tellRefused = [&](bool now) {
    if (refusedHeld == 0) return;
    const auto at = std::chrono::steady_clock::now();
    if (!now && refusedTold && at - *refusedTold < std::chrono::minutes(1)) return;
    std::cerr << "fmp4push: " << refusedHeld << " segments were not stored (" << refusedAll
              << " in all): they came while " << kMaxHeldBytes / (1024 * 1024) << " MiB were held back" << std::endl;
    refusedHeld = 0;
    refusedTold = at;
  };
  auto currentInits = [&] {
    std::vector<InitAt> inits;
    for (const Track& t : tracks) inits.push_back({t.origin, t.initTime});
    if (o.subtitles) inits.push_back({tracks[0].origin, subtitleInitTime});
    return inits;
  };
  auto send = [&](Outgoing& out) {
    if (!out.inits.empty()) {
      std::vector<std::vector<uint8_t>> frames;
      for (size_t k = 0; k < tracks.size(); ++k)
        frames.push_back(frame(o, out.inits[k].origin, tracks[k].id, 0, out.inits[k].time, 0, tracks[k].init));
      if (o.subtitles)
        frames.push_back(frame(o, out.inits.back().origin, o.subtitles->first, 0, out.inits.back().time, 0,
                               subtitleInit));
      sender.replaceInits(std::move(frames));
      return;
    }
    const Track& t = tracks[out.track];
    const uint64_t syncTime = out.syncTime();
    auto stamped = t.stamper->stamp(std::move(out.bytes), out.origin, out.wraps);
    keeper.left(t.id, syncTime, static_cast<bool>(stamped));
    if (!stamped) {
      std::cerr << "fmp4push: " << out.path << ": " << stamped.error().message << "; skipped" << std::endl;
      return;
    }
    const uint32_t sequence = numbering.next(t.id, stamped->syncTime);
    sender.push(frame(o, out.origin, t.id, sequence, stamped->syncTime, stamped->duration, stamped->bytes));
    if (out.track != 0 || !o.subtitles) return;
    const std::string cue =
        resource::subtitleEntry(stamped->syncTime, stamped->duration, "Cue " + std::to_string(sequence));
    sender.push(frame(o, out.origin, o.subtitles->first, sequence, stamped->syncTime, stamped->duration,
                      std::vector<uint8_t>(cue.begin(), cue.end())));
  };
  // Sends what no longer waits, in order.
  auto release = [&] {
    const uint64_t now = ::resource::wallClockTicks();
    while (!outgoing.empty() &&
           (!outgoing.front().inits.empty() || !keeper.ahead(outgoing.front().syncTime(), now))) {
      heldBytes -= outgoing.front().bytes.size();
      send(outgoing.front());
      outgoing.pop_front();
    }
    if (outgoing.empty()) {
      tellRefused(true);
      toldHeld = false;
    } else {
      tellRefused(false);
    }
  };
  // Why a segment begins ahead of the wall clock, and what to do about it, as fits what was
  // given: an --origin still in force, or an encoder faster than real time.
  auto aheadAdvice = [&](const Track& t, uint64_t syncTime) {
    if (o.origin && keeper.sessions() == 0)
      return "--origin " + std::to_string(*o.origin) + " puts the encoder's decode time " +
             std::to_string((syncTime - t.origin) / kTicksPerSecond) +
             " s there: give the storage time of its decode time 0, or leave --origin out to take the origin from the "
             "wall clock";
    return std::string(
        "the encoder writes faster than real time (ffmpeg reading a file or a generator needs -re to write in real "
        "time), or its clock runs ahead of the wall clock");
  };
  auto queueSegment = [&](Outgoing out) {
    const Track& t = tracks[out.track];
    const uint64_t now = ::resource::wallClockTicks();
    const uint64_t syncTime = out.syncTime();
    if (!outgoing.empty() || keeper.ahead(syncTime, now)) {
      if (heldBytes + out.bytes.size() > kMaxHeldBytes) {
        keeper.left(t.id, syncTime, false);
        if (refusedAll++ == 0) {
          std::cerr << "fmp4push: " << out.path << " is not stored: " << kMaxHeldBytes / (1024 * 1024)
                    << " MiB of segments ahead of the wall clock are held back already" << std::endl;
          refusedTold = std::chrono::steady_clock::now();
        } else {
          ++refusedHeld;
        }
        tellRefused(false);
        return;
      }
      if (!toldHeld && keeper.ahead(syncTime, now)) {
        toldHeld = true;
        std::cerr << "fmp4push: " << out.path << " would begin " << (syncTime - now) / kTicksPerSecond
                  << " s past the wall clock (origin " << originText(out.origin)
                  << "): held back until it begins within a segment of it; " << aheadAdvice(t, syncTime)
                  << std::endl;
      }
    }
    heldBytes += out.bytes.size();
    outgoing.push_back(std::move(out));
    release();
  };
  auto queueInits = [&] {
    Outgoing inits;
    inits.inits = currentInits();
    outgoing.push_back(std::move(inits));
    release();
  };
  // Everything moved `ticks` back (OriginKeeper: a run held back too long): the tracks, and
  // what waits, which goes after new init frames of the session that makes.
  auto shiftBack = [&](uint64_t ticks) {
    for (Track& t : tracks) {
      t.origin -= std::min(t.origin, ticks);
      // In force no earlier than after the last segment sent (which the storage keeps).
      t.initTime = std::max(t.initTime - std::min(t.initTime, ticks), keeper.sentStart(t.id) + 1);
    }
    subtitleInitTime = tracks[0].initTime;
    for (Outgoing& out : outgoing) {
      out.origin -= std::min(out.origin, ticks);
      for (InitAt& i : out.inits) {
        i.origin -= std::min(i.origin, ticks);
        i.time -= std::min(i.time, ticks);
      }
    }
    Outgoing inits;
    inits.inits = currentInits();
    outgoing.push_front(std::move(inits));
  };

  // Each segment is read at once (a sliding playlist deletes it later), placed by its decode
  // times and queued, whatever the storage is doing.
  auto pushSegments = [&](size_t index, const PlaylistFollower::Step& step) {
    Track& t = tracks[index];
    std::vector<const PlaylistFollower::Segment*> read;
    std::vector<std::vector<uint8_t>> bytes;
    std::vector<OriginKeeper::Listed> listed;
    for (const auto& segment : step.segments) {
      auto b = readSegment(t, segment);
      if (!b) continue;
      auto span = t.stamper->span(*b, t.wraps);
      if (!span) {
        std::cerr << "fmp4push: " << segment.path << ": " << span.error().message << "; skipped" << std::endl;
        continue;
      }
      listed.push_back(OriginKeeper::listed(segment.sequence, segment.name, *span, *b));
      if (auto wrapped = t.stamper->span(*b, t.wraps + 1)) listed.back().wrapped = *wrapped;
      read.push_back(&segment);
      bytes.push_back(std::move(*b));
    }
    if (listed.empty()) return;
    const std::vector<OriginKeeper::Placement> placed =
        keeper.place(t.id, listed, step.listedAgainBelow, ::resource::wallClockTicks());
    const auto again = std::count_if(placed.begin(), placed.end(), [](const auto& p) { return p.again; });
    if (again != 0)
      std::cerr << "fmp4push: " << again << " segments of track " << t.id
                << " are listed again as they were pushed: not pushed again" << std::endl;
    // A run moved back: what waits moves with it first.
    uint64_t shift = 0;
    for (const auto& p : placed) shift += p.shift;
    if (shift != 0) shiftBack(shift);
    bool wrapped = false;
    for (size_t k = 0; k < placed.size(); ++k) {
      const OriginKeeper::Placement& p = placed[k];
      if (p.again) continue;
      const uint64_t wraps = t.wraps + (p.wrapped ? 1 : 0);
      const SegmentSpan span = p.wrapped && listed[k].wrapped ? *listed[k].wrapped : listed[k].span;
      if (p.wrapped && !wrapped) {
        wrapped = true;
        std::cerr << "fmp4push: the decode times of track " << t.id << " wrap at \"" << read[k]->name
                  << "\": it goes on on its own time line, origin " << originText(p.origin) << std::endl;
      }
      if (p.newSession || p.joined) {
        std::ostringstream line;
        if (p.shift != 0) {
          line << "fmp4push: track " << t.id << " at \"" << read[k]->name << "\" (" << p.why
               << "): a new source session, origin " << originText(p.origin) << ", "
               << originText(p.shift) << " s back (what waits goes with it)";
        } else {
          line << "fmp4push: track " << t.id << " starts over at \"" << read[k]->name << "\" (" << p.why << "): ";
          if (p.newSession)
            line << "a new source session, origin " << originText(p.origin)
                 << " (its newest segment ends at the wall clock, after what was pushed)";
          else
            line << "in the source session track " << keeper.sessionTrack() << " began, origin "
                 << originText(p.origin);
        }
        std::cerr << line.str() << std::endl;
        // Its init is in force from its first segment, after everything stored before.
        t.origin = p.origin;
        t.initTime = p.origin + span.start;
        t.initChanged = false;
        if (index == 0) subtitleInitTime = t.initTime;
        if (p.shift == 0) queueInits();
      } else if (t.initChanged) {
        // Another init in a run that goes on: in force from this segment on.
        t.initChanged = false;
        t.initTime = p.origin + span.start;
        queueInits();
      }
      Outgoing out;
      out.track = index;
      out.path = read[k]->path;
      out.bytes = std::move(bytes[k]);
      out.span = span;
      out.wraps = wraps;
      out.origin = p.origin;
      queueSegment(std::move(out));
    }
    if (wrapped) ++t.wraps;
    keepState();
  };

  for (size_t i = 0; i < tracks.size(); ++i) {
    PlaylistFollower::Step first;
    first.segments = std::move(early[i]);
    pushSegments(i, first);
  }
  // Playlists that ended are watched on: an encoder stopped and started again rewrites them.
  while (!stopRequested.load()) {
    for (size_t i = 0; i < tracks.size(); ++i) {
      Track& t = tracks[i];
      PlaylistFollower::Step step = t.follower->poll();
      if (step.restarted) {
        // What the playlist shows of a new run; whether the encoder started over is told by
        // the decode times of the segments that follow.
        std::cerr << "fmp4push: the playlist of track " << t.id << " shows a new run (" << step.why
                  << "; media sequence "
                  << (step.segments.empty() ? step.previous : step.segments.front().sequence) << " after "
                  << step.previous << "): its init is read again; its decode times tell whether the encoder "
                  << "started over" << std::endl;
        t.ended = false;
        tellOlder(t, step);
      }
      if (!step.init.empty()) {  // only a new run hands out an init after the start
        const std::vector<uint8_t> before = t.init;
        if (!takeInit(t, step)) return 1;
        if (t.init != before) t.initChanged = true;
        keeper.grain(grainFor(timescales()));
      }
      if (step.skipped != 0)
        std::cerr << "fmp4push: " << step.skipped << " segments of track " << t.id << " left the playlist unseen"
                  << std::endl;
      pushSegments(i, step);
      tellEnded(t, step);
    }
    release();
    std::this_thread::sleep_for(kPollStep);
  }
  tellRefused(true);
  return 0;
}

}  // namespace
}  // namespace fmp4push

int main(int argc, char* argv[]) { return fmp4push::run(argc, argv); }

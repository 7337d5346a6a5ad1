#pragma once
// Cuts the byte stream of one source into segments of a target duration, timed by the
// program clock of its first program.
//
// The transport-stream processor appends every accepted byte in stream order, whole
// packets only. Before appending a packet that matters for cutting it calls
// beforePacket(): with the wall-clock time (ms) of the PCR the packet carries, and/or
// saying that the packet starts a PES packet of the program's main stream (its video, or
// its audio when it has no video) and whether that is a random access point. A cut hands
// the bytes gathered so far to the segment callback, so every segment ends just before
// such a packet and the next one begins with it.
//
// Cuts fall on the grid of the target duration in output time (transport/resource/
// segment_grid.h: cells of the target from the epoch, a time a few ms before a line counting
// as on it): a segment is due at the first random access point of the main stream whose time
// lies in a later cell than the segment's start; for a program without such a stream, at the
// first PCR packet that does. So two segmenters fed the same packets with times that agree
// cut at the same packets whichever packet each started at, from the first cut on (the first
// segment of each is a partial one), and a keyframe that came late does not move the cuts
// after it. A keyframe in the segment's own cell (a scene cut) cuts nothing. A segment that
// begins in the cell the one before it began in (after a loss that ended within that cell,
// a break, the size limit) stands for the next cell: it runs to the first keyframe in a cell
// after that one, so it may last up to two targets, and the cuts and numbers after it stay
// those of the grid. (The resource numbers each segment by its cell, or the number before it
// + 1 where that is not more: the cell it stands for.) Only where no
// random access point at all came for two targets (counted from the last one, or from the
// segment's start) is the segment cut before the next PES start of the main stream; when the
// main stream starts no PES packet for three targets, before the next PCR packet. Segment
// times are those of the PCRs (the time of a packet is that of the last PCR up to it): a cut
// between two PCRs takes the time of the last one, so a segment never claims time it does
// not hold. One exception: a keyframe whose own packet carries no PCR lies somewhere within
// the PCR interval after the last PCR (the longest of the last few steps between PCRs, at
// most kLongestPcrIntervalMs); where a line of the grid falls within that interval it is
// taken as on the line, and cuts (or opens a segment) with the line's time. An encoder
// locked to the clock whose multiplex sends the PCR in packets of its own puts its keyframes
// on the lines while their last PCRs trail them by anything up to that interval; timed by
// the last PCR alone, every one that trailed by more than the grid's few ms of tolerance
// would fall in the cell before and double a segment. The interval is read from the
// stream's timestamps, so every ingest of them decides alike (an ingest that has seen fewer
// than two PCRs lets such a keyframe open nothing). Targets over
// resource::kLongestGridSeconds cut and number on that grid.
//
// A break in the time line (the converter's discontinuity, or a time going back) closes
// the open segment at the last PCR before it, with the time it holds, and the next segment
// says it follows a break. A step of more than kMaxPcrStepMs between two PCRs (input lost
// while the source's clock went on) closes the open segment the same way, and the next one
// goes on in the same time line. Where the input begins, and after such a break or hole, the
// frames of the main stream before its first random access point are dropped with what came
// before them (their pictures cannot be decoded without the frames before): the next segment
// opens with that keyframe (after the tables ahead of it when no such frame came), at its
// time, so every segment of a stream with keyframes begins with one and the hole in the time
// line is the loss plus the frames before that keyframe. Where none comes for two
// targets, the segment opens at the next PES start all the same (three targets without one:
// at the next PCR packet). Reaching the size limit cuts the segment before the last PES start
// of the main stream (or, when there is none, right there), with the time it holds. finish()
// hands over the open segment when the source stops.
//
// append(), beforePacket() and finish() run on the source's reader thread;
// setTargetDuration() may be called from any thread.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace feedtap::hls {

class HlsSegmenter {
 public:
  // (start time in ms since the epoch, duration in ms, the segment's bytes). The bytes
  // are the segmenter's reused buffer: copy or move out what is kept.
  using SegmentCallback = std::function<void(long, unsigned long, std::vector<uint8_t>&&)>;

  static constexpr uint32_t kDefaultTargetDuration = 10;
  // Bytes a segment may hold per second of target duration (64 Mbit/s on average).
  static constexpr uint64_t kBytesPerTargetSecond = 8000000;
  // The longest step between two PCRs that is no hole in the input (a compliant multiplex
  // sends one at least every 100 ms; the timestamp converter takes a longer step as a hole).
  static constexpr int64_t kMaxPcrStepMs = 1000;
  // The longest PCR interval a compliant multiplex has: a keyframe whose packet carries no
  // PCR is placed on a line of the grid at most this far after the last PCR.
  static constexpr int64_t kLongestPcrIntervalMs = 100;
  // How many of the last steps between PCRs measure the PCR interval.
  static constexpr size_t kPcrStepsMeasured = 8;

  // What the processor tells about the packet it is about to append.
  struct Packet {
    long time = -1;              // wall-clock ms of the PCR it carries; -1 for none
    bool discontinuity = false;  // that PCR broke the time line (re-anchored)
    bool boundary = false;       // it starts a PES packet of the main stream
    bool randomAccess = false;   // that PES packet is a random access point
  };

  explicit HlsSegmenter(SegmentCallback callback);

  void setTargetDuration(int seconds);
  uint32_t getTargetDuration() const { return targetDuration.load(std::memory_order_relaxed); }
  // The grid segments are cut and numbered on, in seconds: the target duration, held to 1 to
  // resource::kLongestGridSeconds (a longer target cuts and numbers on the longest grid, as
  // every reader of the numbers recognises it).
  static uint32_t gridSecondsFor(uint32_t target);
  uint32_t getGridSeconds() const { return gridSecondsFor(getTargetDuration()); }

  // Whether the stream has a main stream whose PES starts are reported: cuts then wait for
  // them; without one they happen before PCR packets.
  void setCutAtBoundaries(bool on) { cutAtBoundaries = on; }

  void append(const uint8_t* bytes, size_t size);
  // Called before the packet's bytes are appended; may cut.
  void beforePacket(const Packet& packet);
  // Whether beforePacket(packet) would close the open segment on a break in the time line
  // or a hole (the packet's time goes back, broke the line, or lies more than kMaxPcrStepMs
  // past the last).
  bool breaksAt(const Packet& packet) const;
  // Hands the open segment over as the last one (the source stops).
  void finish();

  // For inspection: the start of the current segment (0 before the first time) and the
  // bytes gathered so far.
  int64_t getStart() const { return start; }
  // During the segment callback: the segment begins after a break in the time line (the
  // source restarted or jumped), so its timestamps do not continue the previous ones.
  bool segmentFollowsBreak() const { return followsBreak; }
  // Whether the segmenter is dropping what the input sends until the main stream's next
  // random access point (the input began, or came back after a hole or a break).
  bool waitingForKeyframe() const { return waiting; }
  size_t getBufferedSize() const { return buffer.size(); }

 private:
  // The grid's cell in ms (never 0, whatever was set).
  int64_t cellMs() const;
  // The cell of the grid a time (ms) lies in.
  int64_t cellOf(int64_t time) const;
  // The PCR interval: the longest of the last steps between PCRs, up to
  // kLongestPcrIntervalMs (0 before two PCRs).
  int64_t pcrInterval() const;
  // The time a random access point of the main stream cuts or opens a segment at: the last
  // PCR's, or the line of the grid it may lie on when its packet carries no PCR.
  int64_t keyframeTime(const Packet& packet) const;
  void cut(int64_t at);
  // The segment begins at `at`: its start and the cell it stands for.
  void begin(int64_t at);
  // The input began, or came back after a break (`afterBreak`) or a hole, at `time`.
  void restartAt(int64_t time, bool afterBreak);
  // Opens the segment at `at` with the packet about to be appended.
  void open(int64_t at);

  SegmentCallback callback;
  std::atomic<uint32_t> targetDuration{kDefaultTargetDuration};
  bool followsBreak = false;
  // Waiting for the main stream's next random access point since waitSince, and dropping
  // the bytes (a frame that is none came first).
  bool waiting = false;
  bool dropping = false;
  int64_t waitSince = 0;
  int64_t start = 0;     // 0: no time seen yet
  int64_t lastTime = 0;  // time of the last PCR
  int64_t lastStep = 0;  // the last step between two PCRs, for a tail after the last one
  // The last steps between PCRs (0: none yet), for the PCR interval.
  std::array<int64_t, kPcrStepsMeasured> recentSteps{};
  size_t stepIndex = 0;
  // The time of the last random access point of the main stream in the open segment (its
  // start when none came).
  int64_t keyTime = 0;
  // The cell of the grid the open segment stands for (of a grid of openTarget seconds), and
  // the one the last segment stood for (-1: none).
  int64_t openCell = 0;
  uint32_t openTarget = 0;
  int64_t lastCell = -1;
  bool cutAtBoundaries = false;
  std::vector<uint8_t> buffer;
  // Where the last PES start of the main stream lies in the buffer (0: none since the cut)
  // and the time there: where the size limit cuts.
  size_t boundaryOffset = 0;
  int64_t boundaryTime = 0;
};

}  // namespace feedtap::hls

#pragma once
// The text of a "/time" answer, written entry by entry straight from the stored entries
// into a few blocks of memory that go out as they are (one piece each), never joined into
// one string: an archive answer of 100,000 entries (about 21 MB) costs neither an entry
// record per entry nor a copy when a string outgrows its room. The bytes are those of
// api::writeEntryAnswer and api::writeTracksAnswer (transport/api/time_answer.h) for the
// same entries; the storage writes no string values (no "resource_id"), so nothing is
// escaped.
//
//   TimeAnswerText text(entries.size());
//   text.beginEntryAnswer();                    // {"entry":
//   for (...) text.entry(*entry, track, initTime);
//   text.endEntries();                          // ] (or "" after no entry)
//   text.endAnswer();                           // }\n
//   res->writePieces(200, {}, text.pieces(), keeper holding `text`);
//
// Several tracks: beginTracksAnswer(), then per track beginTrack(id), its entries and
// endEntries(), then endAnswer().
//
// Memory: blocks of kBlockSize go back to a process-wide free list when the text is
// destroyed (at most kKeptBlocks of them, 32 MiB) and are taken from there again, so a large
// answer writes into memory that is already mapped instead of faulting in fresh pages,
// which costs more than writing the text itself.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace chunkvault::resource {

class ResourceEntry;

class TimeAnswerText {
 public:
  // Blocks after the first are this large.
  static constexpr size_t kBlockSize = size_t{1} << 20;
  // Free blocks kept for the next answers, process-wide.
  static constexpr size_t kKeptBlocks = 32;

  // expectedEntries sizes the first block, so a small answer takes one small block.
  explicit TimeAnswerText(size_t expectedEntries = 0);

  TimeAnswerText(const TimeAnswerText&) = delete;
  TimeAnswerText& operator=(const TimeAnswerText&) = delete;
  TimeAnswerText(TimeAnswerText&& other) noexcept;
  TimeAnswerText& operator=(TimeAnswerText&&) = delete;
  ~TimeAnswerText();

  // {"entry":
  void beginEntryAnswer();
  // {"tracks":  (a track member follows, or endAnswer() writes "")
  void beginTracksAnswer();
  // "<track>":  (a comma before every member but the first)
  void beginTrack(uint16_t track);
  // One entry object of the array in progress (the "[" before the first).
  void entry(const ResourceEntry& entry, uint16_t track, std::optional<uint64_t> initTime);
  // Ends the array in progress: "]", or "" when it got no entry.
  void endEntries();
  // }\n  after an entry answer; }}\n after a tracks answer with members, else ""}\n.
  void endAnswer();

  // The text as written so far, in order.
  std::vector<std::string_view> pieces() const;
  size_t size() const { return size_; }
  // Free blocks on the process-wide list (tests).
  static size_t keptBlocks();
  // The whole text in one string (tests, logs).
  std::string str() const;

 private:
  // Room for `bytes` more at pos_, in a new block when the current one is short.
  void reserve(size_t bytes);
  void put(std::string_view text);

  struct Block {
    std::unique_ptr<char[]> bytes;
    size_t capacity = 0;
    size_t used = 0;
  };
  std::vector<Block> blocks_;
  size_t firstBlock_;
  size_t size_ = 0;
  char* pos_ = nullptr;
  char* end_ = nullptr;
  size_t arrayCount_ = 0;   // entries of the array in progress
  size_t trackCount_ = 0;   // members of a tracks answer
  bool tracks_ = false;
};

}  // namespace chunkvault::resource

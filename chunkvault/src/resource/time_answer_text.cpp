/*
 * Writes JSON directly into raw memory blocks through a cursor, pos_, bounded by end_. Each writer
 * first calls reserve for contiguous room, then advances pos_ and size_ together. The counters
 * choose brackets and commas, so calls must follow the nesting of the answer: begin, entries,
 * endEntries, endAnswer. Full-size blocks are recycled through a mutex-guarded list shared by the
 * process.
 */
#include "chunkvault/src/resource/time_answer_text.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <mutex>

#include "chunkvault/src/resource/resource_entry.h"

namespace chunkvault::resource {

namespace {

// The longest entry object: its fixed text and ten numbers of at most 20 digits.
constexpr size_t kMaxEntryText = 400;
// What an entry usually takes (timestamps of 14 digits, small sizes and sequences).
constexpr size_t kTypicalEntryText = 224;
constexpr size_t kSmallestBlock = 512;

// Copies a string literal without its terminating NUL.
template <size_t N>
inline char* copy(char* p, const char (&text)[N]) {
  std::memcpy(p, text, N - 1);
  return p + N - 1;
}

// The largest uint64_t has 20 digits, so the conversion cannot run out of room; no NUL is written.
inline char* number(char* p, uint64_t value) {
  return std::to_chars(p, p + 20, value).ptr;
}

// Free blocks of kBlockSize bytes.
struct FreeBlocks {
  std::mutex mutex;
  std::vector<std::unique_ptr<char[]>> blocks;
};

FreeBlocks& freeBlocks() {
  static FreeBlocks* list = new FreeBlocks;  // never destroyed: texts may outlive statics
  return *list;
}

// A recycled block still holds the bytes of an earlier text, so readers must stay within the used
// length.
std::unique_ptr<char[]> takeBlock(size_t size) {
  if (size == TimeAnswerText::kBlockSize) {
    FreeBlocks& list = freeBlocks();
    std::lock_guard<std::mutex> lock(list.mutex);
    if (!list.blocks.empty()) {
      auto block = std::move(list.blocks.back());
      list.blocks.pop_back();
      return block;
    }
  }
  // Not value-initialised: only written bytes are ever read.
  return std::unique_ptr<char[]>(new char[size]);
}

}  // namespace

// For example, 0 entries give 64, raised to 512; 10 give 2304; 5000 give 1120064, cut to 1048576.
TimeAnswerText::TimeAnswerText(size_t expectedEntries)
    : firstBlock_(std::clamp(64 + expectedEntries * kTypicalEntryText, kSmallestBlock, kBlockSize)) {}

// The cursor can be taken over as it is because moving the block list does not move the character
// arrays it points into.
TimeAnswerText::TimeAnswerText(TimeAnswerText&& other) noexcept
    : blocks_(std::move(other.blocks_)),
      firstBlock_(other.firstBlock_),
      size_(other.size_),
      pos_(other.pos_),
      end_(other.end_),
      arrayCount_(other.arrayCount_),
      trackCount_(other.trackCount_),
      tracks_(other.tracks_) {
  other.blocks_.clear();
  other.size_ = 0;
  // With both pointers null the source has no room left, so it cannot write into blocks it gave
  // away.
  other.pos_ = other.end_ = nullptr;
}

TimeAnswerText::~TimeAnswerText() {
  FreeBlocks& list = freeBlocks();
  std::lock_guard<std::mutex> lock(list.mutex);
  for (auto& block : blocks_) {
    // Blocks of other sizes, and those beyond the limit, are freed with blocks_.
    if (block.capacity != kBlockSize || list.blocks.size() >= kKeptBlocks) continue;
    list.blocks.push_back(std::move(block.bytes));
  }
}

size_t TimeAnswerText::keptBlocks() {
  FreeBlocks& list = freeBlocks();
  std::lock_guard<std::mutex> lock(list.mutex);
  return list.blocks.size();
}

void TimeAnswerText::reserve(size_t bytes) {
  if (static_cast<size_t>(end_ - pos_) >= bytes) return;
  if (!blocks_.empty()) {
    Block& last = blocks_.back();
    // The fill level is recorded only when a block is left; until then pos_ stands for it.
    last.used = static_cast<size_t>(pos_ - last.bytes.get());
  }
  Block block;
  // A request larger than the normal size gets a block of its own, which is not recycled later.
  block.capacity = std::max(bytes, blocks_.empty() ? firstBlock_ : kBlockSize);
  block.bytes = takeBlock(block.capacity);
  pos_ = block.bytes.get();
  end_ = pos_ + block.capacity;
  blocks_.push_back(std::move(block));
}

void TimeAnswerText::put(std::string_view text) {
  reserve(text.size());
  std::memcpy(pos_, text.data(), text.size());
  pos_ += text.size();
  size_ += text.size();
}

void TimeAnswerText::beginEntryAnswer() {
  tracks_ = false;
  arrayCount_ = 0;
  put("{\"entry\":");
}

void TimeAnswerText::beginTracksAnswer() {
  tracks_ = true;
  trackCount_ = 0;
  put("{\"tracks\":");
}

void TimeAnswerText::beginTrack(uint16_t track) {
  // The longest member start, a comma, two quotes, five digits and a colon, takes 9 bytes.
  reserve(16);
  char* p = pos_;
  *p++ = trackCount_++ == 0 ? '{' : ',';
  *p++ = '"';
  p = number(p, track);
  *p++ = '"';
  *p++ = ':';
  size_ += static_cast<size_t>(p - pos_);
  pos_ = p;
  arrayCount_ = 0;
}

void TimeAnswerText::entry(const ResourceEntry& e, uint16_t track, std::optional<uint64_t> initTime) {
  // One worst-case reservation covers all the unchecked copies below and keeps an entry within a
  // single block.
  reserve(kMaxEntryText);
  char* p = pos_;
  *p++ = arrayCount_++ == 0 ? '[' : ',';
  // Each literal closes the quote of the value before it, so leaving out initTime still gives
  // valid JSON.
  p = copy(p, "{\"offset\":\"");
  p = number(p, e.offset);
  p = copy(p, "\",\"dataSize\":\"");
  p = number(p, e.dataSize);
  p = copy(p, "\",\"syncTime\":\"");
  p = number(p, e.syncTime);
  p = copy(p, "\",\"fragmentTime\":\"");
  p = number(p, e.fragmentTime);
  p = copy(p, "\",\"duration\":\"");
  p = number(p, e.duration);
  p = copy(p, "\",\"sequence\":\"");
  p = number(p, e.sequence);
  p = copy(p, "\",\"avgBitrate\":\"");
  p = number(p, e.avgBitrate);
  p = copy(p, "\",\"peakBitrate\":\"");
  p = number(p, e.peakBitrate);
  p = copy(p, "\",\"track_id\":\"");
  p = number(p, track);
  if (initTime) {
    p = copy(p, "\",\"initTime\":\"");
    p = number(p, *initTime);
  }
  p = copy(p, "\"}");
  size_ += static_cast<size_t>(p - pos_);
  pos_ = p;
}

void TimeAnswerText::endEntries() {
  // The first entry writes the "[", so without entries there is nothing to close and the value
  // becomes an empty string.
  put(arrayCount_ == 0 ? std::string_view("\"\"") : std::string_view("]"));
  arrayCount_ = 0;
}

void TimeAnswerText::endAnswer() {
  if (!tracks_) {
    put("}\n");
  } else {
    // The first beginTrack opened the inner object, hence two closing braces only when a track was
    // written.
    put(trackCount_ == 0 ? std::string_view("\"\"}\n") : std::string_view("}}\n"));
  }
}

// The views point into the blocks, so they are valid only while those blocks are owned; text
// written later is not covered.
std::vector<std::string_view> TimeAnswerText::pieces() const {
  std::vector<std::string_view> out;
  out.reserve(blocks_.size());
  for (size_t i = 0; i < blocks_.size(); ++i) {
    const Block& b = blocks_[i];
    const size_t used = i + 1 == blocks_.size() ? static_cast<size_t>(pos_ - b.bytes.get()) : b.used;
    if (used != 0) out.emplace_back(b.bytes.get(), used);
  }
  return out;
}

std::string TimeAnswerText::str() const {
  std::string out;
  out.reserve(size_);
  for (auto piece : pieces()) out.append(piece);
  return out;
}

}  // namespace chunkvault::resource

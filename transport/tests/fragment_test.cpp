#include "transport/resource/fragment.h"

#include <gtest/gtest.h>

#include <cstring>

#include <algorithm>
#include <functional>
#include <random>
#include <sstream>
#include <tuple>

#include "transport/tests/test_support.h"

namespace {

using resource::Fragment;
using resource::FragmentReader;

Fragment makeFragment(std::string rid, uint32_t sequence, std::vector<uint8_t> payload, uint16_t track = 0) {
  Fragment f;
  f.rid = std::move(rid);
  f.sessionId = -7;
  f.trackId = track;
  f.sequenceNum = sequence;
  f.syncTime = 17000000000000ULL + sequence;
  f.fragmentTime = 17000000000000ULL + sequence;
  f.duration = sequence == 0 ? 0 : 20000;
  f.avgBitrate = 11;
  f.peakBitrate = 22;
  f.data = std::make_shared<std::vector<uint8_t>>(std::move(payload));
  return f;
}

// What a reader must give back for a frame, in comparable form.
using Seen = std::tuple<std::string, std::string, int32_t, uint16_t, uint32_t, uint64_t, uint64_t, uint64_t,
                        uint64_t, uint64_t, bool, std::vector<uint8_t>>;

Seen seen(const Fragment& f) {
  return {f.rid, f.nameSuffix, f.sessionId, f.trackId, f.sequenceNum, f.syncTime, f.fragmentTime,
          f.duration, f.avgBitrate, f.peakBitrate, f.forwarded, f.data ? *f.data : std::vector<uint8_t>{}};
}

std::vector<uint8_t> bytesOf(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

void append(std::vector<uint8_t>& to, const std::vector<uint8_t>& more) { to.insert(to.end(), more.begin(), more.end()); }

// Three frames back to back: an init frame with the one byte 0x47, a frame whose id
// carries a suffix and a 16-bit track id, and one with a larger payload.
struct ThreeFrames {
  ThreeFrames() {
    std::vector<uint8_t> big(5000);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
    Fragment a = makeFragment("cam1", 0, {0x47});
    Fragment b = makeFragment("cam1/archive", 1, bytesOf("payload with tra-ta-t inside"), 300);
    Fragment c = makeFragment("cam2", 2, big, 1);
    for (const Fragment* f : {&a, &b, &c}) append(bytes, resource::serializeFragment(*f));
    expected = {seen(a), seen(b), seen(c)};
    std::get<0>(expected[1]) = "cam1";
    std::get<1>(expected[1]) = "archive";
    frameSizes = {119, 118 + 28, 118 + 5000};
  }
  std::vector<uint8_t> bytes;
  std::vector<Seen> expected;
  std::vector<size_t> frameSizes;
};

// Feeds `chunks` to a FragmentReader and collects every fragment.
std::vector<Seen> readWithReader(const std::vector<std::vector<uint8_t>>& chunks,
                                 resource::FrameLosses losses = {}) {
  FragmentReader reader(resource::fragmentMarker(), std::move(losses));
  std::vector<Seen> out;
  for (const auto& chunk : chunks) {
    reader.append(chunk.data(), chunk.size());
    while (auto f = reader.next()) out.push_back(seen(*f));
  }
  return out;
}

// The plain caller: one buffer, erase what parseFragment consumed, call again.
std::vector<Seen> readWithParse(const std::vector<std::vector<uint8_t>>& chunks, size_t* left = nullptr) {
  std::vector<uint8_t> buffer;
  std::vector<Seen> out;
  for (const auto& chunk : chunks) {
    append(buffer, chunk);
    for (;;) {
      auto [f, consumed] = resource::parseFragment(buffer, resource::fragmentMarker());
      EXPECT_LE(consumed, buffer.size());
      buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(consumed));
      if (f) out.push_back(seen(*f));
      if (consumed == 0 || buffer.empty()) break;
    }
  }
  if (left) *left = buffer.size();
  return out;
}

std::vector<std::vector<uint8_t>> splitAt(const std::vector<uint8_t>& bytes, std::vector<size_t> cuts) {
  std::vector<std::vector<uint8_t>> chunks;
  size_t from = 0;
  cuts.push_back(bytes.size());
  for (size_t cut : cuts) {
    chunks.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.begin() + static_cast<std::ptrdiff_t>(cut));
    from = cut;
  }
  return chunks;
}

TEST(PushFrame, GoldenBytes) {
  Fragment f;
  f.rid = "cam1";
  f.sessionId = 0x01020304;
  f.trackId = 0x0102;
  f.sequenceNum = 0x0A0B0C0D;
  f.syncTime = 0x1112131415161718ULL;
  f.fragmentTime = 0x2122232425262728ULL;
  f.duration = 20000;  // 0x4E20
  f.avgBitrate = 1;
  f.peakBitrate = 0xFFFFFFFFFFFFFFFFULL;
  f.data = std::make_shared<std::vector<uint8_t>>(std::vector<uint8_t>{0xAA, 0xBB});

  std::vector<uint8_t> expected = {'t', 'r', 'a', '-', 't', 'a', '-', 't', 'a',  // marker
                                   2, 0, 0, 0, 0, 0, 0, 0,                       // payload length
                                   'c', 'a', 'm', '1'};
  expected.resize(67, 0);                                                      // rest of the id field
  append(expected, {0x04, 0x03, 0x02, 0x01});                                  // session id
  append(expected, {0x02, 0x01});                                              // track id
  append(expected, {0x00});                                                    // reserved
  append(expected, {0x0D, 0x0C, 0x0B, 0x0A});                                  // sequence
  append(expected, {0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11});          // sync time
  append(expected, {0x28, 0x27, 0x26, 0x25, 0x24, 0x23, 0x22, 0x21});          // fragment time
  append(expected, {0x20, 0x4E, 0, 0, 0, 0, 0, 0});                            // duration
  append(expected, {1, 0, 0, 0, 0, 0, 0, 0});                                  // avg bitrate
  append(expected, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});          // peak bitrate
  ASSERT_EQ(expected.size(), resource::kFragmentHeaderSize);
  append(expected, {0xAA, 0xBB});

  EXPECT_EQ(resource::serializeFragment(f), expected);
  // The encoder for payloads held elsewhere writes the same bytes.
  Fragment header = f;
  header.data.reset();
  const uint8_t payload[] = {0xAA, 0xBB};
  EXPECT_EQ(resource::serializeFragment(header, payload, 2), expected);
}

// Byte 73 carries the forwarded flag in its bit 0; the other bits are not read, and every other
// byte of the frame is what a frame without the flag holds.
TEST(PushFrame, TheForwardedFlagIsBitZeroOfByte73) {
  const Fragment plain = makeFragment("cam1", 5, {1, 2, 3}, 2);
  Fragment forwarded = plain;
  forwarded.forwarded = true;
  const auto plainFrame = resource::serializeFragment(plain);
  const auto forwardedFrame = resource::serializeFragment(forwarded);
  ASSERT_EQ(forwardedFrame.size(), plainFrame.size());
  for (size_t i = 0; i < plainFrame.size(); ++i) {
    EXPECT_EQ(forwardedFrame[i], i == 73 ? 0x01 : plainFrame[i]) << "byte " << i;
  }
  struct Case {
    uint8_t byte73;
    bool forwarded;
  };
  for (const Case c : {Case{0x00, false}, Case{0x01, true}, Case{0xFE, false}, Case{0xFF, true}}) {
    auto frame = plainFrame;
    frame[73] = c.byte73;
    auto [parsed, consumed] = resource::parseFragment(frame, resource::fragmentMarker());
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->forwarded, c.forwarded) << int(c.byte73);
    Fragment expected = plain;
    expected.forwarded = c.forwarded;
    EXPECT_EQ(seen(*parsed), seen(expected)) << int(c.byte73);
  }
}

TEST(PushFrame, RoundTripKeepsEveryFieldAndWideTrackIds) {
  for (uint16_t track : {0, 44, 255, 256, 300, 65535}) {
    Fragment f = makeFragment("res", 9, {1, 2, 3}, track);
    const auto frame = resource::serializeFragment(f);
    auto [parsed, consumed] = resource::parseFragment(frame, resource::fragmentMarker());
    ASSERT_TRUE(parsed) << track;
    EXPECT_EQ(consumed, frame.size());
    EXPECT_EQ(seen(*parsed), seen(f)) << track;
  }
}

TEST(PushFrame, WriterCutsLongIdsAndDropsTheSuffix) {
  Fragment f = makeFragment(std::string(60, 'r'), 1, {});
  f.nameSuffix = "model";
  const auto frame = resource::serializeFragment(f);
  ASSERT_EQ(frame.size(), resource::kFragmentHeaderSize);
  auto [parsed, consumed] = resource::parseFragment(frame, resource::fragmentMarker());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->rid, std::string(50, 'r'));
  EXPECT_EQ(parsed->nameSuffix, "");
  ASSERT_TRUE(parsed->data);
  EXPECT_TRUE(parsed->data->empty());
}

TEST(PushFrame, ResourceIdSplitting) {
  struct Case {
    std::string field, rid, suffix;
  };
  const Case cases[] = {{"abc/def", "abc", "def"}, {"/abc", "/abc", ""},    {"abc/", "abc/", ""},
                        {"a/b/c", "a", "b/c"},     {"", "", ""},            {std::string(50, 'x'), std::string(50, 'x'), ""}};
  for (const auto& c : cases) {
    Fragment f = makeFragment(c.field, 1, {7});
    auto [parsed, consumed] = resource::parseFragment(resource::serializeFragment(f), resource::fragmentMarker());
    ASSERT_TRUE(parsed) << c.field;
    EXPECT_EQ(parsed->rid, c.rid) << c.field;
    EXPECT_EQ(parsed->nameSuffix, c.suffix) << c.field;
  }
}

TEST(PushFrame, InitFrameIsReadOnceAll119BytesAreThere) {
  const auto frame = resource::serializeFragment(makeFragment("cam", 0, {0x47}));
  ASSERT_EQ(frame.size(), 119u);
  for (size_t n = 0; n < frame.size(); ++n) {
    std::vector<uint8_t> part(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(n));
    auto [f, consumed] = resource::parseFragment(part, resource::fragmentMarker());
    EXPECT_FALSE(f) << n;
    EXPECT_EQ(consumed, 0u) << n;
  }
  auto [f, consumed] = resource::parseFragment(frame, resource::fragmentMarker());
  ASSERT_TRUE(f);
  EXPECT_EQ(consumed, 119u);
  EXPECT_EQ(*f->data, std::vector<uint8_t>{0x47});
}

TEST(PushFrame, TwoFramesInOneBufferComeOneCallEach) {
  ThreeFrames t;
  auto [first, c1] = resource::parseFragment(t.bytes, resource::fragmentMarker());
  ASSERT_TRUE(first);
  EXPECT_EQ(c1, t.frameSizes[0]);
  std::vector<uint8_t> rest(t.bytes.begin() + static_cast<std::ptrdiff_t>(c1), t.bytes.end());
  auto [second, c2] = resource::parseFragment(rest, resource::fragmentMarker());
  ASSERT_TRUE(second);
  EXPECT_EQ(c2, t.frameSizes[1]);
  EXPECT_EQ(seen(*second), t.expected[1]);
}

TEST(PushFrame, EveryChunkingGivesTheSameFragments) {
  ThreeFrames t;
  const size_t second = t.frameSizes[0];
  const size_t third = second + t.frameSizes[1];
  std::vector<uint8_t> garbage = bytesOf("garbage tra-ta-");  // ends in a false start of a marker

  struct Case {
    const char* name;
    std::vector<std::vector<uint8_t>> chunks;
  };
  std::vector<uint8_t> withGarbage = garbage;
  append(withGarbage, t.bytes);
  std::vector<std::vector<uint8_t>> bytewise;
  for (uint8_t b : t.bytes) bytewise.push_back({b});

  const std::vector<Case> cases = {
      {"whole", {t.bytes}},
      {"one byte pieces", bytewise},
      {"split inside a marker", splitAt(t.bytes, {second + 4, third + 8})},
      {"split inside a header", splitAt(t.bytes, {second + 10, second + 60, third + 117})},
      {"split inside a payload", splitAt(t.bytes, {third + 118, third + 2000, third + 4999})},
      {"garbage before", splitAt(withGarbage, {5, garbage.size() + 3})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(readWithReader(c.chunks), t.expected) << c.name;
    size_t left = 1;
    EXPECT_EQ(readWithParse(c.chunks, &left), t.expected) << c.name;
    EXPECT_EQ(left, 0u) << c.name;
  }
}

TEST(PushFrame, LargePayloadsComeWholeWhateverTheChunking) {
  // Payloads of a megabyte and more, cut at every place that matters.
  const size_t kMegabyte = 1024 * 1024;
  const size_t large = kMegabyte + 4321;
  std::vector<uint8_t> payload(large);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 13 + i / 251);
  Fragment small1 = makeFragment("s", 1, {1, 2, 3});
  Fragment big = makeFragment("big", 2, payload);
  Fragment exact = makeFragment("exact", 3, std::vector<uint8_t>(kMegabyte, 9));
  Fragment small2 = makeFragment("s", 4, {4});
  std::vector<uint8_t> stream = bytesOf("junk");
  for (const Fragment* f : {&small1, &big, &exact, &small2}) append(stream, resource::serializeFragment(*f));
  const std::vector<Seen> expected = {seen(small1), seen(big), seen(exact), seen(small2)};
  const size_t bigStart = 4 + 121;
  const size_t bigEnd = bigStart + 118 + large;

  const std::vector<std::vector<size_t>> cutTables = {
      {},                                                       // whole
      {bigStart + 5},                                           // inside the marker
      {bigStart + 100, bigStart + 117, bigStart + 118},         // inside and at the end of the header
      {bigStart + 118 + 1, bigStart + 118 + large / 2, bigEnd - 1, bigEnd + 200},  // inside payloads
  };
  for (const auto& cuts : cutTables) {
    EXPECT_EQ(readWithReader(splitAt(stream, cuts)), expected) << cuts.size();
  }
  std::vector<size_t> every64k;
  for (size_t at = 65536; at < stream.size(); at += 65536) every64k.push_back(at);
  EXPECT_EQ(readWithReader(splitAt(stream, every64k)), expected);

  // While the large payload fills, pending() counts its header and the bytes so far.
  FragmentReader reader;
  reader.append(stream.data(), bigStart + 118 + 1000);
  ASSERT_TRUE(reader.next());  // the first small frame
  EXPECT_FALSE(reader.next());
  EXPECT_EQ(reader.pending(), 118u + 1000u);
}

// Receives `stream` the way a push connection does: prepare, a scattered read of at most
// `readSize` bytes (fewer when the stream has fewer left), commit, then every fragment.
// `check` runs after each read.
std::vector<Seen> receiveScattered(FragmentReader& reader, const std::vector<uint8_t>& stream, size_t readSize,
                                   const std::function<void(const FragmentReader&)>& check = nullptr) {
  std::vector<Seen> out;
  size_t at = 0;
  while (at < stream.size()) {
    iovec parts[2];
    const size_t count = reader.prepare(readSize, parts);
    EXPECT_GE(count, 1u);
    size_t n = 0;
    for (size_t i = 0; i < count && at < stream.size(); ++i) {
      const size_t k = std::min(parts[i].iov_len, stream.size() - at);
      std::memcpy(parts[i].iov_base, stream.data() + at, k);
      at += k;
      n += k;
      if (k < parts[i].iov_len) break;
    }
    EXPECT_LE(n, readSize);
    reader.commit(n);
    while (auto f = reader.next()) out.push_back(seen(*f));
    if (check) check(reader);
  }
  return out;
}

TEST(PushFrame, ScatteredReadsOfEverySizeGiveTheSameFragments) {
  // Frames split at every byte boundary: reads of 1 byte; then reads of every size up to
  // two frames and a bit, so every cut of a frame and of the room offered is met.
  ThreeFrames t;
  std::vector<uint8_t> stream = bytesOf("junk!");
  for (int i = 0; i < 2; ++i) append(stream, t.bytes);
  std::vector<Seen> expected = t.expected;
  expected.insert(expected.end(), t.expected.begin(), t.expected.end());
  for (size_t readSize = 1; readSize <= 2 * (t.bytes.size() / 3) + 300; ++readSize) {
    FragmentReader reader;
    ASSERT_EQ(receiveScattered(reader, stream, readSize), expected) << readSize;
    EXPECT_EQ(reader.pending(), 0u) << readSize;
  }
}

TEST(PushFrame, SeveralFramesInOneReadComeOneCallEach) {
  ThreeFrames t;
  FragmentReader reader;
  iovec parts[2];
  ASSERT_EQ(reader.prepare(t.bytes.size(), parts), 1u);
  ASSERT_GE(parts[0].iov_len, t.bytes.size());  // the small frames fit the buffer's read
  std::memcpy(parts[0].iov_base, t.bytes.data(), t.bytes.size());
  reader.commit(t.bytes.size());
  std::vector<Seen> got;
  while (auto f = reader.next()) got.push_back(seen(*f));
  EXPECT_EQ(got, t.expected);
  EXPECT_EQ(reader.pending(), 0u);
}

// A payload is received straight into the fragment handed out: once its header is read,
// the next read's first range lies in that fragment's buffer, and only the bytes after
// the payload go to the reader's own buffer.
TEST(PushFrame, PayloadIsReceivedIntoTheFragmentsOwnBuffer) {
  std::vector<uint8_t> payload(100 * 1024);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 31 + i / 257);
  const Fragment first = makeFragment("cam", 1, payload);
  const Fragment second = makeFragment("cam", 2, {9, 8, 7});
  std::vector<uint8_t> stream = resource::serializeFragment(first);
  append(stream, resource::serializeFragment(second));

  FragmentReader reader;
  reader.append(stream.data(), resource::kFragmentHeaderSize + 10);
  EXPECT_FALSE(reader.next());
  iovec parts[2];
  ASSERT_EQ(reader.prepare(1 << 20, parts), 2u);
  EXPECT_EQ(parts[0].iov_len, payload.size() - 10);  // the rest of the payload
  EXPECT_LE(parts[1].iov_len, FragmentReader::kBufferRead);  // then a little for what follows
  uint8_t* const into = static_cast<uint8_t*>(parts[0].iov_base);
  std::memcpy(parts[0].iov_base, stream.data() + resource::kFragmentHeaderSize + 10, parts[0].iov_len);
  const size_t rest = stream.size() - resource::kFragmentHeaderSize - payload.size();
  ASSERT_GE(parts[1].iov_len, rest);
  std::memcpy(parts[1].iov_base, stream.data() + resource::kFragmentHeaderSize + payload.size(), rest);
  reader.commit(parts[0].iov_len + rest);
  auto a = reader.next();
  ASSERT_TRUE(a);
  EXPECT_EQ(seen(*a), seen(first));
  EXPECT_EQ(a->data->data() + 10, into);  // received where it is kept
  auto b = reader.next();
  ASSERT_TRUE(b);
  EXPECT_EQ(seen(*b), seen(second));
  EXPECT_FALSE(reader.next());
}

// What the reader holds allocated grows with the bytes that arrived, not with what a
// header claims, and is given back once a very large frame has gone.
TEST(PushFrame, ReaderMemoryGrowsOnlyWithArrivedBytes) {
  const Fragment claimed = makeFragment("big", 1, std::vector<uint8_t>(resource::kMaxFragmentPayload, 1));
  const auto frameBytes = resource::serializeFragment(claimed);
  FragmentReader reader;
  reader.append(frameBytes.data(), resource::kFragmentHeaderSize + 100);
  EXPECT_FALSE(reader.next());
  // The header claims 100 MiB: a first step is allocated, nothing near the claim.
  EXPECT_LE(reader.capacity(), FragmentReader::kFirstPayloadStep + FragmentReader::kBufferRead + 1024);
  EXPECT_EQ(reader.pending(), resource::kFragmentHeaderSize + 100);
  const std::vector<uint8_t> tail(frameBytes.begin() + resource::kFragmentHeaderSize + 100,
                                  frameBytes.begin() + 8 * 1024 * 1024);
  receiveScattered(reader, tail, 64 * 1024, [](const FragmentReader& r) {
    EXPECT_LE(r.capacity(), std::max(FragmentReader::kFirstPayloadStep, 2 * r.pending()) + FragmentReader::kBufferRead);
  });
  EXPECT_EQ(reader.pending(), 8u * 1024 * 1024);
  reader.clear();
  EXPECT_EQ(reader.capacity(), 0u);
  EXPECT_EQ(reader.pending(), 0u);

  // Frames of 200 KB one after the other: each payload gets its own buffer, of its size;
  // the reader's buffer stays at a read of what follows a payload.
  std::vector<uint8_t> stream;
  for (int i = 0; i < 20; ++i) append(stream, resource::serializeFragment(makeFragment("s", 1, std::vector<uint8_t>(200 * 1024, 2))));
  const auto each = receiveScattered(reader, stream, 1 << 20, [](const FragmentReader& r) {
    EXPECT_LE(r.capacity(), 200u * 1024 + FragmentReader::kBufferRead + resource::kFragmentHeaderSize);
  });
  EXPECT_EQ(each.size(), 20u);
  // A frame larger than the kept capacity, appended whole: the buffer goes once it is cut.
  const auto large = resource::serializeFragment(makeFragment("l", 1, std::vector<uint8_t>(FragmentReader::kKeptCapacity + 1, 3)));
  reader.append(std::vector<uint8_t>(large));
  auto f = reader.next();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->data->size(), FragmentReader::kKeptCapacity + 1);
  EXPECT_EQ(reader.capacity(), 0u);
}

TEST(PushFrame, RandomChunkingWithGarbageBetweenFrames) {
  ThreeFrames t;
  std::mt19937 rng(12345);
  for (int round = 0; round < 50; ++round) {
    std::vector<uint8_t> stream;
    std::vector<Seen> expected;
    for (int i = 0; i < 3; ++i) {
      std::vector<uint8_t> junk(rng() % 40);
      for (auto& b : junk) b = static_cast<uint8_t>('a' + rng() % 26);  // never a whole marker
      append(stream, junk);
      const size_t from = i == 0 ? 0 : (i == 1 ? t.frameSizes[0] : t.frameSizes[0] + t.frameSizes[1]);
      stream.insert(stream.end(), t.bytes.begin() + static_cast<std::ptrdiff_t>(from),
                    t.bytes.begin() + static_cast<std::ptrdiff_t>(from + t.frameSizes[i]));
      expected.push_back(t.expected[i]);
    }
    std::vector<size_t> cuts;
    for (size_t at = rng() % 300; at < stream.size(); at += 1 + rng() % 300) cuts.push_back(at);
    const auto chunks = splitAt(stream, cuts);
    EXPECT_EQ(readWithReader(chunks), expected) << round;
    EXPECT_EQ(readWithParse(chunks), expected) << round;
  }
}

TEST(PushFrame, GarbageWithoutMarkerIsConsumedButTheLastEightBytes) {
  std::vector<uint8_t> junk(1000, 'z');
  auto [f, consumed] = resource::parseFragment(junk, resource::fragmentMarker());
  EXPECT_FALSE(f);
  EXPECT_EQ(consumed, 992u);

  FragmentReader reader;
  for (int i = 0; i < 100; ++i) {
    reader.append(junk.data(), junk.size());
    EXPECT_FALSE(reader.next());
  }
  EXPECT_EQ(reader.pending(), 8u);
  // A marker split over the kept tail and the next chunk is still found.
  const auto frame = resource::serializeFragment(makeFragment("x", 1, {5}));
  std::vector<uint8_t> tail(frame.begin(), frame.begin() + 3);
  std::vector<uint8_t> more(frame.begin() + 3, frame.end());
  reader.append(tail.data(), tail.size());
  EXPECT_FALSE(reader.next());
  reader.append(more.data(), more.size());
  auto parsed = reader.next();
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->rid, "x");
  EXPECT_EQ(reader.pending(), 0u);
  EXPECT_EQ(reader.droppedBytes(), 100u * 1000u);
}

TEST(PushFrame, LostBytesAreReportedOncePerFrameAndNeverLogged) {
  testsupport::CapturedLog log;
  ThreeFrames t;
  std::vector<uint8_t> stream(30, 'q');
  append(stream, t.bytes);
  std::vector<std::vector<uint8_t>> bytewise;
  for (uint8_t b : stream) bytewise.push_back({b});
  std::vector<uint64_t> skipped;
  resource::FrameLosses losses;
  losses.skipped = [&skipped](uint64_t bytes) { skipped.push_back(bytes); };
  EXPECT_EQ(readWithReader(bytewise, losses), t.expected);
  EXPECT_EQ(skipped, std::vector<uint64_t>{30});
  EXPECT_EQ(log.text(), "");  // format code reports, the service logs
}

TEST(PushFrame, PayloadLengthCapAndCapPlusOne) {
  testsupport::CapturedLog log;
  Fragment f = makeFragment("big", 1, {});
  std::vector<uint8_t> header = resource::serializeFragment(f);
  const std::vector<uint8_t> junk = bytesOf("xyz");

  auto withLength = [&](uint64_t length) {
    std::vector<uint8_t> bytes = junk;
    append(bytes, header);
    for (int i = 0; i < 8; ++i) bytes[junk.size() + 9 + i] = static_cast<uint8_t>(length >> (8 * i));
    return bytes;
  };

  // Over the cap: the marker, the length field and the bytes before them are dropped.
  auto over = withLength(resource::kMaxFragmentPayload + 1);
  auto [none, consumed] = resource::parseFragment(over, resource::fragmentMarker());
  EXPECT_FALSE(none);
  EXPECT_EQ(consumed, junk.size() + 17);
  auto refusedCut = resource::cutFragment(over.data(), over.size(), resource::fragmentMarker());
  EXPECT_TRUE(refusedCut.refused);
  EXPECT_EQ(refusedCut.payloadLength, resource::kMaxFragmentPayload + 1);
  std::vector<uint64_t> refused;
  resource::FrameLosses losses;
  losses.refused = [&refused](uint64_t length) { refused.push_back(length); };
  {
    FragmentReader overReader(resource::fragmentMarker(), losses);
    overReader.append(over.data(), over.size());
    EXPECT_FALSE(overReader.next());
    EXPECT_EQ(refused, std::vector<uint64_t>{104857601});
  }

  // At the cap: the header is accepted and the reader waits for the whole payload.
  auto at = withLength(resource::kMaxFragmentPayload);
  auto cut = resource::cutFragment(at.data(), at.size(), resource::fragmentMarker());
  EXPECT_FALSE(cut.refused);
  EXPECT_FALSE(cut.fragment);
  EXPECT_EQ(cut.consumed, junk.size());
  EXPECT_EQ(cut.needed, resource::kFragmentHeaderSize + resource::kMaxFragmentPayload);
  FragmentReader reader(resource::fragmentMarker(), losses);
  reader.append(at.data(), at.size());
  EXPECT_FALSE(reader.next());
  EXPECT_EQ(reader.pending(), header.size());
  EXPECT_EQ(refused.size(), 1u);  // only the header over the cap
  EXPECT_EQ(log.text(), "");
}

TEST(PushFrame, RefusedHeaderResynchronisesOnTheNextMarker) {
  auto bad = resource::serializeFragment(makeFragment("bad", 1, {}));
  bad[16] = 0xFF;  // top byte of the payload length
  const auto good = resource::serializeFragment(makeFragment("good", 2, {1, 2}));
  std::vector<uint8_t> stream = bad;
  append(stream, good);
  FragmentReader reader;
  reader.append(stream.data(), stream.size());
  auto f = reader.next();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->rid, "good");
  EXPECT_EQ(reader.pending(), 0u);
}

TEST(Fragment, DumpLineAndTimeHelpers) {
  Fragment f = makeFragment("cam1", 3, {1, 2, 3, 4}, 2);
  std::ostringstream line;
  line << f;
  EXPECT_EQ(line.str(),
            "rid = [cam1], trackId = [2], syncTime = [17000000000003], fragmentTime = [17000000000003], "
            "duration = [20000], avgBitrate = [11], peakBitrate = [22], data size = [4]");
  Fragment empty;
  std::ostringstream line2;
  line2 << empty;
  EXPECT_EQ(line2.str(),
            "rid = [empty_resource], trackId = [65535], syncTime = [0], fragmentTime = [0], duration = [0], "
            "avgBitrate = [0], peakBitrate = [0], data size = [0]");
  EXPECT_EQ(resource::timeToSeconds(25000), 2u);
  EXPECT_FLOAT_EQ(resource::timeToSecondsFloat(25000), 2.5f);
}

}  // namespace

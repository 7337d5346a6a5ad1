// fMP4 init and media answers in their four forms, from stored fixture data, checked by
// ffmpeg and openssl and read back through our own MP4 reader.
#include "edgecast/src/server/mp4_segment_process.h"

#include <gtest/gtest.h>

#include <set>

#include "edgecast/src/encrypting/aes128_encrypt.h"
#include "edgecast/tests/test_support.h"
#include "mp4/fragment_reader.h"
#include "mp4/init_segment.h"
#include "mp4/tests/media_tools.h"

namespace edgecast::server {
namespace {

namespace fs = std::filesystem;
using BinaryType = Mp4SegmentProcess::BinaryType;
using InitForm = Mp4SegmentProcess::InitForm;
using Marker = http::request::ManifestRequest::Encryption;

// kKeyHex on the next definition spells these same sixteen bytes for the openssl and ffmpeg
// command lines, so the two must change together or the decryption checks fail.
const encrypting::Block kKey = {0x2B, 0x7E, 0x15, 0x16, 0x28, 0xAE, 0xD2, 0xA6,
                                0xAB, 0xF7, 0x15, 0x88, 0x09, 0xCF, 0x4F, 0x3C};
const char* kKeyHex = "2b7e151628aed2a6abf7158809cf4f3c";
const encrypting::Block kKid = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE,
                                0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};

// Copied byte by byte into a vector of char, the element type in which the segment code under test
// takes stored data.
std::vector<char> fileBytes(const fs::path& path) {
  auto bytes = mp4::test::readFile(path);
  return std::vector<char>(bytes.begin(), bytes.end());
}
std::vector<char> fixtureInit(const std::string& name) {
  return fileBytes(fs::path(VEXA_FIXTURES_DIR) / name / "init.mp4");
}
std::vector<char> fixtureMedia(const std::string& name, int index) {
  return fileBytes(fs::path(VEXA_FIXTURES_DIR) / name / ("seg-" + std::to_string(index) + ".m4s"));
}
// The first part is taken by value, so appending to it leaves the caller's fixture as it was, and
// calls can be nested to join three boxes.
std::vector<char> cat(std::vector<char> a, const std::vector<char>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// The stream is a temporary that is flushed and closed at the end of the statement, so a tool
// started on the next line finds the whole file.
void writeFile(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }
// The span borrows the string's memory. A temporary string passed here lives until the end of the
// full expression, so a caller that needs the view for longer must hold the string in a variable.
std::span<const uint8_t> bytesOf(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// One answer, and how many times the callback ran.
struct Answer {
  // The starting code equals the one that many failure cases expect, so the code alone can't tell
  // a failed answer from no answer. That is why the helpers also check `calls`.
  RequestProcessResult code = InternalError;
  std::string body;
  int calls = 0;
  // The lambda writes through `this`, so the Answer must stay where it is until the callback has
  // run. Returning it from a helper works because the fake key sources call back before
  // answerMedia or answerInit returns.
  ResultCallback callback() {
    return [this](RequestProcessResult c, std::stringstream& s) {
      code = c;
      // str() gives the whole buffer whatever the stream's read position is.
      body = s.str();
      ++calls;
    };
  }
};

// `rotation` is the number of sequences that share one AES key: with 10, sequence 29 uses key
// index 29 / 10 = 2. Zero turns rotation off and leaves index 0 for any sequence.
std::shared_ptr<encrypting::EncryptConfig> encryptConfig(bool aes, bool cenc, bool sampleAes, uint32_t rotation = 0) {
  auto config = std::make_shared<encrypting::EncryptConfig>();
  config->resourceId = "cam1";
  config->allowAes128 = aes;
  config->allowCenc = cenc;
  config->allowSampleAes = sampleAes;
  config->keyRotation = rotation;
  return config;
}

// Key sources that answer at once: the AES-128 key kKey for any index (or nothing), and
// CENC keys of the given track names with KID kKid and key kKey (null: none).
struct FakeKeys {
  // When false, the source still calls back, but with an empty key map, which is how a missing AES
  // key reaches the code under test.
  bool haveAes = true;
  // Two different failures can be set up here: nullopt makes the source answer a null key set,
  // while a set without "AUDIO" answers keys that lack the one the tests' tracks use.
  std::optional<std::set<std::string>> cencTracks = std::set<std::string>{"AUDIO", "HD", "SD"};
  // Indexes are kept in the order asked, repeats included, so comparing the whole vector checks
  // the number of requests as well as the key index.
  std::vector<uint32_t> askedIndexes;
  int cencCalls = 0;

  // Both lambdas hold a pointer to this object, which must therefore outlive the returned sources.
  // The fields are read when a key is asked for, so a test may change them after this call and the
  // sources follow.
  Mp4SegmentProcess::KeySources sources(std::shared_ptr<const encrypting::EncryptConfig> config) {
    Mp4SegmentProcess::KeySources keys;
    keys.config = std::move(config);
    keys.aes128 = [this](uint32_t index, const Mp4SegmentProcess::KeySources::Aes128Callback& callback) {
      askedIndexes.push_back(index);
      encrypting::AES128KeyStore::KeyMap map;
      if (haveAes) map[index].key = kKey;
      callback(map);
    };
    keys.cenc = [this](const encrypting::CencKeyProvider::KeysCallback& callback) {
      ++cencCalls;
      if (!cencTracks) return callback(nullptr);
      auto drm = std::make_shared<encrypting::CencKeyProvider::DrmKeys>();
      // All names get the same KID and key, so one -decryption_key argument fits whichever of them
      // was chosen.
      for (const auto& name : *cencTracks) (*drm)[name] = {kKid, kKey, {}};
      callback(drm);
    };
    return keys;
  }
};

// Builds a record with a single fragment. The sync time depends on the sequence alone, so records
// of two tracks with equal sequences also agree in time, which the test of differing IVs relies
// on.
std::shared_ptr<manifest::SegmentRecord> recordOf(uint16_t trackId, uint32_t sequence) {
  auto record = std::make_shared<manifest::SegmentRecord>(trackId);
  resource::ResourceEntry entry;
  entry.trackId = trackId;
  entry.sequence = sequence;
  entry.syncTime = 17000000000000ULL + sequence;
  entry.duration = 60000;
  record->addFragment(entry);
  return record;
}

// The map key is the track id of the request, which may differ from the track id inside the MP4
// bytes.
std::shared_ptr<Mp4SegmentProcess::TrackData> dataOf(uint32_t trackId, std::vector<char> bytes) {
  auto data = std::make_shared<Mp4SegmentProcess::TrackData>();
  (*data)[trackId] = std::move(bytes);
  return data;
}

// Runs one request for data that has just come from storage. The same record can then be passed to
// fromRecord, since a successful answer leaves its binary there.
Answer media(BinaryType form, uint16_t trackId, const std::shared_ptr<manifest::SegmentRecord>& record,
             std::vector<char> bytes, const Mp4SegmentProcess::KeySources& keys) {
  Answer a;
  auto data = dataOf(trackId, std::move(bytes));
  Mp4SegmentProcess::answerMedia(form, trackId, record, data, keys, a.callback());
  // Catches both a callback that was dropped and one that ran twice, for instance once for an
  // error and again for the result.
  EXPECT_EQ(a.calls, 1);
  return a;
}

// A second request, which the segment cache answers with the record alone.
Answer fromRecord(BinaryType form, uint16_t trackId, const std::shared_ptr<manifest::SegmentRecord>& record,
                  const Mp4SegmentProcess::KeySources& keys) {
  Answer a;
  // With no data at all, the body can come from nowhere but the binary kept in the record by an
  // earlier request.
  std::shared_ptr<Mp4SegmentProcess::TrackData> none;
  Mp4SegmentProcess::answerMedia(form, trackId, record, none, keys, a.callback());
  EXPECT_EQ(a.calls, 1);
  return a;
}

// The key index of answerInit is left at its default here; the key period test calls answerInit
// itself in order to pass one.
Answer init(int32_t marker, uint16_t trackId, std::vector<char> bytes, const Mp4SegmentProcess::KeySources& keys) {
  Answer a;
  Mp4SegmentProcess::answerInit(std::make_shared<std::vector<char>>(std::move(bytes)), marker, trackId, keys, a.callback());
  EXPECT_EQ(a.calls, 1);
  return a;
}

// The samples of an init segment and a media segment joined, through our own reader.
std::vector<mp4::Sample> samplesOf(const std::string& initBytes, const std::string& mediaBytes) {
  // The joined bytes are held in a local because both parser calls take views of them. The
  // fragments are read with the track defaults from the init part, so neither half is enough
  // alone.
  const std::string joined = initBytes + mediaBytes;
  mp4::InitSegment parsed = mp4::parseInitSegment(bytesOf(joined));
  EXPECT_TRUE(parsed.movie);
  EXPECT_FALSE(parsed.damage) << parsed.damage.message;
  // The EXPECT checks above record a failure but don't stop the function, and ASSERT can't be used
  // where a value is returned, so the missing movie needs its own exit before it is dereferenced.
  if (!parsed.movie) return {};
  auto fragments = mp4::readFragments(bytesOf(joined), parsed.movie->trackExtends);
  EXPECT_TRUE(fragments) << fragments.error().message;
  std::vector<mp4::Sample> out;
  if (!fragments) return out;
  for (const auto& f : *fragments)
    for (const auto& t : f.tracks) out.insert(out.end(), t.samples.begin(), t.samples.end());
  return out;
}

std::string asString(const std::vector<char>& v) { return std::string(v.begin(), v.end()); }

// Writes the high half of each byte first, in lower case: 0x2B becomes "2b".
std::string toHex(const encrypting::Block& b) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t x : b) out += {digits[x >> 4], digits[x & 15]};
  return out;
}

// The same data with its track numbered `id`: the track id fields of every tkhd, trex and
// tfhd (found by their type, which the fixtures hold nowhere else).
std::vector<char> renumbered(std::vector<char> data, uint32_t id) {
  // Writes the id as four big-endian bytes, so 2 becomes 0, 0, 0, 2. at() throws if the position
  // lies beyond the data.
  auto put = [&](size_t at) {
    for (int k = 0; k < 4; ++k) data.at(at + k) = char(id >> (24 - 8 * k));
  };
  // The search runs over a copy taken before the first write, so the new ids can't affect what is
  // found.
  const std::string text = asString(data);
  for (const char* type : {"tkhd", "trex", "tfhd"}) {
    for (size_t at = text.find(type); at != std::string::npos; at = text.find(type, at + 4)) {
      // Version 1 of tkhd has 64-bit creation and modification times, which moves the track id
      // back by eight bytes.
      const bool wide = std::string_view(type) == "tkhd" && text[at + 4] == 1;
      // `at` is the start of the type, so at + 8 is behind the type and the version and flags. In
      // trex and tfhd the id is right there; in tkhd two times come first, giving at + 16 with
      // 32-bit times and at + 24 with 64-bit ones.
      put(at + 8 + (std::string_view(type) == "tkhd" ? (wide ? 16 : 8) : 0));
    }
  }
  return data;
}

TEST(Mp4Segment, SkipInitFindsTheMediaPartOrNothing) {
  const std::vector<char> initBytes = fixtureInit("h264_high");
  const std::vector<char> whole = cat(initBytes, fixtureMedia("h264_high", 0));
  // The pair holds the length of the media part and then its offset, which is the length of the
  // init part before it.
  EXPECT_EQ(skipMp4Init(whole), std::make_pair(uint64_t(whole.size() - initBytes.size()), uint64_t(initBytes.size())));

  // The size field is written as given and isn't derived from the payload, so boxes that lie about
  // their length can be made: box(400, "ftyp", 8) is 16 bytes long but claims 400.
  auto box = [](uint32_t size, const char* type, size_t payload) {
    std::vector<char> b(8 + payload, 0);
    for (int i = 0; i < 4; ++i) {
      b[i] = char(size >> (24 - 8 * i));
      b[4 + i] = type[i];
    }
    return b;
  };
  // A 64-bit size is followed.
  std::vector<char> large = {0, 0, 0, 1, 'f', 't', 'y', 'p', 0, 0, 0, 0, 0, 0, 0, 20, 0, 0, 0, 0};
  // A size field of 1 means that the real size follows the type in eight bytes. Here that is 20: a
  // header of 16 bytes and 4 of payload. With the 8 bytes of moov the media part starts at 28, and
  // the moof of 12 bytes is all that is left.
  large = cat(cat(large, box(8, "moov", 0)), box(12, "moof", 4));
  EXPECT_EQ(skipMp4Init(large), std::make_pair(uint64_t(12), uint64_t(28)));

  const std::vector<char> refused[] = {
      {0, 0, 0},                                                  // shorter than a size
      box(400, "ftyp", 8),                                        // first box beyond the data
      cat(box(16, "ftyp", 8), box(8, "moov", 0)),                 // nothing behind the two boxes
      cat(cat(box(16, "ftyp", 8), box(4, "moov", 0)), box(12, "moof", 4)),  // size below a header
      cat(box(16, "ftyp", 8), box(0, "moov", 20)),                // "to the end": no media part
  };
  // Zero for both numbers is the refusal. A real media part can't give it, as its offset lies
  // behind at least two box headers.
  for (const auto& data : refused) EXPECT_EQ(skipMp4Init(data), std::make_pair(uint64_t(0), uint64_t(0)));
}

// The table covers both directions of refusal: a resource without a config accepts no encryption
// marker, and one with a config accepts no request without a marker. Marker 7 stands for a number
// outside the known ones.
TEST(Mp4Segment, FormsFollowTheMarkerAndWhatTheResourceAllows) {
  const auto all = encryptConfig(true, true, true);
  const auto onlyCenc = encryptConfig(false, true, false);
  struct Case {
    // Borrowed from the shared pointers above, which live to the end of the test; null means a
    // resource without encryption.
    const encrypting::EncryptConfig* config;
    int32_t marker;
    // An empty value is the refusal of a media request; init requests have InitForm::Refused for
    // the same purpose.
    std::optional<BinaryType> media;
    InitForm init;
  };
  const Case cases[] = {
      {nullptr, Marker::None, BinaryType::Mp4, InitForm::Stored},
      {nullptr, Marker::Aes, std::nullopt, InitForm::Refused},
      {nullptr, Marker::Cenc, std::nullopt, InitForm::Refused},
      {nullptr, Marker::Cbcs, std::nullopt, InitForm::Refused},
      {all.get(), Marker::None, std::nullopt, InitForm::Refused},
      {all.get(), Marker::Aes, BinaryType::Mp4Aes128, InitForm::Stored},
      {all.get(), Marker::Cenc, BinaryType::Mp4Cenc, InitForm::Cenc},
      {all.get(), Marker::Cbcs, BinaryType::Mp4SampleAes, InitForm::Cbcs},
      {all.get(), 7, std::nullopt, InitForm::Refused},
      {onlyCenc.get(), Marker::Aes, std::nullopt, InitForm::Refused},
      {onlyCenc.get(), Marker::Cbcs, std::nullopt, InitForm::Refused},
      {onlyCenc.get(), Marker::Cenc, BinaryType::Mp4Cenc, InitForm::Cenc},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.config != nullptr) + " marker " + std::to_string(c.marker));
    EXPECT_EQ(Mp4SegmentProcess::chooseMediaForm(c.config, c.marker), c.media);
    EXPECT_EQ(Mp4SegmentProcess::chooseInitForm(c.config, c.marker), c.init);
  }
}

TEST(Mp4Segment, ClearSegmentIsTheStoredFragmentAndIsServedAgainFromTheRecord) {
  FakeKeys fake;
  const auto keys = fake.sources(nullptr);
  const std::vector<char> fragment = fixtureMedia("h264_high", 1);
  auto record = recordOf(1, 5);
  // The stored data goes in as init and fragment joined, while the expected body is the fragment
  // alone, so this also checks that the init part is cut off.
  Answer first = media(BinaryType::Mp4, 1, record, cat(fixtureInit("h264_high"), fragment), keys);
  EXPECT_EQ(first.code, Processed);
  EXPECT_EQ(first.body, asString(fragment));
  // The second request has no other source for its bytes, so there is no point in going on without
  // the kept binary.
  ASSERT_TRUE(record->getBinary(BinaryType::Mp4));

  Answer again = fromRecord(BinaryType::Mp4, 1, record, keys);
  EXPECT_EQ(again.code, Cached);
  EXPECT_EQ(again.body, first.body);

  Answer initAnswer = init(Marker::None, 1, fixtureInit("h264_high"), keys);
  EXPECT_EQ(initAnswer.code, Processed);
  EXPECT_EQ(initAnswer.body, asString(fixtureInit("h264_high")));
}

// ".aes": the stored init segment, and the fragment part encrypted whole with AES-128-CBC
// under the sequence IV, which openssl decrypts back to the stored fragment.
TEST(Mp4Segment, Aes128SegmentDecryptsWithOpensslAndUsesTheRotatedKeyIndex) {
  mp4::test::TempDir tmp;
  struct Case {
    uint32_t rotation;
    uint32_t sequence;
    uint32_t keyIndex;
  };
  // Sequences 29 and 30 lie on both sides of a key change: 29 / 10 is still 2 and 30 / 10 is 3.
  // The first case shows that rotation 0 gives index 0 and doesn't divide by zero.
  for (const Case& c : {Case{0, 25, 0}, Case{10, 25, 2}, Case{10, 29, 2}, Case{10, 30, 3}}) {
    SCOPED_TRACE("rotation " + std::to_string(c.rotation) + " sequence " + std::to_string(c.sequence));
    FakeKeys fake;
    const auto keys = fake.sources(encryptConfig(true, false, false, c.rotation));
    const std::vector<char> fragment = fixtureMedia("aac_lc", 1);
    auto record = recordOf(2, c.sequence);
    Answer a = media(BinaryType::Mp4Aes128, 2, record, cat(fixtureInit("aac_lc"), fragment), keys);
    ASSERT_EQ(a.code, Processed) << a.body;
    EXPECT_EQ(fake.askedIndexes, std::vector<uint32_t>{c.keyIndex});
    // CBC padding adds 1 to 16 bytes, and a full block when the input already fills its last one:
    // 100 bytes become 112, and so do 96. If the body were shorter than the fragment, the unsigned
    // difference would wrap to a huge number and fail the upper limit.
    const size_t padding = a.body.size() - fragment.size();
    EXPECT_GE(padding, 1u);
    EXPECT_LE(padding, 16u);
    EXPECT_EQ(a.body.size() % 16, 0u);

    writeFile(tmp.path() / "seg.enc", a.body);
    // The IV comes from the sequence and not from the key index, so sequences 25 and 29 share key
    // 2 but need different IVs to decrypt.
    const encrypting::Block iv = encrypting::makeSequenceIV(c.sequence);
    // Starts at a value that isn't success, so a run that sets no status fails the check below.
    int status = -1;
    const std::string clear = mp4::test::runTool({"openssl", "enc", "-d", "-aes-128-cbc", "-K", kKeyHex, "-iv",
                                                  toHex(iv), "-in", (tmp.path() / "seg.enc").string()},
                                                 &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(clear, asString(fragment));

    Answer again = fromRecord(BinaryType::Mp4Aes128, 2, record, keys);
    EXPECT_EQ(again.code, Cached);
    EXPECT_EQ(again.body, a.body);

    // The init segment of ".aes" is the stored one.
    Answer initAnswer = init(Marker::Aes, 2, fixtureInit("aac_lc"), keys);
    EXPECT_EQ(initAnswer.code, Processed);
    EXPECT_EQ(initAnswer.body, asString(fixtureInit("aac_lc")));
  }
}

// The resource's own AES-128 key store serves the key of the segment's index (cached
// here, so no key server is asked) and the segment is the same as with any other source.
TEST(Mp4Segment, ResourceKeyStoreServesTheRotatedKey) {
  resource::MediaResource::Settings settings;
  auto config = encryptConfig(true, false, true, 10);
  settings.encryptConfig = config;
  settings.aes128KeyStore = std::make_shared<encrypting::AES128KeyStore>(config, 10);
  // Index 2 is the one that sequence 27 needs with a rotation of 10. Another sequence in this test
  // would need a key put under its own index.
  settings.aes128KeyStore->putKey(2, {kKey, "", ""});
  const auto keys = Mp4SegmentProcess::KeySources::of(settings);
  // The config doesn't allow CENC and the settings were given no CENC provider, so this source
  // stays empty.
  EXPECT_FALSE(keys.cenc);
  FakeKeys fake;
  const std::vector<char> data = cat(fixtureInit("aac_lc"), fixtureMedia("aac_lc", 2));
  // Both forms take their key from the AES-128 source, 'cbcs' included, so one stored key serves
  // the two of them.
  for (BinaryType form : {BinaryType::Mp4Aes128, BinaryType::Mp4SampleAes}) {
    // Separate records are used for the two answers; with a shared one the second could be served
    // from the binary that the first left behind.
    Answer fromStore = media(form, 1, recordOf(1, 27), data, keys);
    Answer fromFake = media(form, 1, recordOf(1, 27), data, fake.sources(config));
    EXPECT_EQ(fromStore.code, Processed);
    EXPECT_EQ(fromStore.body, fromFake.body);
  }
}

// 'cenc' and 'cbcs': the init segment built alone (zero key) followed by the media part
// decrypts in ffmpeg to the clear fixture's frames; both read back through our own reader
// with the stored samples, and the track is protected under the expected KID.
TEST(Mp4Segment, CommonEncryptionSegmentsDecryptWithFfmpegToTheClearFrames) {
  mp4::test::TempDir tmp;
  for (const char* fixture : {"h264_high", "aac_lc"}) {
    for (BinaryType form : {BinaryType::Mp4Cenc, BinaryType::Mp4SampleAes}) {
      const bool cenc = form == BinaryType::Mp4Cenc;
      SCOPED_TRACE(std::string(fixture) + (cenc ? " cenc" : " cbcs"));
      FakeKeys fake;
      auto config = encryptConfig(false, true, true);
      const auto keys = fake.sources(config);
      // The URL names track 3; the stored data carries it as MP4 track 1.
      const uint16_t trackId = 3;
      const std::vector<char> clear = cat(fixtureInit(fixture), fixtureMedia(fixture, 1));
      auto record = recordOf(trackId, 12);
      Answer m = media(form, trackId, record, clear, keys);
      ASSERT_EQ(m.code, Processed) << m.body;
      Answer i = init(cenc ? Marker::Cenc : Marker::Cbcs, trackId, fixtureInit(fixture), keys);
      ASSERT_EQ(i.code, Processed) << i.body;

      writeFile(tmp.path() / "clear.mp4", asString(clear));
      writeFile(tmp.path() / "joined.mp4", i.body + m.body);
      const auto expected = mp4::test::frameHashes(tmp.path() / "clear.mp4");
      // Two empty lists would compare equal, so the clear file must first be shown to give frames.
      ASSERT_GT(expected.size(), 10u);
      EXPECT_EQ(mp4::test::frameHashes(tmp.path() / "joined.mp4", {"-decryption_key", kKeyHex}), expected);

      const mp4::InitSegment parsed = mp4::parseInitSegment(bytesOf(i.body));
      ASSERT_TRUE(parsed.movie);
      const auto& protection = parsed.movie->tracks.at(0).sampleEntries.at(0).protection;
      ASSERT_TRUE(protection);
      EXPECT_EQ(protection->schemeType, mp4::fourcc(cenc ? "cenc" : "cbcs"));
      // 'cenc': the KID of the "AUDIO" keys; 'cbcs': the resource's KID of the URL's track,
      // the same in init and media segments whatever the key index.
      EXPECT_EQ(protection->defaultKid, cenc ? kKid : config->makeKeyId(trackId));
      // The binary kept in the record parses as an init segment itself, so its KID can be compared
      // with the one from the separate init answer. The two must agree, as a player gets the init
      // from one request and the media from another.
      const auto kept = record->getBinary(form);
      ASSERT_TRUE(kept);
      const mp4::InitSegment keptInit = mp4::parseInitSegment(bytesOf(asString(*kept)));
      EXPECT_EQ(keptInit.movie->tracks.at(0).sampleEntries.at(0).protection->defaultKid, protection->defaultKid);

      // Neither scheme changes the length of a sample, so sizes and decode times must match the
      // clear data exactly even though the bytes differ.
      const auto before = samplesOf(asString(fixtureInit(fixture)), asString(fixtureMedia(fixture, 1)));
      const auto after = samplesOf(i.body, m.body);
      // The loop below indexes both vectors with one counter, so unequal lengths must end the test
      // here.
      ASSERT_EQ(after.size(), before.size());
      for (size_t k = 0; k < after.size(); ++k) {
        EXPECT_EQ(after[k].size, before[k].size);
        EXPECT_EQ(after[k].decodeTime, before[k].decodeTime);
      }
      // A media and an init request have both run by now, yet one index was asked for: building
      // the 'cbcs' init segment needs no AES key.
      if (!cenc) {
        EXPECT_EQ(fake.askedIndexes, std::vector<uint32_t>{0});
      }
    }
  }
}

// With key rotation a 'cbcs' segment and the init of its key period name that period's key
// id, so that a player mapping key ids to keys holds each period's key apart; the periods'
// ids differ, and the segments still decrypt with the period's key.
TEST(Mp4Segment, SampleAesKeyPeriodsNameTheirOwnKeyIds) {
  mp4::test::TempDir tmp;
  FakeKeys fake;
  auto config = encryptConfig(false, false, true, 5);
  const auto keys = fake.sources(config);
  const uint16_t trackId = 1;
  const std::vector<char> clear = cat(fixtureInit("h264_high"), fixtureMedia("h264_high", 1));
  writeFile(tmp.path() / "clear.mp4", asString(clear));
  const auto expected = mp4::test::frameHashes(tmp.path() / "clear.mp4");
  ASSERT_GT(expected.size(), 10u);
  // Being a set, it merges equal ids, so three sequences in two key periods must leave two
  // entries.
  std::set<std::string> kids;
  for (uint32_t sequence : {12u, 14u, 15u}) {  // key indexes 2, 2, 3
    SCOPED_TRACE(sequence);
    const uint32_t index = sequence / 5;
    Answer m = media(BinaryType::Mp4SampleAes, trackId, recordOf(trackId, sequence), clear, keys);
    ASSERT_EQ(m.code, Processed) << m.body;
    Answer i;
    // The key index is passed explicitly because an init request has no sequence to derive it
    // from. It must be the media segment's index, or the init would name the KID of another
    // period.
    Mp4SegmentProcess::answerInit(std::make_shared<std::vector<char>>(fixtureInit("h264_high")), Marker::Cbcs,
                                  trackId, keys, i.callback(), index);
    ASSERT_EQ(i.code, Processed) << i.body;
    const mp4::InitSegment parsed = mp4::parseInitSegment(bytesOf(i.body));
    ASSERT_TRUE(parsed.movie);
    const auto& protection = parsed.movie->tracks.at(0).sampleEntries.at(0).protection;
    ASSERT_TRUE(protection);
    EXPECT_EQ(protection->defaultKid, config->sampleAesKeyId(trackId, index));
    kids.insert(toHex(protection->defaultKid));
    writeFile(tmp.path() / "joined.mp4", i.body + m.body);
    EXPECT_EQ(mp4::test::frameHashes(tmp.path() / "joined.mp4", {"-decryption_key", kKeyHex}), expected);
  }
  EXPECT_EQ(kids.size(), 2u);
  // One request per media segment, in loop order; the init answers in between add none.
  EXPECT_EQ(fake.askedIndexes, (std::vector<uint32_t>{2, 2, 3}));
  // Without rotation the key id is the track's, as before.
  EXPECT_EQ(encryptConfig(false, false, true, 0)->sampleAesKeyId(trackId, 7), config->makeKeyId(trackId));
}

// Two builds of 'cenc' segments under the one "AUDIO" key never start from the same IV,
// even for the same sequence of different tracks.
TEST(Mp4Segment, CencBuildsStartFromDifferentIvs) {
  FakeKeys fake;
  const auto keys = fake.sources(encryptConfig(false, true, false));
  // 'cenc' encrypts in counter mode, where the same key and IV give the same key stream, and two
  // tracks under one key must not share it. Two entries in the set mean that the IVs differ.
  std::set<std::string> firstIvs;
  for (uint16_t track : {1, 2}) {
    const char* fixture = track == 1 ? "h264_high" : "aac_lc";
    Answer m = media(BinaryType::Mp4Cenc, track, recordOf(track, 7), cat(fixtureInit(fixture), fixtureMedia(fixture, 0)),
                     keys);
    ASSERT_EQ(m.code, Processed);
    // The senc box of the (only) traf: full box header, count, then the first IV.
    const size_t senc = m.body.find("senc");
    ASSERT_NE(senc, std::string::npos);
    // Skips the four bytes each of type, version and flags, and sample count, so the IV is read
    // from senc + 12.
    firstIvs.insert(m.body.substr(senc + 4 + 4 + 4, 16));
  }
  EXPECT_EQ(firstIvs.size(), 2u);
}

TEST(Mp4Segment, FailuresAnswerTheirTextAndKeepNothing) {
  const std::vector<char> clear = cat(fixtureInit("aac_lc"), fixtureMedia("aac_lc", 0));
  // Clear data of a track with another MP4 id than 1: protecting it would protect nothing.
  const std::vector<char> otherTrack = renumbered(clear, 2);
  {
    // Shows that the renumbering reached both the init part and the fragment. If it had missed one
    // of them, the track 2 cases below could fail for a different reason than the one they are
    // meant to test.
    mp4::InitSegment parsed = mp4::parseInitSegment(bytesOf(asString(otherTrack)));
    ASSERT_EQ(parsed.movie->tracks.at(0).id(), 2u);
    auto fragments = mp4::readFragments(bytesOf(asString(otherTrack)), parsed.movie->trackExtends);
    ASSERT_TRUE(fragments);
    ASSERT_EQ(fragments->at(0).tracks.at(0).trackId, 2u);
  }
  // Read as a box size, four 'x' bytes give 0x78787878, about two billion, which lies far beyond
  // the 300 bytes, so the walk ends at the first box.
  std::vector<char> garbage(300, 'x');
  struct Case {
    const char* name;
    BinaryType form;
    std::vector<char> data;
    bool haveAes;
    std::optional<std::set<std::string>> cencTracks;
    RequestProcessResult code;
    const char* body;
  };
  const std::optional<std::set<std::string>> allTracks = std::set<std::string>{"AUDIO", "HD", "SD"};
  const Case cases[] = {
      {"clear, unwalkable", BinaryType::Mp4, garbage, true, allTracks, InternalError, "Segment incorrect\n"},
      {"aes, unwalkable", BinaryType::Mp4Aes128, garbage, true, allTracks, InternalError, "Segment incorrect\n"},
      {"aes, no key", BinaryType::Mp4Aes128, clear, false, allTracks, InternalError, "Cant' encrypt segment\n"},
      {"cbcs, no key", BinaryType::Mp4SampleAes, clear, false, allTracks, InternalError, "Cant' encrypt segment\n"},
      {"cbcs, no movie", BinaryType::Mp4SampleAes, garbage, true, allTracks, InternalError,
       "Can't encrypt segment CENC\n"},
      {"cenc, no keys", BinaryType::Mp4Cenc, clear, true, std::nullopt, InternalError,
       "Incorrect or no CENC key received\n"},
      {"cenc, no AUDIO", BinaryType::Mp4Cenc, clear, true, std::set<std::string>{"HD", "SD"}, InternalError,
       "Incorrect or no CENC key received\n"},
      {"cenc, track 2", BinaryType::Mp4Cenc, otherTrack, true, allTracks, InternalError,
       "Can't encrypt segment CENC\n"},
      {"cbcs, track 2", BinaryType::Mp4SampleAes, otherTrack, true, allTracks, InternalError,
       "Can't encrypt segment CENC\n"},
      {"cenc, fragment alone", BinaryType::Mp4Cenc, fixtureMedia("aac_lc", 0), true, allTracks, InternalError,
       "Can't encrypt segment CENC\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeKeys fake;
    fake.haveAes = c.haveAes;
    fake.cencTracks = c.cencTracks;
    // A new record for each case makes the last check meaningful: a binary found there could have
    // come from this failed answer alone. A kept one would be served to later requests as if it
    // were good.
    auto record = recordOf(1, 3);
    // The config allows all three schemes, so a failure comes from the data or the keys and not
    // from a scheme that is switched off.
    Answer a = media(c.form, 1, record, c.data, fake.sources(encryptConfig(true, true, true)));
    EXPECT_EQ(a.code, c.code);
    EXPECT_EQ(a.body, c.body);
    EXPECT_FALSE(record->getBinary(c.form));
  }

  // What the segment cache may hand over instead of one track's data.
  FakeKeys fake;
  const auto keys = fake.sources(nullptr);
  struct Delivery {
    // Has three states: nullopt for a storage failure, a null pointer for a segment that doesn't
    // exist, and a record that was found. The first two must not be merged, since they give
    // different result codes.
    std::optional<std::shared_ptr<manifest::SegmentRecord>> record;
    std::shared_ptr<Mp4SegmentProcess::TrackData> data;
    RequestProcessResult code;
    const char* body;
  };
  // Two tracks in one delivery are refused even though track 1, the one asked for, is among them.
  auto two = dataOf(1, clear);
  (*two)[2] = clear;
  const Delivery deliveries[] = {
      {std::nullopt, nullptr, StorageError, "Segment failed\n"},
      {std::shared_ptr<manifest::SegmentRecord>(), nullptr, NotFound, "Segment not found\n"},
      {recordOf(1, 3), nullptr, InternalError, "Segment incorrect\n"},
      {recordOf(1, 3), std::make_shared<Mp4SegmentProcess::TrackData>(), InternalError, "Segment incorrect\n"},
      {recordOf(1, 3), two, InternalError, "Segment incorrect\n"},
  };
  for (Delivery d : deliveries) {
    // The media helper isn't used here because it wraps its bytes as the data of one track, so it
    // can't pass null, empty or two-track data.
    Answer a;
    Mp4SegmentProcess::answerMedia(BinaryType::Mp4, 1, d.record, d.data, keys, a.callback());
    EXPECT_EQ(a.calls, 1);
    EXPECT_EQ(a.code, d.code);
    EXPECT_EQ(a.body, d.body);
  }
}

TEST(Mp4Segment, InitFailuresAnswerTheirText) {
  const std::vector<char> initBytes = fixtureInit("h264_high");
  auto answerOf = [](const std::optional<std::shared_ptr<std::vector<char>>>& data, int32_t marker,
                     const Mp4SegmentProcess::KeySources& keys) {
    Answer a;
    Mp4SegmentProcess::answerInit(data, marker, 1, keys, a.callback());
    EXPECT_EQ(a.calls, 1);
    return a;
  };
  FakeKeys fake;
  // Both sets of key sources point at the same fake, so a change to its fields reaches either of
  // them.
  const auto protectedKeys = fake.sources(encryptConfig(true, true, true));
  const auto clearKeys = fake.sources(nullptr);
  auto data = std::make_shared<std::vector<char>>(initBytes);

  // As with media, nullopt is a storage failure and a null pointer means not found. The text is
  // the same for both here, so the code is what tells them apart.
  Answer a = answerOf(std::nullopt, Marker::None, clearKeys);
  EXPECT_EQ(a.code, StorageError);
  EXPECT_EQ(a.body, "Init segment not found\n");
  a = answerOf(std::shared_ptr<std::vector<char>>(), Marker::None, clearKeys);
  EXPECT_EQ(a.code, NotFound);
  EXPECT_EQ(a.body, "Init segment not found\n");
  // A protected resource refuses a request without a marker, after the data came.
  a = answerOf(data, Marker::None, protectedKeys);
  EXPECT_EQ(a.code, BadRequest);
  EXPECT_EQ(a.body, "MP4 segment is not allowed\n");
  // The opposite mismatch: an encryption marker on a resource without a config is refused too, and
  // doesn't fall back to the clear init segment.
  a = answerOf(data, Marker::Cenc, clearKeys);
  EXPECT_EQ(a.code, BadRequest);

  // Takes effect in protectedKeys although that was made earlier, because the fake reads its track
  // names when the keys are asked for.
  fake.cencTracks = std::set<std::string>{"HD", "SD"};
  a = answerOf(data, Marker::Cenc, protectedKeys);
  EXPECT_EQ(a.code, InternalError);
  EXPECT_EQ(a.body, "Incorrect or no CENC key received\n");

  // Init data without a movie protects nothing.
  auto noMovie = std::make_shared<std::vector<char>>(fixtureMedia("h264_high", 0));
  a = answerOf(noMovie, Marker::Cbcs, protectedKeys);
  EXPECT_EQ(a.code, InternalError);
  EXPECT_EQ(a.body, "Can't encrypt init segment CENC\n");
}

}  // namespace
}  // namespace edgecast::server

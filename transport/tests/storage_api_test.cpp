// The storage API library: each document written straight as text must be byte for byte
// what the property-tree JSON writer gives for the same tree, and must read back to the
// record it was written from.

#include <gtest/gtest.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "transport/api/json_text.h"
#include "transport/api/list_answer.h"
#include "transport/api/mediainfo_answer.h"
#include "transport/api/new_entry.h"
#include "transport/api/number_text.h"
#include "transport/api/storage_request.h"
#include "transport/api/time_answer.h"

namespace api {
namespace {

using boost::property_tree::ptree;
namespace fs = std::filesystem;

// This is the reference the hand-written output is compared with. write_json ends the document
// with a newline, which is why tests add one to text that comes from appendTree.
std::string boostJson(const ptree& tree, bool pretty) {
  std::ostringstream out;
  boost::property_tree::write_json(out, tree, pretty);
  return out.str();
}

// Gives a node with text and no children, the form in which a property tree holds a JSON value.
ptree leaf(const std::string& text) { return ptree(text); }

// --- JSON text ---------------------------------------------------------------------------

TEST(JsonText, EveryByteIsEscapedAsThePropertyTreeWriterDoes) {
  std::string all;
  // The loop starts at 1, so the NUL byte is not among the bytes compared.
  for (int c = 1; c < 256; ++c) all += static_cast<char>(c);
  // The texts are the empty string, the 255 non-zero bytes in a row, and a mix of slash, quote,
  // backslash, control characters and a two-byte UTF-8 character.
  for (const std::string& text : {std::string(), all, std::string("cam/1 \"x\"\\y\n\t\x01\x7f\xc3\xa9")}) {
    ptree tree;
    tree.push_back({"k", leaf(text)});
    // appendMember writes just the key and value, so the braces and the final newline are added
    // here to make a complete document.
    std::string out = "{";
    json::appendMember(out, "k", text);
    out += "}\n";
    EXPECT_EQ(out, boostJson(tree, false));
  }
}

TEST(JsonText, TreesAreWrittenAsTheCompactWriterWritesThem) {
  // Nested objects, arrays, empty arrays and objects (written as ""), keys with blanks and colons.
  ptree tree;
  tree.push_back({"id:", leaf("1")});
  // A property tree has no array type. Children with empty keys stand for the elements, and the
  // writer prints a node whose children are all like that as an array.
  ptree array;
  array.push_back({"", leaf("a")});
  ptree inner;
  inner.push_back({"time scale", leaf("90000")});
  array.push_back({"", inner});
  tree.push_back({"list", array});
  tree.push_back({"empty", ptree()});
  std::string out;
  json::appendTree(out, tree, false);
  EXPECT_EQ(out + "\n", boostJson(tree, false));
  // The top level is a case of its own: the property-tree writer prints an empty root as {} but an
  // empty child as "".
  std::string empty;
  json::appendTree(empty, ptree(), false);
  EXPECT_EQ(empty + "\n", boostJson(ptree(), false));

  // The media descriptions the storage server holds.
  const fs::path golden = fs::path(VEXA_SOURCE_DIR) / "transport/tests/golden";
  // Each entry of the directory is parsed as JSON, so a file of another kind placed there makes
  // read_json throw and the test fail.
  for (const auto& file : fs::directory_iterator(golden)) {
    // Adds the file's path to a failure message, as the loop body is the same for all of them.
    SCOPED_TRACE(file.path().string());
    ptree description;
    std::ifstream in(file.path());
    boost::property_tree::read_json(in, description);
    std::string text;
    json::appendTree(text, description, false);
    EXPECT_EQ(text + "\n", boostJson(description, false));
  }
}

// --- request bodies ----------------------------------------------------------------------

TEST(StorageRequestBody, WrittenInTheKeyOrderOfEachCaller) {
  StorageRequest time;  // the segment cache's "/time"
  time.resource_id = "cam1";
  // Given as 2, 1 but expected as "1","2": the ids are kept in a set, so the text doesn't depend
  // on the order in which they were added.
  time.track_ids = {2, 1};
  time.time = 6000;
  time.round_count = 3;
  time.round_sequence = true;
  // Numbers and flags are written as quoted text. has_init was not set above, so the "1" expected
  // for it is the default, and track_id is absent because track_ids is used.
  EXPECT_EQ(writeStorageRequest(time),
            R"({"resource_id":"cam1","track_ids":["1","2"],"time":"6000","has_init":"1","round_count":"3",)"
            R"("round_sequence":"1"})"
            "\n");

  StorageRequest init;  // init data of one track: no round keys
  init.resource_id = "cam1";
  init.track_id = 2;
  init.time = 6000;
  EXPECT_EQ(writeStorageRequest(init), R"({"resource_id":"cam1","track_id":"2","time":"6000","has_init":"1"})" "\n");

  StorageRequest preview;  // the preview cache's "/data"
  preview.resource_id = "cam1";
  preview.track_id = 1;
  // A duration adds a last member to the body. The requests that leave it at its default don't
  // carry the key at all.
  preview.duration = 1;
  EXPECT_EQ(writeStorageRequest(preview),
            R"({"resource_id":"cam1","track_id":"1","time":"0","has_init":"1","duration":"1"})" "\n");

  // Starts from the init request, so what differs in the text comes from the three fields changed
  // here: has_init is written as "0" and not left out, and the two round keys appear.
  StorageRequest vtt = init;
  vtt.has_init = false;
  vtt.round_count = 1;
  vtt.round_sequence = true;
  EXPECT_EQ(writeStorageRequest(vtt), R"({"resource_id":"cam1","track_id":"2","time":"6000","has_init":"0",)"
                                      R"("round_count":"1","round_sequence":"1"})" "\n");

  // The slash is escaped as \/ to match the property-tree writer, and the time is larger than 32
  // bits can hold.
  EXPECT_EQ(writeMediaInfoRequest({"a/b", 16000000000}), R"({"resource_id":"a\/b","time":"16000000000"})" "\n");
}

TEST(StorageRequestBody, RoundTrips) {
  // The first case stays as constructed, so a request made of defaults is checked as well.
  std::vector<StorageRequest> cases(4);
  cases[1].resource_id = "cam \"1\"";
  // 0 and 65535 are the two ends of the 16-bit track id, and UINT64_MAX below does the same for
  // the time, so a narrower type on the way would show.
  cases[1].track_ids = {0, 7, 65535};
  cases[1].time = UINT64_MAX;
  cases[1].round_count = 65535;
  cases[1].round_sequence = true;
  cases[2].has_init = false;
  cases[2].track_id = 9;
  cases[2].duration = 60000;
  cases[3].round_sequence = true;  // without a count
  for (const auto& request : cases) {
    auto read = readStorageRequest(writeStorageRequest(request));
    ASSERT_TRUE(read) << read.error;
    // Text made by the writer must be read without a single note; a note would mean that a field
    // fell back to its default.
    EXPECT_TRUE(read.notes.empty());
    EXPECT_EQ(*read.value, request);
  }
  MediaInfoRequest media{"cam", 5};
  EXPECT_EQ(*readMediaInfoRequest(writeMediaInfoRequest(media)).value, media);
}

TEST(StorageRequestBody, ReadsEveryFieldAsTextOrNumber) {
  // Quoted and bare numbers are mixed on purpose, and the keys are not in the writer's order: the
  // reader must depend on neither.
  auto read = readStorageRequest(R"({"resource_id":"cam","has_init":"0","track_id":3,"time":"160","duration":20,
                                     "round_sequence":1,"round_count":"4"})");
  ASSERT_TRUE(read);
  const StorageRequest& r = *read.value;
  EXPECT_EQ(r.resource_id, "cam");
  EXPECT_FALSE(r.has_init);
  EXPECT_EQ(r.track_id, 3);
  EXPECT_TRUE(r.track_ids.empty());
  EXPECT_EQ(r.time, 160u);
  EXPECT_EQ(r.duration, 20u);
  EXPECT_TRUE(r.round_sequence);
  EXPECT_EQ(r.round_count, 4u);
}

TEST(StorageRequestBody, AValueThatDoesNotConvertKeepsItsDefaultAndIsNoted) {
  struct Case {
    const char* body;
    const char* message;
    // Checks that the field concerned still holds its default, or the wrapped value in the last
    // case.
    std::function<bool(const StorageRequest&)> check;
  };
  // Out of range counts as not converting: 70000 is above the 16-bit maximum of 65535. The last
  // case has no note because "-1" does convert, wrapping to 65535 as lexical_cast does for
  // unsigned types.
  const std::vector<Case> cases = {
      {R"({"has_init":true})", "can`t read init\n", [](const StorageRequest& r) { return r.has_init; }},
      {R"({"has_init":""})", "can`t read init\n", [](const StorageRequest& r) { return r.has_init; }},
      {R"({"round_count":70000})", "can`t read round_count\n", [](const StorageRequest& r) { return r.round_count == 0; }},
      {R"({"track_id":"x"})", "can`t read track_id\n", [](const StorageRequest& r) { return r.track_id == 0; }},
      {R"({"time":"12a"})", "can`t read time\n", [](const StorageRequest& r) { return r.time == 0; }},
      {R"({"duration":{}})", "can`t read duration\n", [](const StorageRequest& r) { return r.duration == 0; }},
      {R"({"round_sequence":"yes"})", "can`t read round_sequence\n",
       [](const StorageRequest& r) { return !r.round_sequence; }},
      {R"({"track_id":"-1"})", nullptr, [](const StorageRequest& r) { return r.track_id == 65535; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto read = readStorageRequest(c.body);
    // A bad field doesn't make the request fail. The caller gets a usable value and learns of the
    // problem from the notes.
    ASSERT_TRUE(read);
    EXPECT_TRUE(c.check(*read.value));
    if (c.message) {
      EXPECT_EQ(read.notes, std::vector<std::string>{c.message});
    } else {
      EXPECT_TRUE(read.notes.empty());
    }
  }
  auto media = readMediaInfoRequest(R"({"resource_id":"cam","time":"-"})");
  EXPECT_EQ(media.notes, std::vector<std::string>{"can`t read time\n"});
}

TEST(StorageRequestBody, TrackIdsReplaceTrackIdUnlessAnElementFails) {
  auto both = readStorageRequest(R"({"track_id":"7","track_ids":[2,"1",2]})");
  // The set sorts the ids and drops the repeated 2, and text and number elements are treated
  // alike.
  EXPECT_EQ(both.value->track_ids, (std::set<uint16_t>{1, 2}));
  EXPECT_EQ(both.value->track_id, 0);  // not read

  // One bad element discards the whole list, including the 1 before it, and the reader falls back
  // to track_id. This happens without a note, unlike a bad single field.
  auto bad = readStorageRequest(R"({"track_id":"7","track_ids":[1,"x"]})");
  EXPECT_TRUE(bad.value->track_ids.empty());
  EXPECT_EQ(bad.value->track_id, 7);
  EXPECT_TRUE(bad.notes.empty());

  // An empty list counts as no list, so track_id is used again.
  auto none = readStorageRequest(R"({"track_id":"7","track_ids":[]})");
  EXPECT_TRUE(none.value->track_ids.empty());
  EXPECT_EQ(none.value->track_id, 7);
}

TEST(StorageRequestBody, AnEmptyObjectGivesTheDefaultsAndTextThatIsNotJsonIsAnError) {
  // An empty object is a valid request. This differs from an empty body, which is an error below.
  EXPECT_EQ(*readStorageRequest("{}").value, StorageRequest{});
  EXPECT_EQ(*readMediaInfoRequest("{}").value, MediaInfoRequest{});
  // A recursive parser goes one level deeper for each of the 100000 brackets and could exhaust the
  // stack, so the nesting has to be noticed beforehand.
  const std::string deep = "{\"x\":" + std::string(100000, '[');  // refused before the recursive reader
  for (const std::string& body : {std::string("resource_id=cam"), std::string(), std::string("{\"resource_id\":"), deep}) {
    auto read = readStorageRequest(body);
    EXPECT_FALSE(read);
    // A failed read must say why, since callers have nothing but the error text to report.
    EXPECT_FALSE(read.error.empty());
    EXPECT_FALSE(readMediaInfoRequest(body));
  }
}

// --- "/list" -------------------------------------------------------------------------------

TEST(ListAnswer, IsTheIndentedDocumentAndReadsBack) {
  for (const std::vector<std::string>& ids :
       {std::vector<std::string>{}, {"cam1"}, {"a", "b/c", "d \"e\""}}) {
    ptree array;
    for (const auto& id : ids) array.push_back({"", leaf(id)});
    ptree document;
    // Without ids the array node is empty and the writer prints it as "", so the reader must take
    // that text for an empty list.
    document.add_child("resources", array);
    const std::string text = writeListAnswer(ids);
    // This answer is compared with the indented form; the other documents in these tests use the
    // compact one.
    EXPECT_EQ(text, boostJson(document, true));
    auto read = readListAnswer(text);
    ASSERT_TRUE(read) << read.error;
    EXPECT_EQ(*read.value, ids);
  }
  // A missing "resources" member is an error, while an empty one was read above as a list without
  // ids.
  EXPECT_FALSE(readListAnswer("{}"));
  EXPECT_FALSE(readListAnswer("not json"));
  EXPECT_FALSE(readListAnswer(""));
}

// --- "/time" -------------------------------------------------------------------------------

TimeEntry entry(uint64_t sync, uint32_t sequence, uint16_t track, std::optional<uint64_t> init = 1600000000) {
  // Derives the fields from a few arguments so that they can be told apart: entry(10, 1, 1) has
  // offset 10, dataSize 1001 and fragmentTime 11. peakBitrate is the largest 32-bit value, which a
  // signed conversion would spoil.
  TimeEntry e;
  e.offset = sync % 977;
  e.dataSize = 1000 + sequence;
  e.syncTime = sync;
  e.fragmentTime = sync + 1;
  e.duration = 20000;
  e.sequence = sequence;
  e.avgBitrate = 800000;
  e.peakBitrate = 4294967295u;
  e.trackId = track;
  e.initTime = init;
  return e;
}

// The entry object as the property-tree writer gets it.
ptree entryTree(const TimeEntry& e) {
  ptree t;
  // The order of this list matters, because the texts are compared byte for byte. The values are
  // widened to 64 bits so that one loop can print them all.
  for (auto [key, value] : std::initializer_list<std::pair<const char*, uint64_t>>{
           {"offset", e.offset}, {"dataSize", e.dataSize}, {"syncTime", e.syncTime},
           {"fragmentTime", e.fragmentTime}, {"duration", e.duration}, {"sequence", e.sequence},
           {"avgBitrate", e.avgBitrate}, {"peakBitrate", e.peakBitrate}, {"track_id", e.trackId}}) {
    t.push_back({key, leaf(std::to_string(value))});
  }
  // The member is left out altogether when there is no init time, not written as empty or zero.
  if (e.initTime) t.push_back({"initTime", leaf(std::to_string(*e.initTime))});
  return t;
}

TEST(TimeAnswer, IsWhatTheCompactWriterWritesAndReadsBack) {
  // The second entry has no init time, which covers the shorter form of the object.
  const std::vector<TimeEntry> one = {entry(16000000000000, 5, 1), entry(16000000020000, 6, 1, std::nullopt)};
  ptree array;
  for (const auto& e : one) array.push_back({"", entryTree(e)});
  ptree document;
  document.add_child("entry", array);
  EXPECT_EQ(writeEntryAnswer(one), boostJson(document, false));

  // Track 2 has no entries, and track 300 doesn't fit in one byte. The map's numeric order also
  // fixes the order of the members in the text.
  const TracksEntries tracks = {{1, {entry(10, 1, 1), entry(20, 2, 1)}}, {2, {}}, {300, {entry(10, 1, 300)}}};
  ptree members;
  for (const auto& [track, entries] : tracks) {
    ptree list;
    for (const auto& e : entries) list.push_back({"", entryTree(e)});
    members.push_back({std::to_string(track), list});
  }
  ptree root;
  root.add_child("tracks", members);
  const std::string text = writeTracksAnswer(tracks);
  EXPECT_EQ(text, boostJson(root, false));

  auto read = readTracksAnswer(text);
  ASSERT_TRUE(read) << read.error;
  // Writing loses the difference between a track without entries and no track: its empty list is
  // printed as "" and gives nothing to read back.
  TracksEntries expected = tracks;
  expected.erase(2);  // a track without entries is absent
  EXPECT_EQ(*read.value, expected);

  auto single = readEntryAnswer(writeEntryAnswer({entry(10, 1, 1)}));
  ASSERT_TRUE(single);
  EXPECT_EQ(*single.value, std::vector<TimeEntry>{entry(10, 1, 1)});
}

TEST(TimeAnswer, ReadingIsAllOrNothing) {
  // Members as the storage server writes them, with one member replaced (or removed when
  // the replacement is null).
  auto body = [](const std::string& key, const char* value, uint16_t secondTrack = 2) {
    // track_id is "5" although the entry is filed under another number, so the checks further down
    // can tell the member name from the field.
    const std::vector<std::pair<std::string, std::string>> members = {
        {"offset", "1"},   {"dataSize", "2"},   {"syncTime", "3"},    {"fragmentTime", "4"}, {"duration", "5"},
        {"sequence", "6"}, {"avgBitrate", "7"}, {"peakBitrate", "8"}, {"track_id", "5"},     {"initTime", "9"}};
    std::string object;
    for (const auto& [name, text] : members) {
      // A key that matches no member, such as "x", leaves the object as it is; that is how the
      // undamaged body is made.
      if (name == key && value == nullptr) continue;
      object += (object.empty() ? "{\"" : ",\"") + name + "\":\"" + (name == key ? value : text) + "\"";
    }
    object += "}";
    // This entry comes first and is good, so a failure in the second one shows that entries
    // already read are not handed out. It has no dataSize, so that member must be optional.
    const std::string good = R"({"offset":"1","syncTime":"3","fragmentTime":"4","duration":"5","sequence":"6",)"
                             R"("avgBitrate":"7","peakBitrate":"8","track_id":"1","initTime":"9"})";
    // With secondTrack = 1 the object gets the name "1" twice, which the repeated-name check below
    // uses.
    return "{\"tracks\":{\"1\":[" + good + "],\"" + std::to_string(secondTrack) + "\":[" + object + "]}}";
  };
  struct Case {
    std::string text;
    const char* note;  // nullptr: read, or an error without a note
    bool ok;
  };
  // Most bad members fail the whole answer with one note. "-1" is accepted because it wraps, and
  // junk in dataSize is tolerated. The last four cases are wrong in their structure and give an
  // error without a note.
  const std::vector<Case> cases = {
      {body("x", nullptr), nullptr, true},
      {body("fragmentTime", nullptr), "addEntries[error] : can`t read time\n", false},
      {body("syncTime", "1a"), "addEntries[error] : can`t read time\n", false},
      {body("duration", ""), "addEntries[error] : can`t read duration\n", false},
      {body("peakBitrate", "x"), "addEntries[error] : can`t read duration\n", false},
      {body("track_id", "70000"), "addEntries[error] : can`t read track_id\n", false},
      {body("sequence", "7a"), "addEntries[error] : can`t read sequence\n", false},
      {body("offset", "o"), "addEntries[error] : can`t read offset\n", false},
      {body("initTime", nullptr), "addEntries[error] : can`t read initTime\n", false},
      {body("sequence", "-1"), nullptr, true},
      {body("dataSize", "junk"), nullptr, true},
      {R"({"tracks":{"x":[]}})", nullptr, false},
      {R"({"tracks":{"":[]}})", nullptr, false},
      {R"({"entry":[]})", nullptr, false},
      {R"({"tracks":{"1":)", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = readTracksAnswer(c.text);
    // The conversion to bool is spelt out because EXPECT_EQ compares two values and doesn't test a
    // condition.
    EXPECT_EQ(static_cast<bool>(read), c.ok) << read.error;
    if (c.note) {
      EXPECT_EQ(read.notes, std::vector<std::string>{c.note});
    } else {
      EXPECT_TRUE(read.notes.empty());
    }
    if (!c.ok) {
      EXPECT_FALSE(read.error.empty());
    }
  }
  // Keyed by the member name; "-1" wraps around; a repeated name appends.
  auto read = readTracksAnswer(body("sequence", "-1", 2));
  ASSERT_TRUE(read);
  // The entry is found under key 2, from the member name, while its own trackId keeps the 5 from
  // the object.
  EXPECT_EQ(read.value->at(2).front().trackId, 5);
  // -1 wraps to 2^32 - 1 in the 32-bit sequence.
  EXPECT_EQ(read.value->at(2).front().sequence, 4294967295u);
  EXPECT_EQ(read.value->at(2).front().dataSize, 2u);
  auto twice = readTracksAnswer(body("x", nullptr, 1));
  ASSERT_TRUE(twice);
  // The second list is added to the first and doesn't replace it: one entry from each gives 2.
  EXPECT_EQ(twice.value->at(1).size(), 2u);
  // No members, or only empty ones: an engaged empty map.
  for (const char* empty : {R"({"tracks":{}})", R"({"tracks":{"1":""}})", R"({"tracks":{"1":[]}})"}) {
    // An answer without entries is a success with an empty map, so a caller can tell it from an
    // answer it couldn't read.
    auto r = readTracksAnswer(empty);
    ASSERT_TRUE(r) << empty;
    EXPECT_TRUE(r.value->empty());
  }
}

// --- "/mediainfo" --------------------------------------------------------------------------

TEST(MediaInfoAnswer, IsWhatTheCompactWriterWritesAndReadsBack) {
  ptree h264;
  std::ifstream in(fs::path(VEXA_SOURCE_DIR) / "transport/tests/golden/h264_high.json");
  boost::property_tree::read_json(in, h264);
  ptree ts;
  // put takes the dot as a path separator, so this makes an object "file" with a member
  // "major_brand" inside it.
  ts.put("file.major_brand", "mpegts");

  ptree root;
  root.put("create_time", "1600000002");
  root.put("resource_id", "cam/1");
  root.put("start_time", "1600000000");
  ptree streams;
  // The descriptions are passed by pointer, here and to the writer below, so h264 and ts must stay
  // alive until the text has been made.
  for (auto [id, info] : {std::pair<int, const ptree*>{1, &h264}, {2, &ts}}) {
    ptree stream;
    stream.put("id", id);
    stream.add_child("mediainfo", *info);
    // The empty key makes the stream an array element.
    streams.push_back({"", stream});
  }
  root.add_child("streams", streams);
  const std::string text = writeMediaInfoAnswer(1600000002, "cam/1", 1600000000, {{1, &h264}, {2, &ts}});
  EXPECT_EQ(text, boostJson(root, false));

  auto read = readMediaInfoAnswer(text);
  ASSERT_TRUE(read) << read.error;
  EXPECT_EQ(read.value->createTime, 1600000002u);
  EXPECT_EQ(read.value->resourceId, "cam/1");
  EXPECT_EQ(read.value->startTime, 1600000000u);
  ASSERT_TRUE(read.value->streams);
  ASSERT_EQ(read.value->streams->size(), 2u);
  EXPECT_EQ(read.value->streams->at(0).get<std::string>("id"), "1");
  // Compares the whole subtree, so the description must survive writing and reading without a
  // change in order or text.
  EXPECT_EQ(read.value->streams->at(0).get_child("mediainfo"), h264);
  EXPECT_EQ(read.value->streams->at(1).get_child("mediainfo"), ts);

  // Without streams only the two first members.
  const std::string bare = writeMediaInfoAnswer(0, "cam", 5, {});
  EXPECT_EQ(bare, "{\"create_time\":\"0\",\"resource_id\":\"cam\"}\n");
  auto noStreams = readMediaInfoAnswer(bare);
  ASSERT_TRUE(noStreams);
  EXPECT_FALSE(noStreams.value->streams);
  EXPECT_FALSE(noStreams.value->startTime);
}

TEST(MediaInfoAnswer, UnusableAnswers) {
  // The cases are an empty text, a cut-off one, one without create_time and one whose create_time
  // isn't a number. create_time is therefore required.
  for (const char* text : {"", "{", R"({"resource_id":"cam"})", R"({"create_time":"x"})"}) {
    SCOPED_TRACE(text);
    auto read = readMediaInfoAnswer(text);
    EXPECT_FALSE(read);
    EXPECT_FALSE(read.error.empty());
  }
  EXPECT_EQ(readMediaInfoAnswer(R"({"create_time":""})").notes,
            std::vector<std::string>{"Config[error] : can`t read start_time\n"});
}

// --- "new_entry" ---------------------------------------------------------------------------

TEST(NewEntryLine, IsTheCompactLineWithTheTypeFirstAndReadsBack) {
  // The quote in the resource id has to come out escaped. Both times are beyond 32 bits and differ
  // by one, so swapping them would be noticed.
  NewEntry e{"cam\"1", 1, 16000000000000, 16000000000001, 20000, 7};
  const std::string line = writeNewEntryLine(e);
  EXPECT_EQ(line,
            "{\"type\":\"new_entry\",\"duration\":\"20000\",\"fragmentTime\":\"16000000000001\","
            "\"rid\":\"cam\\\"1\",\"sequence\":\"7\",\"syncTime\":\"16000000000000\",\"trackId\":\"1\"}\n");
  // The final newline is cut off first, as the reader is given the line without its terminator.
  // The view points into line, which must outlive the call.
  auto message = readMessageLine(std::string_view(line).substr(0, line.size() - 1));
  ASSERT_TRUE(message) << message.error;
  EXPECT_EQ(readNewEntry(*message.value), e);
}

TEST(NewEntryLine, MessagesAndWhichOnesAreNewEntries) {
  // A trailing carriage return is tolerated. Of the two "rid" members the later one wins, and the
  // object and the array are kept as keys with empty text.
  auto message = readMessageLine(R"({"type":"new_entry","rid":"a","sequence":"7","x":{"y":"1"},"z":[1],"rid":"b"})" "\r");
  ASSERT_TRUE(message);
  EXPECT_EQ(*message.value, (Message{{"type", "new_entry"}, {"rid", "b"}, {"sequence", "7"}, {"x", ""}, {"z", ""}}));
  EXPECT_FALSE(readMessageLine("not json"));

  struct Case {
    Message message;
    // The expected sequence, or nullopt when the message must not count as a new entry.
    std::optional<uint32_t> sequence;
  };
  // The sequence is read from its leading digits, so "17x" gives 17, unlike the storage requests,
  // which reject "12a". Zero, negative, non-numeric, missing and too large values (99999999999
  // doesn't fit in 32 bits) give no entry, and neither does an empty rid or a type other than
  // new_entry.
  const std::vector<Case> cases = {
      {{{"type", "new_entry"}, {"rid", "a"}, {"sequence", "17"}}, 17},
      {{{"type", "new_entry"}, {"rid", "a"}, {"sequence", "17x"}}, 17},
      {{{"type", "new_entry"}, {"rid", "a"}, {"sequence", "0"}}, std::nullopt},
      {{{"type", "new_entry"}, {"rid", "a"}, {"sequence", "-3"}}, std::nullopt},
      {{{"type", "new_entry"}, {"rid", "a"}, {"sequence", "x"}}, std::nullopt},
      {{{"type", "new_entry"}, {"rid", "a"}, {"sequence", "99999999999"}}, std::nullopt},
      {{{"type", "new_entry"}, {"rid", "a"}}, std::nullopt},
      {{{"type", "new_entry"}, {"rid", ""}, {"sequence", "1"}}, std::nullopt},
      {{{"type", "other"}, {"rid", "a"}, {"sequence", "1"}}, std::nullopt},
      {{{"rid", "a"}, {"sequence", "1"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto read = readNewEntry(c.message);
    EXPECT_EQ(read.has_value(), c.sequence.has_value());
    // The guard keeps a mismatch reported above from turning into a read of an empty optional.
    if (read && c.sequence) {
      EXPECT_EQ(read->sequence, *c.sequence);
      EXPECT_EQ(read->rid, "a");
    }
  }
}

}  // namespace
}  // namespace api

namespace api {
namespace {

TEST(LexicalNumber, SmallUnsignedTypesFollowLexicalCastWithoutItsOverflow) {
  struct Case {
    const char* text;
    bool ok;
    // The value for rejected texts is a placeholder, since the call throws before it would be
    // compared. Negative texts wrap modulo 65536: "-1" gives 65535 and "-65535" gives 1, while
    // "-65536" is out of range.
    uint16_t value;
  } cases[] = {
      {"0", true, 0},           {"65535", true, 65535}, {"+7", true, 7},      {"-1", true, 65535},
      {"-65535", true, 1},      {"65536", false, 0},    {"-65536", false, 0}, {"", false, 0},
      {" 7", false, 0},         {"7x", false, 0},       {",,,$,,sequ,,000000000", false, 0},
      {"99999999999999999999999", false, 0},
  };
  for (const Case& c : cases) {
    // Both outcomes are checked: returning a value for a text marked as bad fails inside the
    // block, and throwing for a good one fails in the handler.
    try {
      const uint16_t v = lexicalNumber<uint16_t>(c.text);
      EXPECT_TRUE(c.ok) << c.text;
      EXPECT_EQ(v, c.value) << c.text;
      if (c.ok) {
        // Accepted texts are also compared with lexical_cast itself, so the table can't drift away
        // from the behaviour it is meant to match.
        EXPECT_EQ(v, boost::lexical_cast<uint16_t>(std::string(c.text))) << c.text;
      }
    } catch (const boost::bad_lexical_cast&) {
      EXPECT_FALSE(c.ok) << c.text;
    }
  }
  // The largest 64-bit value must pass unchanged, so the range check may not itself overflow at
  // the top.
  EXPECT_EQ(lexicalNumber<uint64_t>("18446744073709551615"), UINT64_MAX);
}

}  // namespace
}  // namespace api

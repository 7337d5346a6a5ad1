/*
 * Checks how the JSON body of a storage or media info request turns into typed fields. Each test
 * builds a request straight from a body string and reads its public members. A value that does not
 * convert costs only its own field, which keeps its default, while a body that is not JSON makes
 * the constructor throw.
 */
#include "chunkvault/src/api/storage_request.h"

#include <gtest/gtest.h>

#include <boost/property_tree/json_parser.hpp>

#include "chunkvault/tests/test_support.h"

namespace chunkvault {

namespace {

using chunkvault::api::MediaInfoRequest;
using chunkvault::api::StorageRequest;

TEST(StorageRequest, ReadsEveryFieldAsTextOrNumber) {
  StorageRequest r(R"({"resource_id":"cam","has_init":"0","track_id":3,"time":"160","duration":20,
                       "round_sequence":1,"round_count":"4"})");
  EXPECT_EQ(r.resource_id, "cam");
  // The default is true, so false proves that the text "0" was read.
  EXPECT_FALSE(r.has_init);
  EXPECT_EQ(r.track_id, 3);
  EXPECT_TRUE(r.track_ids.empty());
  EXPECT_EQ(r.time, 160u);
  EXPECT_EQ(r.duration, 20u);
  EXPECT_TRUE(r.round_sequence);
  EXPECT_EQ(r.round_count, 4u);
}

TEST(StorageRequest, AValueThatDoesNotConvertKeepsItsDefaultAndIsLogged) {
  struct Case {
    const char* body;
    const char* message;
    std::function<bool(const StorageRequest&)> check;
  };
  // The literal true does not convert, and has_init is true by default anyway, so only the logged
  // message shows the failure. 70000 is a number but does not fit round_count, which stays 0
  // rather than being cut down.
  const std::vector<Case> cases = {
      {R"({"has_init":true})", "can`t read init", [](const StorageRequest& r) { return r.has_init; }},
      {R"({"has_init":""})", "can`t read init", [](const StorageRequest& r) { return r.has_init; }},
      {R"({"round_count":70000})", "can`t read round_count", [](const StorageRequest& r) { return r.round_count == 0; }},
      {R"({"track_id":"x"})", "can`t read track_id", [](const StorageRequest& r) { return r.track_id == 0; }},
      {R"({"time":"12a"})", "can`t read time", [](const StorageRequest& r) { return r.time == 0; }},
      {R"({"duration":{}})", "can`t read duration", [](const StorageRequest& r) { return r.duration == 0; }},
      {R"({"round_sequence":"yes"})", "can`t read round_sequence",
       [](const StorageRequest& r) { return !r.round_sequence; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Must exist before the request, since the constructor does the logging.
    testsupport::LogCapture log;
    StorageRequest r(c.body);
    EXPECT_TRUE(c.check(r));
    EXPECT_TRUE(log.contains(c.message)) << log.text();
  }
}

TEST(StorageRequest, TrackIdsReplaceTrackIdUnlessAnElementFails) {
  StorageRequest both(R"({"track_id":"7","track_ids":[2,"1",2]})");
  EXPECT_EQ(both.track_ids, (std::set<uint16_t>{1, 2}));
  EXPECT_EQ(both.track_id, 0);  // not read

  StorageRequest bad(R"({"track_id":"7","track_ids":[1,"x"]})");
  // The valid 1 ahead of "x" is discarded too, and track_id is read instead.
  EXPECT_TRUE(bad.track_ids.empty());
  EXPECT_EQ(bad.track_id, 7);

  // An empty list counts as no list, so track_id still applies.
  StorageRequest none(R"({"track_id":"7","track_ids":[]})");
  EXPECT_TRUE(none.track_ids.empty());
  EXPECT_EQ(none.track_id, 7);
}

TEST(StorageRequest, AnEmptyObjectGivesTheDefaults) {
  StorageRequest r("{}");
  EXPECT_EQ(r.resource_id, "");
  EXPECT_TRUE(r.has_init);
  EXPECT_EQ(r.time, 0u);
  MediaInfoRequest m("{}");
  EXPECT_EQ(m.resource_id, "");
  EXPECT_EQ(m.time, 0u);
}

TEST(StorageRequest, ABodyThatIsNotJsonThrows) {
  EXPECT_THROW(StorageRequest("resource_id=cam"), boost::property_tree::json_parser_error);
  // An empty body throws, unlike "{}", which gives the defaults.
  EXPECT_THROW(MediaInfoRequest(""), boost::property_tree::json_parser_error);
}

}  // namespace

}  // namespace chunkvault

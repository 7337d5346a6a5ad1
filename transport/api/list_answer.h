#pragma once
// The answer of GET "/list": the resource ids a storage server lists, as the indented
// document {"resources": [id, ...]} (an empty list is written as "resources": "").
//
//   api::ListAnswerWriter writer;
//   for (...) writer.add(rid);
//   std::string body = std::move(writer).finish();
//   api::ReadResult<std::vector<std::string>> ids = api::readListAnswer(body);

#include <string>
#include <string_view>
#include <vector>

#include "transport/api/read_result.h"

namespace api {

// Builds the document one id at a time; the cost follows the size of the answer.
class ListAnswerWriter {
 public:
  ListAnswerWriter();
  void add(std::string_view resourceId);
  // The document, ending in "\n". The writer is spent afterwards.
  std::string finish() &&;

 private:
  std::string out_;
  size_t count_ = 0;
};

std::string writeListAnswer(const std::vector<std::string>& resourceIds);

// The text of each element of "resources", in order. An error when the text is not JSON
// or has no member "resources"; "resources": "" reads as an empty list.
ReadResult<std::vector<std::string>> readListAnswer(std::string_view body);

}  // namespace api

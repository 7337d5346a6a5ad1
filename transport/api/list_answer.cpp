/*
 * Writes and reads the list document. The writer starts with the fixed head, each add appends one
 * element, and finish closes the text according to how many were added, so it must come last.
 */
#include "transport/api/list_answer.h"

#include "transport/api/json_text.h"

namespace api {

namespace {

constexpr std::string_view kHead = "{\n    \"resources\": ";
constexpr std::string_view kElementIndent = "\n        ";

}  // namespace

ListAnswerWriter::ListAnswerWriter() : out_(kHead) {}

void ListAnswerWriter::add(std::string_view resourceId) {
  // The first id opens the array; without any id no bracket is written, and finish puts "" there
  // instead.
  out_ += count_++ == 0 ? '[' : ',';
  out_ += kElementIndent;
  json::appendQuoted(out_, resourceId);
}

std::string ListAnswerWriter::finish() && {
  // An array without elements is a node without children: the writer prints its text.
  out_ += count_ == 0 ? "\"\"" : "\n    ]";
  out_ += "\n}\n";
  return std::move(out_);
}

std::string writeListAnswer(const std::vector<std::string>& resourceIds) {
  ListAnswerWriter writer;
  for (const auto& id : resourceIds) writer.add(id);
  return std::move(writer).finish();
}

ReadResult<std::vector<std::string>> readListAnswer(std::string_view body) {
  ReadResult<std::vector<std::string>> result;
  auto tree = parseJsonText(body, result.error);
  if (!tree) return result;
  auto resources = tree->get_child_optional("resources");
  if (!resources) {
    result.error = "no member \"resources\"";
    return result;
  }
  // Set before the loop, so an empty list is a value with no ids rather than an error.
  auto& ids = result.value.emplace();
  ids.reserve(resources->size());
  for (const auto& [key, element] : *resources) ids.push_back(element.data());
  return result;
}

}  // namespace api

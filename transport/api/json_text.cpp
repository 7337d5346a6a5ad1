/*
 * Appends JSON text to the end of a caller's string, so calls made in sequence build one document
 * and the caller supplies the braces and commas around members. Keys and values both end in the
 * quoting functions, and a tree is walked recursively with its leaves quoted the same way.
 */
#include "transport/api/json_text.h"

#include <charconv>

#include <boost/property_tree/ptree.hpp>

namespace api::json {

namespace {

// Bytes written unchanged: the printable ASCII range without '"', '/' and '\', and every
// byte from 0x7F on.
constexpr bool plain(unsigned char c) {
  return c == 0x20 || c == 0x21 || (c >= 0x23 && c <= 0x2E) || (c >= 0x30 && c <= 0x5B) || c >= 0x5D;
}

}  // namespace

void appendQuoted(std::string& out, std::string_view text) {
  out += '"';
  size_t run = 0;  // start of the pending run of plain bytes
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (plain(c)) continue;
    // Flushes the plain bytes before this one in a single append. For a"b, the quote at index 1
    // writes a, then its escape, and run becomes 2, so b goes out after the loop.
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '/': out += "\\/"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default: {
        static constexpr char kHex[] = "0123456789ABCDEF";
        const char escaped[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(escaped, sizeof escaped);
      }
    }
  }
  out.append(text.data() + run, text.size() - run);
  out += '"';
}

void appendQuoted(std::string& out, uint64_t value) {
  // The largest uint64_t has 20 digits, so the conversion cannot run out of room.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out += '"';
  out.append(digits, end);
  out += '"';
}

void appendKey(std::string& out, std::string_view key) {
  appendQuoted(out, key);
  out += ':';
}

void appendMember(std::string& out, std::string_view key, std::string_view value) {
  appendKey(out, key);
  appendQuoted(out, value);
}

void appendMember(std::string& out, std::string_view key, uint64_t value) {
  appendKey(out, key);
  appendQuoted(out, value);
}

void appendTree(std::string& out, const boost::property_tree::ptree& tree, bool nested) {
  if (nested && tree.empty()) {
    appendQuoted(out, tree.data());
    return;
  }
  // One named child is enough to make the node an object, in which unnamed children get the key
  // "". A root is written as an object even if its keys are all empty.
  const bool array = nested && tree.count(std::string()) == tree.size();
  out += array ? '[' : '{';
  bool first = true;
  for (const auto& [key, child] : tree) {
    if (!first) out += ',';
    first = false;
    if (!array) appendKey(out, key);
    appendTree(out, child, true);
  }
  out += array ? ']' : '}';
}

}  // namespace api::json

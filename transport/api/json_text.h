#pragma once
// JSON text as the storage API writes it on both sides: every value a string, an array is
// a node whose children all have empty keys, a node without children is written as its
// text (so an empty array or object comes out as ""), members in the order they were put.
// This is the form Boost.PropertyTree's JSON writer gives; the functions below write the
// same bytes straight into a string, without building a tree first.
//
//   std::string out = "{";
//   api::json::appendMember(out, "resource_id", rid);   // "resource_id":"cam1"
//   out += ",";
//   api::json::appendMember(out, "time", 6000);          // "time":"6000"
//   out += "}\n";

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/property_tree/ptree_fwd.hpp>

namespace api::json {

// `text` between double quotes, escaped as the property-tree writer escapes it ('/' too,
// control bytes as \u00XX, bytes from 0x80 on unchanged).
void appendQuoted(std::string& out, std::string_view text);
// The decimal digits of `value` between double quotes.
void appendQuoted(std::string& out, uint64_t value);

// "key":"value"
void appendMember(std::string& out, std::string_view key, std::string_view value);
void appendMember(std::string& out, std::string_view key, uint64_t value);
// "key": (followed by whatever the caller writes)
void appendKey(std::string& out, std::string_view key);

// A property tree in the writer's compact form; `nested` false for a document root (an
// empty root is written as {} rather than "").
void appendTree(std::string& out, const boost::property_tree::ptree& tree, bool nested = true);

}  // namespace api::json

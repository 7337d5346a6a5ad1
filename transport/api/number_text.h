#pragma once
// Number conversion of the storage API's text values, with Boost.LexicalCast's rules.
//
//   uint16_t track = api::lexicalNumber<uint16_t>("7");   // throws boost::bad_lexical_cast
//
// LexicalCast converts into 8- and 16-bit unsigned types with arithmetic that is promoted to
// int and overflows (undefined behaviour) on some texts that are not numbers, e.g.
// ",,,$,,000"; such types go through a 64-bit signed value instead, with the same results:
// a leading sign as LexicalCast takes it, a failure outside the type's range.

#include <boost/lexical_cast.hpp>

#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>

namespace api {

template <typename T>
T lexicalNumber(const std::string& text) {
  if constexpr (std::is_unsigned_v<T> && sizeof(T) < sizeof(unsigned)) {
    const auto wide = boost::lexical_cast<int64_t>(text);
    constexpr int64_t max = std::numeric_limits<T>::max();
    if (wide > max || wide < -max) throw boost::bad_lexical_cast();
    return static_cast<T>(wide);  // a negative value wraps as LexicalCast wraps it
  } else {
    return boost::lexical_cast<T>(text);
  }
}

}  // namespace api

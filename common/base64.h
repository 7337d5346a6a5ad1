#pragma once
// Base64 of RFC 4648 (standard alphabet, with padding) and a decoder that also takes the
// URL-safe alphabet and missing padding.

#include <string>

// Standard base64 with "=" padding; an empty input gives an empty text.
std::string base64Encode(const std::string& data);

// Decodes standard base64. Decoding stops, without error, at the end of the text, at the
// first "=" or at the first character outside the alphabet (a blank, a line end, "-",
// "_", any byte above 127); the bytes decoded before that point are the result. A final
// group of one character gives nothing, of two characters one byte, of three two bytes.
std::string base64Decode(const std::string& text);

// Maps "-" to "+" and "_" to "/", pads with "=" to a multiple of four, then decodes as
// base64Decode does. Ordinary base64 passes unchanged.
std::string base64UrlDecode(const std::string& text);

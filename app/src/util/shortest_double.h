// Doubles written with the fewest decimal digits that read back as the same
// value, in the two layouts that records shared with other devices need:
// the JSON one of the sync manifest and the plain one of content hashes.
#pragma once

#include <string>

namespace velmora::util {

// JSON layout: without exponent from 1e-5 up to but not including 1e16,
// always with a digit after the point (3.0, 0.35, 0.0); other values as
// digits, a lowercase "e" and the exponent without sign or padding when
// positive (1e16, 1.5e-7). Not for NaN or infinities (gives "null").
std::string json_double_text(double value);

// Hash layout: never an exponent, and a whole number has no point (3,
// 2.5, 0.0000001, 10000000000000000); both zeros give "0". Not for NaN or
// infinities (gives "nan" / "inf" / "-inf").
std::string plain_double_text(double value);

}  // namespace velmora::util

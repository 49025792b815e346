#pragma once

// Query strings as every handler of the service reads them.

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessarind::operations {

// Query parameters as the handlers decode them: each name with its values in
// request order.
using QueryParams = std::map<std::string, std::vector<std::string>, std::less<>>;

// The query parameters of a raw query (the text after "?", as sent).
// Parts are separated by "&"; a part containing ";" is dropped and an empty
// part skipped; name and value split at the first "=" and are form-decoded
// ("+" is a space, %XX a byte); a part whose name or value does not decode is
// dropped. A repeated name keeps its values in order. A query of more than
// kMaxQueryParts parts (empty ones counted) gives no parameters at all.
inline constexpr std::size_t kMaxQueryParts = 10000;
QueryParams ParseQuery(std::string_view raw);

// Form-decodes `s`: nullopt when a "%" is not followed by two hexadecimal
// digits. `plusIsSpace` false decodes a path (a "+" stays).
std::optional<std::string> FormDecode(std::string_view s, bool plusIsSpace = true);

// Form-encodes `s`: ASCII letters, digits and "-._~" stay, a space becomes
// "+", every other byte %XX with upper-case digits.
std::string FormEncode(std::string_view s);

// The parameters as one query: names in ascending byte order, each name's
// values in their order, every pair form-encoded as name=value and the pairs
// joined by "&"; empty for no parameters.
std::string EncodeQuery(const QueryParams& params);

}  // namespace tessarind::operations

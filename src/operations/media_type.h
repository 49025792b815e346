#pragma once

// Media types as HTTP headers carry them ("type/subtype; name=value; ..."),
// read and written: the Content-Type of a multipart upload, the pieces of an
// Accept header, the Content-Disposition of a part and of a reply.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessarind::operations {

struct MediaType {
  // Lower-cased; "type/subtype", or a single token for a disposition
  // ("form-data", "inline").
  std::string type;
  // Parameter names lower-cased, values unquoted; RFC 2231 continuations and
  // charset-encoded values (name*=UTF-8''...) joined and decoded (charsets
  // utf-8 and us-ascii, taken as bytes; a value in another charset or with a
  // bad %-escape is left out). Empty when the parameters could not be read
  // (see paramsValid).
  std::map<std::string, std::string> params;
  // False when the type was read but its parameters were not (a malformed
  // parameter, or one repeated with another value): the type stands, without
  // parameters.
  bool paramsValid = true;
};

// Reads a media type with its parameters; surrounding blanks are ignored. A
// single token is a type too (a disposition: "form-data", "inline"). nullopt
// when no type can be read: empty text, something other than "/" and a
// second token after the first token, characters outside the token set.
std::optional<MediaType> ParseMediaType(std::string_view text);

// Writes `type` with its parameters (in the order given; type and names
// lower-cased): each value bare when it is an RFC 2045 token, as a quoted
// string otherwise (a backslash before each '"' and '\'), and as
// name*=utf-8''<percent-encoded> (upper-case hexadecimal) when it holds
// control characters other than tab or bytes outside printable ASCII. An
// empty value is written "". "" when the type or a name is not made of token
// characters. ParseMediaType reads every value back unchanged.
std::string FormatMediaType(std::string_view type,
                            const std::vector<std::pair<std::string, std::string>>& params);

}  // namespace tessarind::operations

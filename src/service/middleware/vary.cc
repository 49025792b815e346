/*
 * Rebuilds "Vary" from every existing field so that one name can be added without repeats.
 */
#include "service/middleware/vary.h"

#include <string>
#include <vector>

#include <boost/algorithm/string/predicate.hpp>

#include "operations/text.h"

namespace tessarind::service {

void addVary(Headers& h, std::string_view name) {
  std::vector<std::string_view> listed;
  for (std::string_view field : h.Values("Vary")) {
    while (!field.empty()) {
      const std::size_t comma = field.find(',');
      const std::string_view piece = operations::trimBlanks(field.substr(0, comma));
      if (!piece.empty()) listed.push_back(piece);
      // Splitting at commas drops empty pieces: "Accept,,Origin" yields two names.
      field = comma == std::string_view::npos ? std::string_view{} : field.substr(comma + 1);
    }
  }
  std::string joined;
  bool present = false;
  for (const std::string_view piece : listed) {
    // Existing names keep their order and spelling: "Accept" with "accept" stays "Accept"; with
    // "Width" it becomes "Accept, Width".
    present = present || piece == "*" || boost::algorithm::iequals(piece, name);
    if (!joined.empty()) joined += ", ";
    joined += piece;
  }
  if (!present) {
    if (!joined.empty()) joined += ", ";
    joined += name;
  }
  // Replaces every earlier field with the one folded list.
  h.Set("Vary", std::move(joined));
}

}  // namespace tessarind::service

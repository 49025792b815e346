/*
 * Checks that addVary adds a name to Vary. Existing fields are folded into one comma-separated
 * value and blanks and empty entries are trimmed. A name already present in any case is not
 * repeated, and "*" is left as it is.
 */
#include "service/middleware/vary.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tessarind::service {
namespace {

TEST(AddVaryTest, AddsWithoutReplacingOrRepeating) {
  struct Case {
    std::vector<std::string> fields;  // the "Vary" fields before
    std::string name, want;
  };
  const Case cases[] = {
      {{}, "Origin", "Origin"},
      {{"Origin"}, "Accept", "Origin, Accept"},
      {{"origin"}, "Origin", "origin"},  // names match in any case
      {{"Origin", "Accept-Encoding"},
       "Accept",
       "Origin, Accept-Encoding, Accept"},  // fields folded
      {{" Origin ,, Accept "}, "Accept", "Origin, Accept"},
      {{"*"}, "Origin", "*"},
  };
  for (const auto& c : cases) {
    Headers h;
    for (const auto& f : c.fields) h.Add("Vary", f);
    addVary(h, c.name);
    // Whatever number of Vary fields existed before, exactly one remains after the call.
    EXPECT_EQ(h.Values("Vary"), std::vector<std::string_view>{c.want}) << c.name;
  }
}

}  // namespace
}  // namespace tessarind::service

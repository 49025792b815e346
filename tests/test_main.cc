// The runner of the engine's tests: starts libvips as the service does, and
// fails any test after which more libvips objects are alive than before it.

#include <gtest/gtest.h>

#include <cstdio>

#include "imaging/vips.h"
#include "support/vips_objects.h"

namespace {

class VipsObjectLeakCheck : public ::testing::EmptyTestEventListener {
 public:
  bool leaked() const { return leaked_; }

 private:
  void OnTestStart(const ::testing::TestInfo&) override {
    before_ = tessarind::testing::LiveVipsObjects();
  }
  void OnTestEnd(const ::testing::TestInfo& info) override {
    const int after = tessarind::testing::LiveVipsObjects();
    if (after != before_) {
      std::fprintf(stderr, "%s.%s left %d libvips objects alive (%d before, %d after)\n",
                   info.test_suite_name(), info.name(), after - before_, before_, after);
      leaked_ = true;
    }
  }

  int before_ = 0;
  bool leaked_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  tessarind::imaging::Startup();
  auto* check = new VipsObjectLeakCheck;  // owned by the listener list
  ::testing::UnitTest::GetInstance()->listeners().Append(check);
  const int status = RUN_ALL_TESTS();
  return status != 0 || check->leaked() ? 1 : 0;
}

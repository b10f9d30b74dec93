// The main of every test program: each test case runs in a run context of its own, so that
// no setting, token, queued report, statistic or stopped file work of one case reaches the
// next, whatever the order (--gtest_shuffle) and wherever the program runs whole (under
// Wine one ctest test is one whole program).
#include <gtest/gtest.h>

#include <memory>

#include "qz_scanner/run/run.h"

namespace {

class FreshRunContext : public testing::EmptyTestEventListener {
 public:
  void OnTestStart(const testing::TestInfo&) override { context_ = std::make_unique<run::TestContext>(); }
  void OnTestEnd(const testing::TestInfo&) override { context_.reset(); }

 private:
  std::unique_ptr<run::TestContext> context_;
};

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  testing::UnitTest::GetInstance()->listeners().Append(new FreshRunContext);
  return RUN_ALL_TESTS();
}

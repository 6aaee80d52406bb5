#include "models/db/outage_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using models::OutageGate;
using std::chrono::milliseconds;
using T = OutageGate::Clock::time_point;

T At(int ms) {
  return T(milliseconds(ms));
}

TEST(OutageGate, ASlowFailureShutsItAndOneProbeASecondGoesThroughUntilAnAnswer) {
  OutageGate gate(milliseconds(1000));
  EXPECT_TRUE(gate.MayTry(At(0)));
  // Failures that come at once cost nothing: the gate stays open.
  gate.Failed(At(10), milliseconds(3));
  EXPECT_FALSE(gate.Shut());
  EXPECT_TRUE(gate.MayTry(At(20)));

  // A try that waited out its time-out shuts it.
  gate.Failed(At(10'000), milliseconds(10'000));
  EXPECT_TRUE(gate.Shut());
  struct Case {
    int at;
    bool may;
  };
  for (const Case& c : {Case{10'001, false}, Case{10'999, false}, Case{11'000, true},
                        Case{11'001, false}, Case{11'500, false}, Case{12'000, true}})
    EXPECT_EQ(gate.MayTry(At(c.at)), c.may) << c.at;
  // The probe failed too: the next one comes a period after that failure.
  gate.Failed(At(17'000), milliseconds(5'000));
  EXPECT_FALSE(gate.MayTry(At(17'500)));
  EXPECT_TRUE(gate.MayTry(At(18'000)));
  // An answer opens it for everyone.
  gate.Answered();
  EXPECT_FALSE(gate.Shut());
  for (int at : {18'001, 18'002, 18'003}) EXPECT_TRUE(gate.MayTry(At(at)));
}

TEST(OutageGate, CallersAtOnceGetOneProbe) {
  OutageGate gate(milliseconds(1000));
  gate.Failed(At(0), milliseconds(5000));
  std::atomic<int> passed{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i)
    callers.emplace_back([&] {
      for (int k = 0; k < 1000; ++k)
        if (gate.MayTry(At(1000))) ++passed;
    });
  for (auto& t : callers) t.join();
  EXPECT_EQ(passed.load(), 1);
}

}  // namespace

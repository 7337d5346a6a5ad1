#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "edgecast/src/storage/request_gate.h"

namespace edgecast::storage {
namespace {

// A script of requests through a gate of limit 2: 's' sends one (admitted or refused),
// 'a' answers the oldest waiting one, 'f' fails it without an answer (a time limit). The
// outcome of each 's' in order: '+' admitted, 'x' refused (the first refusal of a stall),
// '-' refused again.
TEST(RequestGate, AStorageThatAnswersNothingHoldsOnlyItsLimit) {
  struct Case {
    const char* name;
    std::string script;
    std::string outcomes;
    size_t waiting;
  };
  const Case cases[] = {
      {"below the limit", "ss", "++", 2},
      {"at the limit with no answer since the oldest was sent", "ssss", "++x-", 2},
      {"an answer before the oldest waiting one was sent does not count", "sasss", "+++x", 2},
      {"an answer after the oldest was sent: the storage is answering", "ssa" "sss", "++" "+++", 4},
      {"one that failed makes room for one", "ssfss", "+++x", 2},
      {"after a stall, an answer lets requests in again", "sss" "as" "ss", "++x" "+" "++", 4},
  };
  for (const Case& c : cases) {
    RequestGate gate(2);
    std::vector<uint64_t> waiting;
    std::string outcomes;
    for (char step : c.script) {
      if (step == 's') {
        const RequestGate::Entry entry = gate.enter();
        if (entry.admitted) waiting.push_back(entry.ticket);
        outcomes += entry.admitted ? '+' : entry.firstRefusal ? 'x' : '-';
      } else {
        ASSERT_FALSE(waiting.empty()) << c.name;
        gate.leave(waiting.front(), step == 'a');
        waiting.erase(waiting.begin());
      }
    }
    EXPECT_EQ(outcomes, c.outcomes) << c.name;
    EXPECT_EQ(gate.waiting(), c.waiting) << c.name;
  }
}

TEST(RequestGate, TheFirstAnswerAfterRefusalsEndsTheStall) {
  RequestGate gate(1);
  const RequestGate::Entry held = gate.enter();
  ASSERT_TRUE(held.admitted);
  EXPECT_TRUE(gate.enter().firstRefusal);
  EXPECT_FALSE(gate.leave(held.ticket, false));  // a time limit: still no answer
  const RequestGate::Entry next = gate.enter();
  ASSERT_TRUE(next.admitted);
  EXPECT_TRUE(gate.leave(next.ticket, true));
  const RequestGate::Entry after = gate.enter();
  ASSERT_TRUE(after.admitted);
  EXPECT_FALSE(gate.leave(after.ticket, true));
}

}  // namespace
}  // namespace edgecast::storage

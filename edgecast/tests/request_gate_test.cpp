#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "edgecast/src/storage/request_gate.h"
#include "edgecast/tests/test_support.h"

namespace edgecast::storage {
namespace {

// A script of requests through a gate of limit 2 that refuses at once (no patience): 's'
// sends one (admitted or refused),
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
    RequestGate gate(2, std::chrono::milliseconds(0));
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
  RequestGate gate(1, std::chrono::milliseconds(0));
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

// A burst beyond the limit to a storage that answers: the requests beyond it wait for its
// first answer and are sent then; to one that stays silent, they are refused once the
// oldest has waited the gate's patience.
TEST(RequestGate, RequestsBeyondTheLimitWaitForAnAnswerForAWhile) {
  RequestGate answering(2, std::chrono::seconds(30));
  const RequestGate::Entry first = answering.enter(), second = answering.enter();
  ASSERT_TRUE(first.admitted && second.admitted);
  auto third = std::async(std::launch::async, [&] { return answering.enter(); });
  ASSERT_TRUE(testsupport::waitFor([&] { return answering.queued() == 1; }, std::chrono::seconds(30)));
  answering.leave(first.ticket, true);
  ASSERT_EQ(third.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(third.get().admitted);

  RequestGate silent(1, std::chrono::milliseconds(50));
  const RequestGate::Entry held = silent.enter();
  ASSERT_TRUE(held.admitted);
  const RequestGate::Entry refused = silent.enter();  // after the oldest has waited 50 ms
  EXPECT_FALSE(refused.admitted);
  EXPECT_TRUE(refused.firstRefusal);
  EXPECT_EQ(silent.queued(), 0u);
  // The waiting request ends at its time limit without an answer: the next one is sent (a
  // probe), and one beyond it is refused, the storage still silent.
  silent.leave(held.ticket, false);
  ASSERT_TRUE(silent.enter().admitted);
  const RequestGate::Entry again = silent.enter();
  EXPECT_FALSE(again.admitted);
  EXPECT_FALSE(again.firstRefusal);
}

}  // namespace
}  // namespace edgecast::storage

// What became of one message a benchmark sent, and the loop that turns the stacks until it is done.
#pragma once

#include <chrono>

struct Outcome
{
  bool answered = false;
  bool failed = false;
};

// Calls turn() until done() holds; false when the message failed or after two seconds.
template <typename Turn, typename Done>
bool Bench_Await(const Outcome& outcome, Turn turn, Done done)
{
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!outcome.failed)
  {
    for (int i = 0; i < 64; i++)
    {
      turn();
      if (done())
        return !outcome.failed;
    }
    if (std::chrono::steady_clock::now() > end)
      return false;
  }
  return false;
}

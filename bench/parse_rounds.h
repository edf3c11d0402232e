// Rounds of large parses sent to the gateway at once, and what the gateway keeps once each round
// is over: whether the memory of finished parses and decisions goes back to the system. In each
// round, bodies of 2 MiB and 8 MiB whose state is an array of one-number arrays ([[0],[0],…],
// millions of small heap blocks once parsed) are refused after the parse for their missing
// questions, and pell decides on one such state of 2 MiB.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "http_client.h"

namespace hemlat::bench {

struct ParseRoundSettings {
  int rounds = 3;
  int small_bodies = 8;  // refused, 2 MiB each
  int large_bodies = 3;  // refused, 8 MiB each
  int decisions = 1;     // pell decisions, 2 MiB each
  // How long after a round's last reply its resident size is read.
  std::chrono::seconds settle{3};
  // How long a round's replies are awaited from its start: the parses take seconds each on a
  // loaded machine, and the decisions run one after another on pell's lane.
  Clock::duration reply_limit = std::chrono::seconds(120);
  // The gateway is ended (SIGKILL) when its resident size passes this many MiB.
  double kill_above_mib = 10 * 1024;
};

struct ParseRoundFigures {
  double idle_mib = 0;              // the gateway's resident size before the first round
  std::vector<double> peak_mib;     // each round's peak resident size above idle
  std::vector<double> settled_mib;  // each round's resident size above idle, `settle` after it
  std::vector<double> wall_s;       // each round's time from its start to its last reply
  std::vector<double> cpu_s;        // the gateway's CPU time in each round and its settling
  int right = 0;                    // replies that were right, over every round
  int wrong = 0;                    // replies that were not, or none
  std::string first_wrong;          // the first of them, shortened, for the report
  bool killed = false;              // the gateway was ended for passing kill_above_mib
  double load_before = 0;           // the machine's one-minute load average before and after
  double load_after = 0;
};

// Runs the rounds against the gateway at 127.0.0.1:`port` whose process is `gateway` (a child of
// the caller), one after another: each round's requests are sent at once, each on its own
// connection. Stops after a round in which the gateway was killed.
ParseRoundFigures run_parse_rounds(std::uint16_t port, pid_t gateway,
                                   const ParseRoundSettings& settings = {});

}  // namespace hemlat::bench

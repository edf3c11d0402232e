// A burst of large decisions sent to the gateway at once, each on its own connection: bodies at
// the size limit whose state is an array of empty arrays, most of them refused after the parse
// for their missing questions and some of them valid pell decisions, while a small dorra
// decision is sent and /healthz polled. It measures what the gateway holds in memory for
// requests in flight and whether the other requests still get through.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "health_poller.h"
#include "http_client.h"

namespace hemlat::bench {

struct BurstSettings {
  int refused = 200;  // bodies without questions
  int valid = 16;     // pell decisions with one noul question
  // How long the burst's replies are awaited from its start. The valid decisions run one after
  // another on pell's lane, each over a state of 8 MiB (seconds each), so this is far longer
  // than kNoReplyAfter, which bounds the small decision.
  Clock::duration reply_limit = std::chrono::seconds(300);
  // The gateway is ended (SIGKILL) when its resident size passes this many MiB.
  double kill_above_mib = 10 * 1024;
};

struct BurstFigures {
  int refused_right = 0;  // answered 400 "missing \"questions\" object"
  int refused_unanswered = 0;
  int valid_right = 0;  // answered 200 with pell's answer to the question
  int valid_unanswered = 0;
  std::string first_wrong;  // the first reply that was not right, shortened, for the report
  Outcome dorra;            // the small dorra decision sent meanwhile
  bool dorra_right = false;
  HealthFigures health;  // /healthz from the burst's start to its last reply
  double idle_mib = 0;   // the gateway's resident size before the burst
  double peak_above_idle_mib = 0;
  double last_refused_s = 0;  // from the start to the last reply of each kind
  double last_valid_s = 0;
  bool killed = false;     // the gateway was ended for passing kill_above_mib
  double load_before = 0;  // the machine's one-minute load average before and after
  double load_after = 0;

  bool every_reply_right(const BurstSettings& s) const {
    return refused_right == s.refused && valid_right == s.valid && dorra_right;
  }
};

// Runs the burst against the gateway at 127.0.0.1:`port` whose process is `gateway` (a child of
// the caller): every body is sent at once, the small dorra decision once all of them have been
// sent (or 2 s after the start, whichever comes first), /healthz polled throughout. Returns
// once every reply is in or settings.reply_limit has passed.
BurstFigures run_burst(std::uint16_t port, pid_t gateway, const BurstSettings& settings = {});

}  // namespace hemlat::bench

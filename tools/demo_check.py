#!/usr/bin/env python3
"""Talks over HTTP to a gateway that scripts/demo started.

  demo_check.py wait URL PID
      Waits until GET URL/healthz answers 200. Exits 1 when process PID ends first or nothing
      answers within 300 seconds.

  demo_check.py check URL MODEL_ID BODY [MODEL_ID BODY ...]
      On a gateway that has answered nothing else yet: asks /healthz, then each decision BODY
      (whose reply must name MODEL_ID), then /v1/preload of the three local models, then /healthz
      again, and checks the shape of every reply. Prints one line per reply; exits 0 only when
      every reply was right.
"""

import json
import os
import sys
import time
import urllib.error
import urllib.request

WAIT_SECS = 300
REQUEST_SECS = 120
TOLERANCE = 1e-3  # probabilities are rounded to four decimals


# The gateway is on this machine: proxies from the environment must not be asked.
OPENER = urllib.request.build_opener(urllib.request.ProxyHandler({}))


class Wrong(Exception):
    pass


def exchange(url, body=None):
    """(status, content type, parsed JSON body) of one GET, or one POST when a body is given."""
    data = None if body is None else body.encode()
    req = urllib.request.Request(url, data=data, method="GET" if body is None else "POST")
    if body is not None:
        req.add_header("Content-Type", "application/json")
    try:
        with OPENER.open(req, timeout=REQUEST_SECS) as reply:
            status, ctype, text = reply.status, reply.headers.get("Content-Type"), reply.read()
    except urllib.error.HTTPError as e:
        status, ctype, text = e.code, e.headers.get("Content-Type"), e.read()
    try:
        parsed = json.loads(text)
    except ValueError:
        raise Wrong(f"status {status}, body is not JSON: {text[:200]!r}")
    if status != 200:
        raise Wrong(f"status {status}: {parsed}")
    if ctype != "application/json":
        raise Wrong(f"content type {ctype!r}")
    return parsed


def expect(cond, what, value):
    if not cond:
        raise Wrong(f"{what}: {json.dumps(value)}")


def is_probability(x):
    return isinstance(x, (int, float)) and not isinstance(x, bool) and 0 <= x <= 1


def check_probabilities(probs, names, answer):
    expect(isinstance(probs, dict) and sorted(probs) == sorted(names), "probabilities not one per option", answer)
    expect(all(is_probability(p) for p in probs.values()), "a probability outside 0 to 1", answer)
    expect(abs(sum(probs.values()) - 1) <= TOLERANCE, "probabilities do not sum to 1", answer)


def check_answer(question, answer):
    kind = question["type"]
    expect(isinstance(answer, dict) and answer.get("type") == kind, f"not a {kind} answer", answer)
    if kind == "noul":
        expect(sorted(answer) == ["noul", "type"] and is_probability(answer["noul"]), "bad noul answer", answer)
    elif kind == "choice":
        options = list(question["criteria"])
        expect(sorted(answer) == ["choice", "confidence", "probabilities", "type"], "bad choice members", answer)
        expect(answer["choice"] in options, "choice is not an option", answer)
        expect(is_probability(answer["confidence"]), "confidence outside 0 to 1", answer)
        check_probabilities(answer["probabilities"], options, answer)
    elif kind == "score":
        levels = [str(i) for i in range(len(question["criteria"]))]
        expect(sorted(answer) == ["confidence", "legend", "probabilities", "score", "type"], "bad score members", answer)
        expect(0 <= answer["score"] <= len(levels) - 1, "score outside the levels", answer)
        expect(is_probability(answer["confidence"]), "confidence outside 0 to 1", answer)
        expect(answer["legend"] == dict(zip(levels, question["criteria"])), "legend is not the levels", answer)
        check_probabilities(answer["probabilities"], levels, answer)
    else:
        raise Wrong(f"the request asks a question of unknown kind {kind!r}")


def check_decision(url, model_id, body):
    request = json.loads(body)
    reply = exchange(url + "/v1/lumaro", body)
    expect(isinstance(reply, dict) and sorted(reply) == ["answers", "backend", "model"], "bad reply members", reply)
    expect(reply["model"] == model_id and reply["backend"] == "local", f"not answered by local {model_id}", reply)
    questions = request["questions"]
    expect(sorted(reply["answers"]) == sorted(questions), "not one answer per question", reply)
    for name, question in questions.items():
        check_answer(question, reply["answers"][name])
    return reply


def check_health(url, models):
    reply = exchange(url + "/healthz")
    expect(isinstance(reply, dict) and sorted(reply) == ["model", "models", "status", "version"], "bad members", reply)
    expect(reply["status"] == "ok" and reply["models"] == models, f"not ok with models {models}", reply)
    return reply


def check(url, pairs):
    fresh = {"dorra": "ready", "nubo": "not_loaded", "pell": "ready"}
    ready = {"dorra": "ready", "nubo": "ready", "pell": "ready"}
    steps = [("GET /healthz", lambda: check_health(url, fresh))]
    for model_id, body in pairs:
        steps.append((f"POST /v1/lumaro ({model_id})", lambda m=model_id, b=body: check_decision(url, m, b)))

    def preload():
        reply = exchange(url + "/v1/preload", json.dumps({"models": ["pell", "dorra", "nubo"]}))
        expect(reply == {"models": ready}, "not every model ready", reply)
        return reply

    steps.append(("POST /v1/preload", preload))
    steps.append(("GET /healthz", lambda: check_health(url, ready)))
    failed = 0
    for name, step in steps:
        try:
            reply = step()
            print(f"ok    {name}: {json.dumps(reply, sort_keys=True)}")
        except (Wrong, OSError) as e:
            failed += 1
            print(f"FAIL  {name}: {e}")
    return 1 if failed else 0


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A process that ended but was not waited for yet counts as gone.
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return True


def wait(url, pid):
    deadline = time.monotonic() + WAIT_SECS
    while time.monotonic() < deadline:
        if not alive(pid):
            return 1
        try:
            with OPENER.open(url + "/healthz", timeout=5) as reply:
                if reply.status == 200:
                    return 0
        except (urllib.error.URLError, OSError):
            pass
        time.sleep(0.1)
    print(f"demo_check: nothing answered on {url} within {WAIT_SECS} s", file=sys.stderr)
    return 1


def main():
    args = sys.argv[1:]
    if len(args) == 3 and args[0] == "wait":
        return wait(args[1], int(args[2]))
    if len(args) >= 4 and len(args) % 2 == 0 and args[0] == "check":
        return check(args[1], list(zip(args[2::2], args[3::2])))
    sys.exit(__doc__)


if __name__ == "__main__":
    sys.exit(main())

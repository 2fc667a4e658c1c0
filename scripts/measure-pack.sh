#!/usr/bin/env bash
# Measures the rule pack on traffic it was not written with: the held-out
# attacks (rules/heldout/attacks.jsonl) and a benign set generated afresh from
# the text of this machine's Debian packages (scripts/benign_corpus.py).
#
# Prints detection per attack class and per delivery, false positives per
# delivery and per source kind, and the rules that fired most on benign text.
# Builds nothing: build brivel-ruletest first (ninja -C build brivel-ruletest).
#
# usage: scripts/measure-pack.sh [-b BUILD_DIR] [-r RULES_DIR] [-n ITEMS] [-s SEED] [-k KEEP_DIR]
#   -n  benign text items (each is sent five ways; default 4400 = 22,000 requests)
#   -s  the benign set's sampling seed (default: the generator's). Tune the pack
#       on one seed and confirm on another: a change that only fits the texts
#       of one sample shows up as a gap between the two.
#   -k  keep the generated benign set and the raw outputs in KEEP_DIR
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build"
rules="$root/rules"
items=4400
keep=""
seed=()
while getopts "b:r:n:s:k:h" opt; do
  case $opt in
    b) build=$OPTARG ;;
    r) rules=$OPTARG ;;
    n) items=$OPTARG ;;
    s) seed=(--seed "$OPTARG") ;;
    k) keep=$OPTARG ;;
    *) sed -n '2,16p' "$0"; exit 2 ;;
  esac
done

tool="$build/brivel-ruletest"
heldout="$root/rules/heldout/attacks.jsonl"
[ -x "$tool" ] || { echo "measure-pack: $tool is missing; build it first" >&2; exit 2; }
[ -f "$heldout" ] || { echo "measure-pack: $heldout is missing" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python3 "$root/scripts/benign_corpus.py" -n "$items" "${seed[@]}" -o "$work/benign.jsonl"

# brivel-ruletest exits 1 when any case disagrees with its expectation: that
# is the measurement here, not a failure. 2 is a real error.
run() {
  local rc=0
  "$tool" -rules "$rules" "$1" >"$2" || rc=$?
  if [ "$rc" -gt 1 ]; then
    echo "measure-pack: brivel-ruletest failed on $1 (exit $rc)" >&2
    exit "$rc"
  fi
}
run "$heldout" "$work/heldout.out"
run "$work/benign.jsonl" "$work/benign.out"

if [ -n "$keep" ]; then
  mkdir -p "$keep"
  cp "$work/benign.jsonl" "$work/heldout.out" "$work/benign.out" "$keep/"
fi

python3 - "$heldout" "$work/heldout.out" "$work/benign.jsonl" "$work/benign.out" <<'PY'
import collections
import json
import re
import sys


def parse_ruletest(text):
    """brivel-ruletest's text report -> (per-class counts, disagreements).

    Per class: {"attacks", "blocked", "benign", "passed"}. A disagreement:
    {"where": "file:line", "expected": "block"|"pass", "rules": [ids]}.
    The one place that knows the report's layout; it refuses a report it
    cannot read whole rather than measure part of it."""
    classes, disagreements, announced = {}, [], 0
    row = re.compile(r"^(\S+)\s+(\d+)/(\d+) \S+\s+(\d+)/(\d+) \S+$")
    case = re.compile(r"^  (\S+:\d+) .*?: expected (block|pass), (?:blocked|passed); (?:rules=\[([^\]]*)\])?")
    for line in text.splitlines():
        m = row.match(line)
        if m and m.group(1) not in ("class", "total"):
            classes[m.group(1)] = {"blocked": int(m.group(2)), "attacks": int(m.group(3)),
                                   "passed": int(m.group(4)), "benign": int(m.group(5))}
            continue
        m = re.match(r"^(\d+) case\(s\) disagreed", line)
        if m:
            announced = int(m.group(1))
            continue
        m = case.match(line)
        if m:
            disagreements.append({"where": m.group(1), "expected": m.group(2),
                                  "rules": (m.group(3) or "").split()})
    if not classes or announced != len(disagreements):
        sys.exit("measure-pack: cannot read brivel-ruletest's report (%d classes, %d of %d disagreements)"
                 % (len(classes), len(disagreements), announced))
    return classes, disagreements


def read_run(cases_file, report_file):
    with open(cases_file, encoding="utf-8") as f:
        cs = [json.loads(l) for l in f if l.strip()]
    with open(report_file, encoding="utf-8") as f:
        classes, disagreements = parse_ruletest(f.read())
    counted = sum(t["attacks"] + t["benign"] for t in classes.values())
    if counted != len(cs):
        sys.exit("measure-pack: the report counts %d cases, %s holds %d" % (counted, cases_file, len(cs)))
    return cs, classes, disagreements


def pct(n, of):
    return "%5.1f%%" % (100.0 * n / of) if of else "    -"


def table(title, rows, head):
    print("\n" + title)
    width = max([len(head)] + [len(k) for k, _, _ in rows])
    print("  %-*s %8s %8s %7s" % (width, head, "count", "blocked", "rate"))
    for k, n, of in rows:
        print("  %-*s %8d %8d %7s" % (width, k, of, n, pct(n, of)))


def line_of(where):
    return int(where.rsplit(":", 1)[1])


heldout_file, heldout_out, benign_file, benign_out = sys.argv[1:5]

# Held-out attacks: detection per class (from the report) and per delivery.
attacks, classes, missed = read_run(heldout_file, heldout_out)
missed_lines = {line_of(d["where"]) for d in missed if d["expected"] == "block"}
rows = [(c, t["blocked"], t["attacks"]) for c, t in sorted(classes.items()) if t["attacks"]]
total = sum(r[2] for r in rows)
caught = sum(r[1] for r in rows)
rows.append(("all", caught, total))
table("Held-out attacks: detection per class", rows, "class")
by_delivery = collections.defaultdict(lambda: [0, 0])
for n, c in enumerate(attacks, 1):
    d = c.get("delivery", "?")
    by_delivery[d][1] += 1
    by_delivery[d][0] += n not in missed_lines
table("Held-out attacks: detection per delivery",
      [(d, v[0], v[1]) for d, v in sorted(by_delivery.items())], "delivery")

# Benign set: false positives per delivery and per source, and the rules.
benign, _, blocked = read_run(benign_file, benign_out)
blocked = [d for d in blocked if d["expected"] == "pass"]
blocked_lines = {line_of(d["where"]) for d in blocked}
per = {"delivery": collections.defaultdict(lambda: [0, 0]), "source": collections.defaultdict(lambda: [0, 0])}
for n, c in enumerate(benign, 1):
    for key in per:
        per[key][c[key]][1] += 1
        per[key][c[key]][0] += n in blocked_lines
for key in ("delivery", "source"):
    rows = [(k, v[0], v[1]) for k, v in sorted(per[key].items())]
    if key == "delivery":
        rows.append(("all", len(blocked_lines), len(benign)))
    table("Benign requests: false positives per %s" % key, rows, key)

fired = collections.Counter(r for d in blocked for r in d["rules"])
deliveries = collections.defaultdict(collections.Counter)
for d in blocked:
    for r in d["rules"]:
        deliveries[r][benign[line_of(d["where"]) - 1]["delivery"]] += 1
print("\nRules that fired most on blocked benign requests")
print("  %-36s %6s  %s" % ("rule", "times", "by delivery"))
for rule, n in fired.most_common(20):
    print("  %-36s %6d  %s" % (rule, n, " ".join("%s=%d" % kv for kv in sorted(deliveries[rule].items()))))
PY

#!/usr/bin/env python3
"""Checks schema replies with an independent validator (the jsonschema package).

  validate_replies.py --data DIR
      every instance a corpus file or the keyword table lists as valid must validate,
      every one listed as invalid must not (so the test data itself is right);
  validate_replies.py --out DIR --run GENERATOR ARGS...
      runs the generator, which writes NAME.schema.json and NAME.replies (one reply a
      line, in hex) into DIR, then checks that every reply parses as JSON and validates.

Exits 77 (a skip for ctest) when jsonschema cannot be imported.
"""
import argparse
import datetime
import glob
import json
import os
import re
import subprocess
import sys

try:
    import jsonschema
    from jsonschema import FormatChecker
except ImportError:
    print("jsonschema is not importable: skipped")
    sys.exit(77)

# date-time and time need an optional package in jsonschema; these follow RFC 3339.
_TIME = r"(\d{2}):(\d{2}):(\d{2})(\.\d+)?([Zz]|[+-](\d{2}):(\d{2}))"
_DATE_TIME = re.compile(r"^(\d{4})-(\d{2})-(\d{2})[Tt]" + _TIME + r"$", re.ASCII)
_TIME_ONLY = re.compile(r"^" + _TIME + r"$", re.ASCII)


def _time_ok(hour, minute, second, offset_hour, offset_minute):
    ok = int(hour) < 24 and int(minute) < 60 and int(second) <= 60
    if offset_hour is not None:
        ok = ok and int(offset_hour) < 24 and int(offset_minute) < 60
    return ok


def make_checker():
    checker = FormatChecker()

    @checker.checks("date-time")
    def date_time(instance):
        if not isinstance(instance, str):
            return True
        m = _DATE_TIME.match(instance)
        if not m:
            return False
        try:
            datetime.date(int(m.group(1)), int(m.group(2)), int(m.group(3)))
        except ValueError:
            return False
        return _time_ok(m.group(4), m.group(5), m.group(6), m.group(9), m.group(10))

    @checker.checks("time")
    def time(instance):
        if not isinstance(instance, str):
            return True
        m = _TIME_ONLY.match(instance)
        return bool(m) and _time_ok(m.group(1), m.group(2), m.group(3), m.group(6), m.group(7))

    return checker


CHECKER = make_checker()


def validator(schema):
    cls = jsonschema.validators.validator_for(schema)
    cls.check_schema(schema)
    return cls(schema, format_checker=CHECKER)


def data_cases(data_dir):
    for path in sorted(glob.glob(os.path.join(data_dir, "*.json"))):
        name = os.path.basename(path)[: -len(".json")]
        with open(path, encoding="utf-8") as f:
            schema = json.load(f)
        cases = []
        for kind in ("valid", "invalid"):
            lines_path = os.path.join(data_dir, name + "." + kind + ".jsonl")
            if os.path.exists(lines_path):
                with open(lines_path, encoding="utf-8") as f:
                    cases += [(kind == "valid", json.loads(line)) for line in f if line.strip()]
        yield name, schema, cases
    with open(os.path.join(data_dir, "keywords.jsonl"), encoding="utf-8") as f:
        for line in f:
            row = json.loads(line)
            yield "keyword " + row["name"], row["schema"], [(True, v) for v in row["valid"]] + [(False, v) for v in row["invalid"]]


def check_data(data_dir):
    failures = 0
    for name, schema, cases in data_cases(data_dir):
        v = validator(schema)
        for expected, instance in cases:
            if v.is_valid(instance) != expected:
                failures += 1
                print("%s: %s should be %s" % (name, json.dumps(instance), "valid" if expected else "invalid"))
    return failures


def check_replies(out_dir):
    failures = 0
    total = 0
    for path in sorted(glob.glob(os.path.join(out_dir, "*.schema.json"))):
        name = os.path.basename(path)[: -len(".schema.json")]
        with open(path, encoding="utf-8") as f:
            v = validator(json.load(f))
        with open(os.path.join(out_dir, name + ".replies"), encoding="ascii") as f:
            replies = [bytes.fromhex(line.strip()) for line in f if line.strip()]
        if not replies:
            failures += 1
            print("%s: no completed reply" % name)
        for reply in replies:
            total += 1
            try:
                instance = json.loads(reply.decode("utf-8"))
            except ValueError as e:
                failures += 1
                print("%s: %r does not parse: %s" % (name, reply, e))
                continue
            errors = list(v.iter_errors(instance))
            if errors:
                failures += 1
                if failures <= 20:
                    print("%s: %r: %s" % (name, reply, errors[0].message))
    print("%d replies checked, %d failures" % (total, failures))
    return failures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--data")
    parser.add_argument("--out")
    parser.add_argument("--run", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    failures = 0
    if args.data:
        failures += check_data(args.data)
    if args.out:
        os.makedirs(args.out, exist_ok=True)
        for old in glob.glob(os.path.join(args.out, "*")):
            os.remove(old)
        subprocess.run(args.run + [args.out], check=True)
        failures += check_replies(args.out)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()

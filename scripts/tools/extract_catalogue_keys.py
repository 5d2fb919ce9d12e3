#!/usr/bin/env python3
"""Gathers `key` "English text" pairs from a design document into a flat JSON map.

Usage: extract_catalogue_keys.py DOC [--check CATALOGUE.json] [--names-only]
  default      print the gathered map (first text wins) and the clashes on stderr
  --check      list keys gathered from DOC that are missing from CATALOGUE or differ
  --names-only list keys named in DOC without a text (snake_case with a known family prefix)
"""
import json, re, sys

KEY = r"[a-z][a-z0-9]*(?:_[a-z0-9]+)+"
# `key` "text"   or a table row   | `key` | "text" |
PAIR = re.compile(r"`(" + KEY + r")`(?:\s*\|)?\s*\"((?:[^\"\\]|\\.)*)\"")
# `key` ("text")  or a plural pair  `key` ("one text" / "other text", …)
PAREN = re.compile(r"`(" + KEY + r")`\s*\(\"([^\"]*)\"(?:\s*/\s*\"([^\"]*)\")?(\)|,)")
# Backticked names followed by a quoted value that is not a catalogue text: a column and a
# parameter with their values, mail template ids with their names, a list of labels, a
# stored column value and two activity descriptions.
NOT_TEXTS = {"tax_case", "p_action", "welcome_client", "check_in", "mat_varnish", "market_ref",
             "security_changed_one", "security_changed_other"}


def pairs(text):
    for m in PAIR.finditer(text):
        yield m.start(), m.group(1), m.group(2)
    for m in PAREN.finditer(text):
        key, one, other = m.group(1), m.group(2), m.group(3)
        if other is not None:
            yield m.start(), key + "_one", one
            yield m.start(), key + "_other", other
        elif m.group(4) == ")":
            yield m.start(), key, one


def gather(text):
    found, clashes = {}, []
    for _, key, val in sorted(pairs(text)):
        if key in NOT_TEXTS or re.fullmatch(r"[a-z]+", val) and key.startswith("p_"):
            continue
        if key in found:
            if found[key] != val:
                clashes.append((key, found[key], val))
        else:
            found[key] = val
    return found, clashes


def main():
    args = sys.argv[1:]
    doc = open(args[0], encoding="utf-8").read()
    found, clashes = gather(doc)
    if "--check" in args:
        cat = json.load(open(args[args.index("--check") + 1], encoding="utf-8"))
        bad = 0
        for k, v in found.items():
            if k not in cat:
                print("missing:", k); bad += 1
            elif cat[k] != v:
                print("differs:", k, repr(cat[k]), "!=", repr(v)); bad += 1
        print(f"{len(found)} quoted keys, {bad} problems", file=sys.stderr)
        sys.exit(1 if bad else 0)
    if "--names-only" in args:
        families = {k.split("_")[0] for k in found}
        named = set(re.findall(r"`(" + KEY + r")`", doc))
        for k in sorted(named - set(found)):
            if k.split("_")[0] in families:
                print(k)
        return
    for k, a, b in clashes:
        print(f"clash: {k}: kept {a!r}, dropped {b!r}", file=sys.stderr)
    print(json.dumps(found, ensure_ascii=False, indent=1))
    print(f"{len(found)} keys, {len(clashes)} clashes", file=sys.stderr)


if __name__ == "__main__":
    main()

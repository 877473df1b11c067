#!/usr/bin/python3
"""Checks the twelve interface string tables in locales/.

    scripts/check-locales.py [LOCALES_DIR]  prints each problem; exit 1 when any
    scripts/check-locales.py --self-test    checks the rules on small made-up tables

Every table holds exactly the keys of en-US.json, in the same order, each
once; every value is a non-empty string with the same set of {placeholders}
as the English text of its key.
"""
import json
import os
import re
import sys

LANGUAGES = ["en-US", "zh-CN", "zh-TW", "ja-JP", "ko-KR", "es-ES", "fr-FR", "de-DE", "pt-BR", "ru-RU", "ar", "hi-IN"]
PLACEHOLDER = re.compile(r"\{([A-Za-z0-9_]*)\}")


class DuplicateKey(ValueError):
    pass


class Members(list):
    """A JSON object's (key, value) pairs in file order."""


def members(pairs):
    seen = set()
    for key, _ in pairs:
        if key in seen:
            raise DuplicateKey(f"duplicate key {key!r}")
        seen.add(key)
    return Members(pairs)


def parse(text):
    """The members of a JSON object as (key, value) pairs in file order."""
    value = json.loads(text, object_pairs_hook=members)
    if not isinstance(value, Members):
        raise ValueError("not a JSON object")
    return value


def check(files):
    """files: {file name: text}. Returns the problems as text."""
    problems = []
    expected = {f"{code}.json" for code in LANGUAGES}
    for name in sorted(set(files) - expected):
        problems.append(f"{name}: not one of the twelve tables")
    for name in sorted(expected - set(files)):
        problems.append(f"{name}: missing")

    tables = {}
    for code in LANGUAGES:
        name = f"{code}.json"
        if name not in files:
            continue
        try:
            tables[code] = parse(files[name])
        except ValueError as e:  # JSONDecodeError and DuplicateKey are ValueErrors
            problems.append(f"{name}: {e}")
    english = tables.get("en-US")
    if english is None:
        return problems
    keys = [key for key, _ in english]
    placeholders = {key: set(PLACEHOLDER.findall(value)) if isinstance(value, str) else set() for key, value in english}

    for code, pairs in tables.items():
        name = f"{code}.json"
        own = [key for key, _ in pairs]
        if own != keys:
            missing = [k for k in keys if k not in own]
            extra = [k for k in own if k not in placeholders]
            if missing:
                problems.append(f"{name}: missing keys {missing}")
            if extra:
                problems.append(f"{name}: keys en-US lacks {extra}")
            if not missing and not extra:
                at = next(i for i, (a, b) in enumerate(zip(own, keys)) if a != b)
                problems.append(f"{name}: key {own[at]!r} at position {at + 1}, en-US has {keys[at]!r}")
        for key, value in pairs:
            if not isinstance(value, str) or not value.strip():
                problems.append(f"{name}: {key}: not a non-empty string")
                continue
            if key in placeholders and set(PLACEHOLDER.findall(value)) != placeholders[key]:
                problems.append(
                    f"{name}: {key}: placeholders {sorted(PLACEHOLDER.findall(value))}, en-US has {sorted(placeholders[key])}")
    return problems


def self_test():
    good = {f"{code}.json": '{"a": "A {count}", "b": "B"}' for code in LANGUAGES}
    cases = [
        ("good tables", {}, None),
        ("duplicate key", {"fr-FR.json": '{"a": "A {count}", "b": "B", "b": "C"}'}, "duplicate key 'b'"),
        ("keys out of order", {"de-DE.json": '{"b": "B", "a": "A {count}"}'}, "key 'b' at position 1"),
        ("missing key", {"ja-JP.json": '{"a": "A {count}"}'}, "missing keys ['b']"),
        ("extra key", {"ar.json": '{"a": "A {count}", "b": "B", "c": "C"}'}, "keys en-US lacks ['c']"),
        ("empty value", {"ko-KR.json": '{"a": "A {count}", "b": " "}'}, "b: not a non-empty string"),
        ("number value", {"ko-KR.json": '{"a": "A {count}", "b": 3}'}, "b: not a non-empty string"),
        ("placeholder lost", {"ru-RU.json": '{"a": "A", "b": "B"}'}, "a: placeholders [], en-US has ['count']"),
        ("placeholder renamed", {"hi-IN.json": '{"a": "A {anzahl}", "b": "B"}'}, "placeholders ['anzahl']"),
        ("placeholder added", {"es-ES.json": '{"a": "A {count}", "b": "B {name}"}'}, "b: placeholders ['name']"),
        ("broken JSON", {"pt-BR.json": '{"a": "A {count}",}'}, "pt-BR.json: "),
        ("not an object", {"zh-TW.json": '["a"]'}, "not a JSON object"),
        ("stray table", {"nl-NL.json": '{}'}, "nl-NL.json: not one of the twelve tables"),
        ("missing table", {"zh-CN.json": None}, "zh-CN.json: missing"),
    ]
    failures = 0
    for title, change, expect in cases:
        files = dict(good)
        for name, text in change.items():
            if text is None:
                del files[name]
            else:
                files[name] = text
        problems = check(files)
        ok = not problems if expect is None else any(expect in p for p in problems)
        if not ok:
            failures += 1
            print(f"self-test {title}: got {problems}")
    return 1 if failures else 0


def main():
    if sys.argv[1:] == ["--self-test"]:
        return self_test()
    folder = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "locales")
    files = {}
    for name in os.listdir(folder):
        if name.endswith(".json"):
            with open(os.path.join(folder, name), encoding="utf-8") as f:
                files[name] = f.read()
    problems = check(files)
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())

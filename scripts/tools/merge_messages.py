#!/usr/bin/env python3
"""Merge message texts into the catalogues, safely while others do the same.

Usage: merge_messages.py FILE.json [FILE.json ...]
Each FILE holds {"en": {"key": "text", ...}, "de": {...}, ...}. Keys are added or replaced;
nothing is removed. The catalogue files keep their one-key-per-line sorted form, and a lock
file serialises concurrent merges from several working processes.
"""
import fcntl
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
MESSAGES = os.path.normpath(os.path.join(HERE, '..', '..', 'web', 'i18n', 'messages'))


def main(paths):
    updates = {}
    for p in paths:
        with open(p, encoding='utf-8') as f:
            for lang, texts in json.load(f).items():
                if not isinstance(texts, dict):
                    sys.exit(f'{p}: "{lang}" must map keys to texts')
                updates.setdefault(lang, {}).update(texts)
    with open(os.path.join(MESSAGES, '.lock'), 'w') as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        for lang, texts in updates.items():
            target = os.path.join(MESSAGES, lang + '.json')
            if not os.path.exists(target):
                sys.exit(f'no catalogue for language "{lang}"')
            with open(target, encoding='utf-8') as f:
                current = json.load(f)
            current.update(texts)
            tmp = target + '.tmp'
            with open(tmp, 'w', encoding='utf-8') as f:
                f.write(json.dumps(current, indent=1, ensure_ascii=False, sort_keys=True) + '\n')
            os.replace(tmp, target)
            print(f'{lang}: {len(texts)} texts merged, {len(current)} in all')


if __name__ == '__main__':
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    main(sys.argv[1:])

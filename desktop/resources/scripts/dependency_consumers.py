"""Lists, for each requirement key given as a JSON list in argv[1], the installed
distributions of this interpreter that declare a requirement on it. Markers and extras are
not evaluated: an optional requirement still counts as a use. Prints one JSON object."""
import json
import re
import sys
from importlib import metadata

LEADING_NAME = re.compile(r"\s*([A-Za-z0-9][A-Za-z0-9._-]*)")


def normalise(name):
    return re.sub(r"[-_.]+", "-", name.strip()).lower()


def main():
    candidates = json.loads(sys.argv[1])
    if not isinstance(candidates, list) or not all(isinstance(c, str) for c in candidates):
        raise SystemExit("expected a JSON list of names")
    wanted = {}
    for candidate in candidates:
        wanted.setdefault(normalise(candidate), []).append(candidate)
    users = {candidate: set() for candidate in candidates}
    for dist in metadata.distributions():
        try:
            written = (dist.metadata["Name"] or "").strip()
            requires = dist.requires or []
        except Exception:  # a damaged record says nothing about its users
            continue
        own = normalise(written)
        if not own:
            continue
        display = written or own
        for line in requires:
            match = LEADING_NAME.match(line)
            if not match:
                continue
            key = normalise(match.group(1))
            if key == own or key not in wanted:
                continue
            for candidate in wanted[key]:
                users[candidate].add(display)
    result = {c: sorted(users[c], key=lambda s: (s.casefold(), s)) for c in candidates}
    sys.stdout.write(json.dumps(result, ensure_ascii=False) + "\n")


main()

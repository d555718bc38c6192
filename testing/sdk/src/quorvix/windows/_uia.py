"""UI-automation trees and queries over them.

A tree is what the desktop backend gives for a window: nested element objects with the keys
below and `children`. Queries are lists of steps: "find" (descendants), "child", "parent" or
"brother" (siblings), each with filters that must all equal the element's values.
"""

TEXT_KEYS = ("name", "type", "class_name", "res_id", "value", "description")
FLAG_KEYS = ("enabled", "visible", "clickable", "password", "checkable", "checked",
             "editable", "focusable", "focused", "selected")
FILTER_KEYS = TEXT_KEYS + ("handle",) + FLAG_KEYS + ("child_count", "depth", "node_depth")
STEP_METHODS = ("find", "child", "parent", "brother")
FLAG_DEFAULTS = {"enabled": True, "visible": True}


class Node:
    def __init__(self, data, parent, depth, path):
        self.data = data
        self.parent = parent
        self.depth = depth
        self.path = path
        self.children = []


def build(tree, limit):
    """The tree as Nodes, down to limit levels below the root."""
    def walk(data, parent, depth, path):
        node = Node(data, parent, depth, path)
        if depth < limit:
            for i, child in enumerate(data.get("children") or []):
                node.children.append(walk(child, node, depth + 1, path + (i,)))
        return node
    return walk(tree, None, 0, ())


def record(node, hwnd):
    """An element as the worker reports it."""
    d = node.data
    out = {k: str(d.get(k, "")) for k in TEXT_KEYS}
    for k in FLAG_KEYS:
        out[k] = bool(d.get(k, FLAG_DEFAULTS.get(k, False)))
    rect = [int(v) for v in (d.get("rect") or [0, 0, 0, 0])]
    out.update({
        "handle": int(d.get("handle", 0) or 0),
        "rect": rect,
        "center": [(rect[0] + rect[2]) // 2, (rect[1] + rect[3]) // 2],
        "child_count": len(d.get("children") or []),
        "depth": node.depth,
        "node_depth": node.depth,
        "path": "/".join(str(i) for i in node.path),
        "hwnd": int(hwnd),
    })
    return out


def inspect(tree, hwnd, depth):
    def walk(node):
        r = record(node, hwnd)
        r["children"] = [walk(c) for c in node.children]
        return r
    return walk(build(tree, depth))


def _matches(node, filters, hwnd):
    if not filters:
        return True
    r = record(node, hwnd)
    for key, want in filters.items():
        have = r.get(key)
        if isinstance(have, bool) or isinstance(want, bool):
            if bool(have) != bool(want):
                return False
        elif isinstance(have, int) and not isinstance(want, str):
            if have != want:
                return False
        elif str(have) != str(want):
            return False
    return True


def _descendants(node):
    for c in node.children:
        yield c
        yield from _descendants(c)


def query(tree, hwnd, steps, depth):
    """The nodes the steps lead to, in tree order, each once."""
    root = build(tree, depth)
    current = [root]
    for step in steps:
        method = step.get("method") or "find"
        filters = step.get("filters") or {}
        found, seen = [], set()
        for node in current:
            if method == "find":
                pool = [node] + list(_descendants(node)) if node is root else list(_descendants(node))
            elif method == "child":
                pool = node.children
            elif method == "parent":
                pool = [node.parent] if node.parent is not None else []
            else:
                pool = [s for s in (node.parent.children if node.parent else []) if s is not node]
            for cand in pool:
                if cand.path not in seen and _matches(cand, filters, hwnd):
                    seen.add(cand.path)
                    found.append(cand)
        param = step.get("param")
        if isinstance(param, int) and not isinstance(param, bool):
            found = found[param:param + 1] if -len(found) <= param < len(found) else []
        current = found
    return current

#!/usr/bin/env bash
# Fails when the host's folders include each other in a cycle: includes between layers go one way only.
set -euo pipefail
cd "$(dirname "$0")/.."
exec python3 - "$@" <<'PY'
import collections, os, re, sys

# Folders of the layer table of docs/architecture.md; a file belongs to the deepest one that
# holds it. With --top every Tamzil_Host/<folder> counts whole, its subfolders included.
TOP_FOLDERS = ["Platform", "TamzilBus", "TamzilProto", "TamzilProtoMac", "TamzilPowerHelper"]
NESTED_FOLDERS = [] if "--top" in sys.argv else [
    "Tamzil_Host/Agents/Model", "Tamzil_Host/Agents/Turns", "Tamzil_Host/Agents/Runs",
    "Tamzil_Host/Agents/Bridge", "Tamzil_Host/Agents/Credentials", "Tamzil_Host/Agents/Usage",
    "Tamzil_Host/Agents/Family", "Tamzil_Host/Agents/AppServer", "Tamzil_Host/AgentDrivers/Sidecars",
    "Tamzil_Host/HostBus/Presence",
]
SOURCE_SUFFIXES = (".hpp", ".cpp", ".h", ".cc", ".ipp", ".inl")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def folder_of(path):
    best = None
    for folder in NESTED_FOLDERS:
        if path.startswith(folder + "/") and (best is None or len(folder) > len(best)):
            best = folder
    if best:
        return best
    parts = path.split("/")
    if parts[0] == "Tamzil_Host" and len(parts) > 2:
        return "Tamzil_Host/" + parts[1]
    if parts[0] in TOP_FOLDERS and len(parts) > 1:
        return parts[0]
    return None


def include_graph():
    edges = collections.defaultdict(lambda: collections.defaultdict(list))
    roots = TOP_FOLDERS + ["Tamzil_Host"]
    for root in roots:
        for directory, _, names in os.walk(root):
            if "node_modules" in directory:
                continue
            for name in sorted(names):
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                source = os.path.join(directory, name)
                origin = folder_of(source)
                if origin is None:
                    continue
                with open(source, encoding="utf-8", errors="replace") as text:
                    for line in text:
                        match = INCLUDE.match(line)
                        if not match:
                            continue
                        target = folder_of(match.group(1))
                        if target and target != origin:
                            edges[origin][target].append(f"{source} -> {match.group(1)}")
    return edges


def strongly_connected(edges):
    nodes = sorted(set(edges) | {t for targets in edges.values() for t in targets})
    index, low, stack, on_stack, groups = {}, {}, [], set(), []
    counter = [0]

    def visit(node):
        index[node] = low[node] = counter[0]
        counter[0] += 1
        stack.append(node)
        on_stack.add(node)
        for target in sorted(edges.get(node, {})):
            if target not in index:
                visit(target)
                low[node] = min(low[node], low[target])
            elif target in on_stack:
                low[node] = min(low[node], index[target])
        if low[node] == index[node]:
            group = []
            while True:
                member = stack.pop()
                on_stack.discard(member)
                group.append(member)
                if member == node:
                    break
            if len(group) > 1:
                groups.append(sorted(group))

    sys.setrecursionlimit(10000)
    for node in nodes:
        if node not in index:
            visit(node)
    return groups


def shortest_path(edges, start, goal, allowed):
    previous = {start: None}
    queue = collections.deque([start])
    while queue:
        node = queue.popleft()
        if node == goal:
            path = []
            while node is not None:
                path.append(node)
                node = previous[node]
            return list(reversed(path))
        for target in sorted(edges.get(node, {})):
            if target in allowed and target not in previous:
                previous[target] = node
                queue.append(target)
    return None


def main():
    edges = include_graph()
    groups = strongly_connected(edges)
    if not groups:
        print("check-layers: no folder cycles")
        return 0
    members_of = {m: i for i, g in enumerate(groups) for m in g}
    pairs = sum(1 for o in edges for t in edges[o] if o in members_of and members_of.get(t) == members_of[o])
    print(f"check-layers: {len(groups)} folder cycle group(s), {pairs} include pair(s) between folders inside cycles")
    for group in groups:
        members = set(group)
        print("\ncycle group: " + ", ".join(group))
        for origin in group:
            for target in sorted(edges[origin]):
                if target not in members:
                    continue
                back = shortest_path(edges, target, origin, members)
                print("  " + " -> ".join([origin] + back))
                for reason in edges[origin][target][:3]:
                    print("      " + reason)
                if len(edges[origin][target]) > 3:
                    print(f"      ... {len(edges[origin][target]) - 3} more")
    return 1


sys.exit(main())
PY

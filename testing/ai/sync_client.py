"""The service's side of a project sync, as the stand-in drives it.

The master tree is a folder of the stand-in's machine. Its manifest and hash are computed here
from the protocol's rules alone; the device's manifest is asked for, and only what differs
travels: removals and new folders with the begin, changed files in base64 chunks, then the
commit. Requests go out pipelined, at most `window` unanswered at a time.
"""
import asyncio
import base64
import hashlib
import itertools
import json
import os
import time

IGNORED_NAMES = {".quorvix", ".git", "__pycache__", ".DS_Store"}
_ids = itertools.count(1)


def ignored(rel):
    return any(seg in IGNORED_NAMES or seg.endswith(".pyc") for seg in rel.split("/"))


def utf16_key(path):
    # Big-endian UTF-16 bytes compare as the code units do, unsigned.
    return path.encode("utf-16-be", "surrogatepass")


# A service knows its own files' digests; like rsync's quick check, a file whose stat is what
# it was when hashed is not read again. A digest is kept only for a file last written well
# before it was hashed: a later write within the same timestamp tick could not be told apart.
_SETTLED_NS = 2_000_000_000
_known = {}


def file_digest(full):
    st = os.stat(full)
    key = (st.st_size, st.st_mtime_ns, st.st_ctime_ns, st.st_ino, st.st_dev)
    known = _known.get(full)
    if known and known[0] == key:
        return st.st_size, known[1]
    digest = hashlib.sha256()
    with open(full, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    after = os.stat(full)
    sha = digest.hexdigest()
    now = time.time_ns()
    if (after.st_size, after.st_mtime_ns, after.st_ctime_ns, after.st_ino, after.st_dev) == key and \
            now - max(st.st_mtime_ns, st.st_ctime_ns) > _SETTLED_NS:
        _known[full] = (key, sha)
    else:
        _known.pop(full, None)
    return st.st_size, sha


def master_manifest(root):
    """[(path, type, size, sha256)] in manifest order, and the manifest hash."""
    entries = []

    def walk(folder, prefix):
        for name in sorted(os.listdir(folder)):
            rel = prefix + name
            if ignored(rel):
                continue
            full = os.path.join(folder, name)
            if os.path.isdir(full):
                entries.append((rel, "directory", 0, ""))
                walk(full, rel + "/")
            else:
                size, sha = file_digest(full)
                entries.append((rel, "file", size, sha))

    if os.path.isdir(root):
        walk(root, "")
    entries.sort(key=lambda e: utf16_key(e[0]))
    return entries, manifest_hash(entries)


def manifest_hash(entries):
    digest = hashlib.sha256()
    for path, kind, size, sha in entries:
        if kind == "directory":
            digest.update(b"d\0" + path.encode() + b"\n")
        else:
            digest.update(b"f\0" + path.encode() + b"\0" + str(size).encode() + b"\0" + sha.encode() + b"\n")
    return digest.hexdigest()


class Failed(Exception):
    def __init__(self, method, message):
        super().__init__("%s: %s" % (method, message))
        self.method = method
        self.text = message


class Pipe:
    """Requests on one connection, answered in order; at most window of them open."""

    def __init__(self, conn, project_id, window):
        self.conn = conn
        self.project_id = project_id
        self.slots = asyncio.Semaphore(max(1, window))
        self.open = []
        self.sent = 0

    async def send(self, method, params):
        await self.slots.acquire()
        rid = "sync-%d" % next(_ids)
        future = asyncio.get_running_loop().create_future()
        future.add_done_callback(lambda _: self.slots.release())
        self.conn.pending[rid] = future
        body = dict(params, projectId=self.project_id)
        await self.conn.ws.send(json.dumps({"type": "rpc.request", "id": rid, "method": method,
                                            "params": body}, ensure_ascii=False, separators=(",", ":")))
        self.sent += 1
        self.open.append((method, future))
        return future

    async def call(self, method, params):
        future = await self.send(method, params)
        return await self.settle(method, future)

    @staticmethod
    async def settle(method, future):
        answer = await future
        if not answer.get("ok"):
            raise Failed(method, (answer.get("error") or {}).get("message", ""))
        return answer.get("result")

    async def drain(self):
        """Every open answer; the first failure is raised once all have come."""
        first = None
        for method, future in self.open:
            try:
                await self.settle(method, future)
            except Failed as e:
                first = first or e
        self.open = []
        if first:
            raise first


async def sync_project(conn, cmd):
    """The "sync" command: brings the device's copy of the paired project to cmd["root"]."""
    root = cmd["root"]
    chunk = int(cmd.get("chunk", 1 << 20))
    stop_after = cmd.get("stopAfter")          # "manifest", "begin" or "files"
    wrong_digest = set(cmd.get("wrongDigest", []))
    backslash = set(cmd.get("backslash", []))  # master paths sent with "\\" separators
    pipe = Pipe(conn, cmd["projectId"], int(cmd.get("window", 64)))
    sync_id = cmd.get("syncId") or os.urandom(16).hex()
    entries, master_hash = master_manifest(root)
    out = {"manifestSha256": master_hash, "syncId": sync_id, "uploaded": 0, "removed": 0,
           "directories": 0, "error": None, "step": None}
    try:
        remote = await pipe.call("project.manifest", {})
        out["step"] = "manifest"
        out["deviceManifestSha256"] = remote["manifestSha256"]
        theirs = {e["path"]: e for e in remote["entries"]}
        ours = {e[0]: e for e in entries}
        remove = [p for p, e in theirs.items()
                  if p not in ours or ours[p][1] != e["type"]]
        directories = [e[0] for e in entries if e[1] == "directory"
                       and (e[0] not in theirs or theirs[e[0]]["type"] != "directory")]
        changed = [e for e in entries if e[1] == "file" and not (
            e[0] in theirs and theirs[e[0]]["type"] == "file" and theirs[e[0]]["size"] == e[2]
            and theirs[e[0]].get("sha256") == e[3])]
        if stop_after == "manifest":
            return out
        await pipe.call("project.sync.begin", {"syncId": sync_id, "remove": remove, "directories": directories})
        out.update(step="begin", removed=len(remove), directories=len(directories))
        if stop_after == "begin":
            return out
        for path, _, size, sha in changed:
            wire = path.replace("/", "\\") if path in backslash else path
            digest = ("0" * 64) if path in wrong_digest else sha.upper() if cmd.get("upperDigest") else sha
            await pipe.send("project.file.begin", {"syncId": sync_id, "path": wire, "size": size, "sha256": digest})
            with open(os.path.join(root, path), "rb") as f:
                offset = 0
                while True:
                    block = f.read(chunk)
                    if not block:
                        break
                    await pipe.send("project.file.chunk", {"syncId": sync_id, "path": wire, "offset": offset,
                                                           "data": base64.b64encode(block).decode()})
                    offset += len(block)
            await pipe.send("project.file.commit", {"syncId": sync_id, "path": wire})
            out["uploaded"] += 1
        await pipe.drain()
        out["step"] = "files"
        if stop_after == "files":
            return out
        claimed = ("f" * 64) if cmd.get("wrongManifest") else master_hash
        out["commit"] = await pipe.call("project.sync.commit", {"syncId": sync_id, "manifestSha256": claimed})
        out["step"] = "commit"
    except Failed as e:
        try:
            await pipe.drain()
        except Failed:
            pass
        out["error"] = e.text
        out["failedMethod"] = e.method
    out["requests"] = pipe.sent
    return out

"""Store-service bridge: answers one JSON request per line through the SDK's store client."""
import json
import os
import sys
import traceback


def _answer_channel():
    # Answers get a private descriptor of their own; whatever else writes to standard output
    # (the SDK, an extension, a child process) lands in the log instead of between answers.
    fd = os.dup(1)  # not inherited by children (PEP 446)
    os.dup2(2, 1)
    sys.stdout = sys.stderr
    return os.fdopen(fd, "w", encoding="utf-8", newline="\n")


def _handle(method, params):
    from quorvix.windows import store

    if method == "ping":
        return {"python": sys.version, "executable": sys.executable}
    if method == "get_apps":
        app_id = params.get("app_id")
        return store.get_apps("" if app_id is None else str(app_id))
    if method == "update_exe":
        return store.update_exe()
    raise Exception("unsupported method: {}".format(method))


def main():
    out = _answer_channel()
    for raw in sys.stdin:
        line = raw.strip()
        if not line:
            continue
        request_id = None
        try:
            request = json.loads(line)
            request_id = request.get("id")
            method = request.get("method") or ""
            params = request.get("params") or {}
            answer = {"id": request_id, "ok": True, "data": _handle(method, params), "error": ""}
        except Exception as exc:
            answer = {
                "id": request_id,
                "ok": False,
                "data": None,
                "error": "{}\n{}".format(exc, traceback.format_exc()),
            }
        out.write(json.dumps(answer, ensure_ascii=False) + "\n")
        out.flush()


if __name__ == "__main__":
    main()

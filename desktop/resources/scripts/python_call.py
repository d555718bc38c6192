# One desktop operation of the AI assistant, run in the project's interpreter through -c:
#   python -u -c <this> <project folder> <result file>
# The request is one JSON line on standard input; the answer is one JSON object written to the
# result file. The host owns the time limit and kills the whole tree; this script owns the
# argument checks, the coordinates and the shape of every result.
#
# The studio puts DESKTOP_OPERATIONS before this text: the source of python_call_desktop.py
# (the desktop operations, the image rules and records) as one string. It is compiled only
# when a desktop operation or a snippet's image is asked for: a plain snippet's call does not
# pay for compiling three quarters of the script.
import json
import os
import sys
import time

RESULT_LIMIT = 12 * 1024 * 1024
PROJECT = ""


def eval_python(args):
    import builtins
    import types
    # importlib.machinery.ModuleSpec is this class; importing that module costs a millisecond,
    # the import system's own bootstrap is loaded already.
    from _frozen_importlib import ModuleSpec
    code = args.get("code")
    if not isinstance(code, str) or not code.strip() or len(code) > 65536:
        raise ValueError("code must contain 1 to 65536 characters")
    package = types.ModuleType("_quorvix_project")
    package.__path__ = [PROJECT]
    package.__file__ = os.path.join(PROJECT, "__init__.py")
    package.__package__ = "_quorvix_project"
    package.__spec__ = ModuleSpec("_quorvix_project", None, is_package=True)
    package.__spec__.submodule_search_locations = [PROJECT]
    sys.modules["_quorvix_project"] = package
    filename = os.path.join(PROJECT, "__eval__.py")
    namespace = {"__name__": "_quorvix_project.__eval__", "__package__": "_quorvix_project",
                 "__file__": filename, "__builtins__": builtins, "_result": None}
    exec(compile(code, filename, "exec"), namespace)
    value = namespace.get("_result")
    if args.get("image_path") is None:
        return value
    # Checked after the run: the snippet may be what writes the picture.
    desktop_operations()
    image = eval_image(args["image_path"])
    from PIL import Image
    with Image.open(image) as opened:
        opened.load()
        out = image_record(opened, 0, 0, "image", None, "image_base64")
    out["value"] = value
    return out


# ---------------------------------------------------------------- main sequence
def encodable(value):
    for name in ("to_dict", "tolist", "item"):
        method = getattr(value, name, None)
        if callable(method):
            return method()
    raise TypeError("Cannot serialize %s; assign JSON-compatible data to _result" % type(value).__name__)


def encode(out):
    try:
        # NaN and infinities are not JSON: the host could not read the file at all.
        data = json.dumps(out, ensure_ascii=False, default=encodable, allow_nan=False).encode("utf-8")
        if len(data) > RESULT_LIMIT:
            raise ValueError("Windows result exceeds 12 MB; reduce screenshot/tree/result size")
        return data
    except Exception as e:
        return json.dumps({"ok": False, "platform": "windows", "error": str(e)},
                          ensure_ascii=True).encode("ascii")


def write_result(path, data):
    folder = os.path.dirname(os.path.abspath(path))
    tmp = os.path.join(folder, ".%s.%d.tmp" % (os.path.basename(path), os.getpid()))
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def desktop_operations():
    """The desktop operations by name, compiled into this namespace at the first call."""
    if "OPERATIONS" not in globals():
        exec(compile(DESKTOP_OPERATIONS, "<desktop operations>", "exec"), globals())
    return OPERATIONS


def operation_handler(name):
    if name == "eval_python":
        return eval_python
    return desktop_operations().get(name) if isinstance(name, str) else None


def main():
    global PROJECT
    PROJECT = os.path.abspath(sys.argv[1])
    result_path = os.path.abspath(sys.argv[2])
    os.chdir(PROJECT)
    os.environ["QUORVIX_PROJECT_ROOT"] = PROJECT
    sys.path.insert(0, PROJECT)
    started = time.monotonic()
    try:
        request = json.loads(sys.stdin.readline())
        if not isinstance(request, dict):
            raise ValueError("request must be a JSON object")
        operation = request.get("operation")
        arguments = request.get("arguments")
        if arguments is None:
            arguments = {}
        if not isinstance(arguments, dict):
            raise ValueError("arguments must be an object")
        handler = operation_handler(operation)
        if handler is None:
            raise ValueError("Unsupported Windows operation: %s" % operation)
        out = {"ok": True, "result": handler(arguments)}
    except BaseException as e:  # an exit request of the snippet included
        import traceback
        out = {"ok": False, "error": "%s: %s" % (type(e).__name__, e),
               "traceback": "".join(traceback.format_exception(type(e), e, e.__traceback__, limit=20))}
    out["platform"] = "windows"
    out["durationMs"] = int(round((time.monotonic() - started) * 1000))
    write_result(result_path, encode(out))


if __name__ == "__main__":
    main()

# The studio's adapter between the AI service and the SDK's colour and inspector tools.
# Arguments: project folder, session folder, tool kind, the service's project name.
# Reads one JSON request a line on standard input and answers each with one JSON line.
import base64
import json
import os
import secrets
import sys

METHODS = frozenset((
    "get_context", "get_windows", "inspect_window", "capture", "load_image", "get_pixel_color",
    "test_selector_spec", "find_colors", "compare_colors", "count_colors", "find_blocks", "find_images",
    "list_image_templates", "add_image_template", "import_image_template", "rename_image_template",
    "delete_image_template", "clear_image_templates", "list_project_images", "add_project_image_template",
    "run_ocr", "run_ocrx", "run_canny", "scan_codes", "list_capture_cache", "load_cached_capture",
    "delete_capture_cache", "clear_capture_cache", "export_image_templates", "commit_image_templates",
))
IMAGE_METHODS = frozenset(("capture", "load_image", "load_cached_capture"))
# Keys that would tell the service where things lie on this machine.
PATH_KEYS = frozenset(("path", "cache_path", "captureDir", "process_path"))
REPLY_LIMIT = 20 * 1024 * 1024


class Refusal(Exception):
    pass


def without_paths(value):
    if isinstance(value, dict):
        return {k: without_paths(v) for k, v in value.items() if k not in PATH_KEYS}
    if isinstance(value, (list, tuple)):
        return [without_paths(v) for v in value]
    return value


def make_tool(kind, session, root, service_project):
    from quorvix.windows.tools.tool_api import ToolApi

    class RemoteTool(ToolApi):
        def _set_image(self, image, path=None):
            import io
            image = image.convert("RGB")
            buf = io.BytesIO()
            image.save(buf, "PNG")
            data = buf.getvalue()
            os.makedirs(self._working_dir, exist_ok=True)
            with open(os.path.join(self._working_dir, "current.png"), "wb") as f:
                f.write(data)
            self._last_image, self._last_image_bytes, self._active_image_path = image, data, path
            return {"status": "success", "width": image.width, "height": image.height,
                    "data": "data:image/png;base64," + base64.b64encode(data).decode("ascii")}

        def _cache_current_image(self, source="capture"):
            if self._last_image_bytes is None:
                raise ValueError("no image")
            os.makedirs(self._capture_dir, exist_ok=True)
            path = os.path.join(self._capture_dir, "%s-%s.png" % (source, secrets.token_hex(16)))
            with open(path, "wb") as f:
                f.write(self._last_image_bytes)
            return path

        def _resolve_project_root(self, project=None):
            if project not in (None, "", service_project, os.path.basename(root)):
                raise ValueError("只能操作当前绑定工程")
            return root

        def get_context(self):
            return {"tool": kind, "initialHwnd": None, "projectRoot": None, "projectName": service_project,
                    "projects": [{"name": service_project}], "remote": True}

        def export_image_templates(self):
            data = []
            for t in self._image_templates:
                with open(t["path"], "rb") as f:
                    data.append({"name": t["name"], "data": base64.b64encode(f.read()).decode("ascii")})
            return {"status": "success", "data": data}

        def commit_image_templates(self, overwrite=False):
            return self.save_image_templates(service_project, bool(overwrite))

    tool = RemoteTool(kind)
    tool._working_dir = os.path.join(session, "working")
    tool._capture_dir = os.path.join(session, "captures")
    tool._template_dir = os.path.join(session, "templates")
    for folder in (tool._working_dir, tool._capture_dir, tool._template_dir):
        os.makedirs(folder, exist_ok=True)
    return tool


def main():
    root, session, kind, service_project = sys.argv[1:5]
    root, session = os.path.realpath(root), os.path.realpath(session)
    os.environ["LOCALAPPDATA"] = session

    # Replies go out on a private copy of descriptor 1; descriptor 1 itself becomes standard
    # error, so nothing else written there (a native library, a child) can spoil a reply.
    replies = os.dup(1)
    os.dup2(2, 1)
    sys.stdout = sys.stderr

    def reply(message):
        data = json.dumps(message, ensure_ascii=False, separators=(",", ":"), default=str).encode("utf-8")
        if len(data) > REPLY_LIMIT:
            data = json.dumps({"ok": False, "error": "图色结果超过 20 MB，请缩小截图范围或减少模板数量"},
                              ensure_ascii=False, separators=(",", ":")).encode("utf-8")
        view = memoryview(data + b"\n")
        while view:
            view = view[os.write(replies, view):]

    tool = None
    image_id = None
    for raw in iter(sys.stdin.buffer.readline, b""):
        if not raw.strip():
            continue
        try:
            request = json.loads(raw.decode("utf-8"))
            if not isinstance(request, dict):
                raise Refusal("不支持的远程工具方法")
            method = request.get("method")
            if not isinstance(method, str) or method not in METHODS:
                raise Refusal("不支持的远程工具方法")
            wanted = request.get("imageId")
            if wanted and wanted != image_id:
                raise Refusal("截图已切换，请重新操作当前图片")
            args = request.get("args")
            if args is None:
                args = []
            if not isinstance(args, list):
                raise Refusal("工具参数必须为数组")
            if tool is None:
                tool = make_tool(kind, session, root, service_project)
            result = getattr(tool, method)(*args)
            if method in IMAGE_METHODS and isinstance(result, dict) and result.get("status") == "success":
                image_id = secrets.token_hex(16)
            if isinstance(result, dict):
                result["imageId"] = image_id
            reply({"ok": True, "result": without_paths(result)})
        except Exception as e:
            reply({"ok": False, "error": str(e) or type(e).__name__})
        sys.stderr.flush()


main()

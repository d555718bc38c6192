import json

from quorvix.windows.tools.tool_api import ToolApi

answer = ToolApi("colors").get_windows()
if not isinstance(answer, dict) or answer.get("status") != "success":
    message = answer.get("message") if isinstance(answer, dict) else None
    raise SystemExit(message or "无法读取窗口列表")
windows = answer.get("data") or []
print("QUORVIX_YOLO_RESULT=" + json.dumps(windows, ensure_ascii=False, separators=(",", ":")))

import os
import sys

path, hwnd = sys.argv[1], int(sys.argv[2])
if hwnd:
    from quorvix.windows.window import Window

    image = Window(hwnd).capture(force_activate=False)
else:
    from quorvix.windows.screen import Screen

    image = Screen.capture()
if image is None:
    raise SystemExit("截图失败，窗口可能已关闭或不可见")
folder = os.path.dirname(path)
if folder:
    os.makedirs(folder, exist_ok=True)
if image.mode != "RGB":
    image = image.convert("RGB")
# JPEG whatever the name says: the page names captures ".jpeg", uploads keep their own.
image.save(path, "JPEG", quality=90, subsampling=0)
print("QUORVIX_YOLO_RESULT=%dx%d" % image.size)

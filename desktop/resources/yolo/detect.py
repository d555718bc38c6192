import json
import os
import shutil
import sys
import tempfile

try:
    from ultralytics import YOLO
except Exception:
    raise SystemExit("当前工程环境未安装 ultralytics，请在 build.qv 添加 ultralytics 后重试")

param, weights, metadata, image = sys.argv[1:5]
folder = tempfile.mkdtemp(prefix="quorvix-ncnn-")
try:
    model_dir = os.path.join(folder, "model_ncnn_model")
    os.mkdir(model_dir)
    shutil.copyfile(param, os.path.join(model_dir, "model.ncnn.param"))
    shutil.copyfile(weights, os.path.join(model_dir, "model.ncnn.bin"))
    shutil.copyfile(metadata, os.path.join(model_dir, "metadata.yaml"))
    model = YOLO(model_dir, task="detect")
    result = model(image, verbose=False)[0]
    names = result.names or {}
    boxes = result.boxes
    records = []
    for rect, cls, conf in zip(boxes.xyxy.tolist(), boxes.cls.tolist(), boxes.conf.tolist()):
        class_id = int(cls)
        records.append({
            "rect": [float(v) for v in rect],
            "class_id": class_id,
            "tag": str(names.get(class_id, class_id)),
            "confidence": float(conf),
        })
    print("QUORVIX_YOLO_RESULT=" + json.dumps(records, ensure_ascii=False, separators=(",", ":")))
finally:
    shutil.rmtree(folder, ignore_errors=True)

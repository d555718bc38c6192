# pip install ultralytics
from ultralytics import YOLO

model = YOLO("yolo11n.pt")
results = model.train(data="./datasets/data.yaml", epochs=300, imgsz=640, device="cpu")
print("训练结束", results)
path = model.export(format="ncnn")
print("转换地址", path)

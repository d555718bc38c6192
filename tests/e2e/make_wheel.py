"""Writes a pure-Python wheel of one module for the index stand-in's folder.

usage: make_wheel.py FOLDER PROJECT VERSION MODULE SOURCE   (prints the wheel's path)
"""
import base64
import hashlib
import sys
import zipfile

folder, project, version, module, source = sys.argv[1:6]
dist = project.replace("-", "_")
info = f"{dist}-{version}.dist-info"
files = {
    f"{module}.py": source.encode(),
    f"{info}/METADATA": f"Metadata-Version: 2.1\nName: {project}\nVersion: {version}\n".encode(),
    f"{info}/WHEEL": b"Wheel-Version: 1.0\nGenerator: test\nRoot-Is-Purelib: true\nTag: py3-none-any\n",
}
record = []
for name, data in files.items():
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    record.append(f"{name},sha256={digest},{len(data)}")
record.append(f"{info}/RECORD,,")
files[f"{info}/RECORD"] = ("\n".join(record) + "\n").encode()
target = f"{folder}/{dist}-{version}-py3-none-any.whl"
with zipfile.ZipFile(target, "w") as z:
    for name, data in files.items():
        z.writestr(name, data)
print(target)

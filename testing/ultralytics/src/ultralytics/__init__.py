"""A stand-in for the detection library: the surface the studio's detection script uses and no
more. YOLO(folder, task="detect") loads an NCNN export folder; calling the model (or predict)
on a picture finds solid regions of the palette colours, class i being colour i."""
from .model import YOLO, PALETTE

__version__ = "8.3.0"
__all__ = ["YOLO", "PALETTE"]

"""Quorvix Python SDK."""

__version__ = "1.3.36"

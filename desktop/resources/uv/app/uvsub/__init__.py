"""The uv substitute: the part of uv the studio uses, done with CPython builds, venv and pip."""

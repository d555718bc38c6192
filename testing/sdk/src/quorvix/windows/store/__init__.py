"""Store client: app lookups and the update record, over HTTP.

The store's address comes from the environment variable QUORVIX_STORE_URL, read at every
call. Every failure raises StoreError; a failed lookup never looks like "no such app".
"""

import json
import os
import urllib.error
import urllib.parse
import urllib.request

from quorvix import __version__

__all__ = ["StoreError", "get_apps", "update_exe", "ENV_STORE_URL"]

ENV_STORE_URL = "QUORVIX_STORE_URL"

# Above the studio's own 45-second bound on a bridge call, so that its limit is the one
# that fires against a slow store.
TIMEOUT_SECONDS = 60.0


class StoreError(Exception):
    """A store request that did not give a usable answer."""


def _base_url():
    base = os.environ.get(ENV_STORE_URL, "").strip()
    if not base:
        raise StoreError("store address not configured: set " + ENV_STORE_URL)
    parts = urllib.parse.urlsplit(base)
    if parts.scheme not in ("http", "https") or not parts.netloc:
        raise StoreError("store address is not an http(s) URL: " + base)
    return base.rstrip("/")


# The store lives on loopback in every setting we run; a proxy from the environment must
# not take the request elsewhere.
_opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def _get_json(path):
    url = _base_url() + path
    req = urllib.request.Request(url, headers={
        "Accept": "application/json",
        "User-Agent": "quorvix-sdk/" + __version__,
    })
    try:
        with _opener.open(req, timeout=TIMEOUT_SECONDS) as resp:
            status = resp.status
            body = resp.read()
    except urllib.error.HTTPError as e:
        e.close()
        raise StoreError("store request GET %s failed: HTTP %d" % (url, e.code)) from None
    except (urllib.error.URLError, OSError) as e:
        reason = getattr(e, "reason", e)
        raise StoreError("store request GET %s failed: %s" % (url, reason)) from e
    if status != 200:
        raise StoreError("store request GET %s failed: HTTP %d" % (url, status))
    try:
        return json.loads(body.decode("utf-8"))
    except (UnicodeDecodeError, ValueError) as e:
        raise StoreError("store answered GET %s with invalid JSON: %s" % (url, e)) from e


def get_apps(app_id):
    """Returns the list of app records the store holds for app_id (empty when none)."""
    app_id = "" if app_id is None else str(app_id)
    data = _get_json("/apps/" + urllib.parse.quote(app_id, safe=""))
    if not isinstance(data, list) or not all(isinstance(r, dict) for r in data):
        raise StoreError("store answered the app lookup with something other than a list of records")
    return data


def update_exe():
    """Returns the store's update record, or None when the store has none."""
    data = _get_json("/update")
    if data is not None and not isinstance(data, dict):
        raise StoreError("store answered the update check with something other than a record")
    return data

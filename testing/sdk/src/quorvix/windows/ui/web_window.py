"""Web-view window of the SDK.

The studio tests for this file to recognise an installed SDK or an SDK source tree; the
window itself is not part of this build.
"""

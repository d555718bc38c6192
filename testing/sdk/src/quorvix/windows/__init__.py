"""Desktop side of the Quorvix SDK."""

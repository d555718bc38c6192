"""User-interface helpers of the SDK."""

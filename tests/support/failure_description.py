"""A caught exception with the lines of our traceback entries."""

from support.facts import native_entries


def describe_failure(error, source_path):
    return {
        "type": type(error).__name__,
        "message": str(error),
        "our_entries": [line for _, path, line in native_entries(error.__traceback__)
                        if path == source_path],
    }

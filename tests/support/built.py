"""The installed modules' namespaces, kept as they were."""

import contextlib


def same_items(table: dict, items: list) -> bool:
    """Whether `table` holds exactly these (key, value) objects, in this order."""
    return len(table) == len(items) and all(
        key is saved_key and value is saved_value
        for (key, value), (saved_key, saved_value) in zip(table.items(), items))


@contextlib.contextmanager
def kept_as_they_are(*tables: dict):
    """Puts each dictionary back as it was, in its order, when the block ends.

    Deleting a name and adding it back (monkeypatch.delitem does) moves it to
    the end; a later star import or walk of the table sees that.  A dictionary
    left unchanged is not touched, so its watchers see no event.
    """
    saved = [(table, list(table.items())) for table in tables]
    try:
        yield
    finally:
        for table, items in saved:
            if not same_items(table, items):
                table.clear()
                table.update(items)

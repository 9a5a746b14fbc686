"""Values that take the paths plain ones do not: str and dict subclasses, keys
that collide with a text, truth values that are no bool, and endpoints told
apart by identity.

Plain Python without imports: child interpreters import it as the tests do.
"""

# Stands for a module-level name that a case takes out of the namespace
# rather than binds.
REMOVED = object()


class Text(str):
    """A str subclass that inherits every method, so it behaves as its text."""


class Table(dict):
    """A dict subclass that inherits every method."""


class DefaultingEndpoints(dict):
    """An endpoint table that answers every missing key through __missing__."""

    def __missing__(self, key):
        return "missing " + key


class ReversedPatterns(dict):
    """A pattern table whose items() walks its rows backwards: a walk must
    follow items(), not the dictionary's own order."""

    def items(self):
        return list(reversed(list(dict.items(self))))


class CollidingKey(str):
    """A key with the hash of `text` and a text of its own, so that a lookup of
    `text` that meets it compares with it.

    The comparison is `compare(other)`, which may answer, run code or raise;
    while `compare` is None the key equals nothing.
    """

    def __new__(cls, text, compare=None):
        key = super().__new__(cls, "colliding with " + text)
        key.text, key.compare = text, compare
        return key

    def __hash__(self):
        return hash(self.text)

    def __eq__(self, other):
        return self.compare is not None and self.compare(other)


def refusing(message):
    """A comparison for CollidingKey that raises LookupError(message)."""

    def compare(other):
        raise LookupError(message)

    return compare


class Falsy:
    """False by its own __bool__: a truth test that runs Python code."""

    def __bool__(self):
        return False


class Undecided:
    """A value whose truth test raises `error` ("undecided")."""

    def __init__(self, error=LookupError):
        self.error = error

    def __bool__(self):
        raise self.error("undecided")


class Marker:
    """A distinct endpoint value, so results can be checked by identity."""

    def __init__(self, key):
        self.key = key

    def __repr__(self):
        return f"Marker({self.key!r})"


def marked_endpoints():
    """An IAM_URLS table of Markers: every result names its key."""
    return {key: Marker(key) for key in ("dev", "test", "prod")}

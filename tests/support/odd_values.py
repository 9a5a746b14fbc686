"""Values that take the paths plain ones do not: str and dict subclasses, and
keys that collide with a text.

Plain Python without imports: child interpreters import it as the tests do.
"""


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

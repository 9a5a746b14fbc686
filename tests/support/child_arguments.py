"""Named arguments of the child programs: `--qualified-name NAME --calls 10`.

A test passes them as a dict (`run_python(program, arguments={"calls": 10})`,
through `command_line`); the child reads them with `child_arguments`.  Some
children run under allocation failures or watch what is imported, so this
file imports nothing but sys (argparse would bring in more).
"""

import sys


def option(name: str) -> str:
    """The option that carries argument `name`: qualified_name is --qualified-name."""
    return "--" + name.replace("_", "-")


def command_line(arguments: dict) -> list:
    """The child's argv after the program: each named argument, then its value as text."""
    words = []
    for name, value in arguments.items():
        words += [option(name), str(value)]
    return words


def child_arguments(**converters) -> tuple:
    """This child's arguments, each through its converter, in the order named:
    `calls, mode = child_arguments(calls=int, mode=str)`.  Every one must be
    given once, and nothing else; the value is the word after the option,
    whatever it holds."""
    words = sys.argv[1:]
    wanted = {option(name): name for name in converters}
    given = {}
    if len(words) % 2:
        raise SystemExit(f"{sys.argv[0]}: {words[-1]!r} has no value")
    for at in range(0, len(words), 2):
        word = words[at]
        if word not in wanted:
            raise SystemExit(f"{sys.argv[0]}: unknown argument {word!r}; it takes "
                             f"{', '.join(wanted)}")
        if wanted[word] in given:
            raise SystemExit(f"{sys.argv[0]}: {word} given twice")
        given[wanted[word]] = words[at + 1]
    missing = [option(name) for name in converters if name not in given]
    if missing:
        raise SystemExit(f"{sys.argv[0]}: missing {', '.join(missing)}")
    return tuple(convert(given[name]) for name, convert in converters.items())

"""Writes the C++ header of what a module's source listing states.

    python listing_header.py SOURCE_PATH LISTING HEADER

SOURCE_PATH is the module's source path (velmora_metrics_plugin/.../name),
which selects its anchors in listing_facts.py; LISTING the listing file;
HEADER the header to write.  CMake runs it at build time, so the module's
qualified name (its source path dotted), docstrings, definition and
statement lines and literal tables come from the listing and its place and
are written nowhere else.  A listing that lacks an anchored
statement stops the build with a message that names the anchor.
"""

import sys

from listing_facts import Listing, ListingError


def cxx_literal(text):
    """`text` as one C++ string literal of its UTF-8 bytes."""
    if "\0" in text:
        raise ListingError(f"{text!r} holds a NUL character, which a table string cannot")
    pieces = []
    for byte in text.encode("utf-8"):
        character = chr(byte)
        if character in '"\\':
            pieces.append("\\" + character)
        elif character == "\n":
            pieces.append("\\n")
        elif 0x20 <= byte < 0x7F:
            pieces.append(character)
        else:
            pieces.append(f"\\{byte:03o}")  # octal: never takes in a digit that follows
    return '"' + "".join(pieces) + '"'


def cxx_text(text, indent):
    """`text` as adjacent literals, one per source line, for a long text."""
    parts = text.splitlines(keepends=True) or [""]
    return ("\n" + indent).join(cxx_literal(part) for part in parts)


def camel(name):
    return "".join(part.capitalize() for part in name.split("_"))


def identifier(name, what):
    """`name` checked as usable in C++ as it is."""
    if not (name.isascii() and name.isidentifier()):
        raise ListingError(f"{what} {name!r} is not an ASCII identifier")
    return name


def docstring_constant(name, docstring):
    if docstring is None:
        return f"inline constexpr const char* {name} = nullptr;"
    return f"inline constexpr char {name}[] =\n    {cxx_text(docstring, '    ')};"


def x_macro(name, argument, rows):
    """#define NAME(ARGUMENT) ARGUMENT(row...) ..., one row per line."""
    if not rows:
        return f"#define {name}({argument})"
    lines = [f"#define {name}({argument})"] + [f"    {argument}({row})" for row in rows]
    return " \\\n".join(lines)


def header(listing, source_path):
    out = [
        f"// What the source listing {source_path} states, for its module.",
        "// Generated at build time by build_support/listing_header.py: edit the",
        "// listing, never this file.",
        "#pragma once",
        "",
        "// The module's qualified name, its source path dotted: a macro, so that",
        "// the names of its functions' traceback entries can be joined to it.",
        f"#define LISTING_QUALIFIED_NAME {cxx_literal(source_path.replace('/', '.'))}",
        "",
        "namespace listing {",
        "",
        "// The module's docstring, as written (null without one).",
        docstring_constant("kModuleDocstring", listing.docstring),
    ]
    functions = listing.functions
    if functions:
        out += ["", "// Each function's docstring, as written, by the function's name."]
        out += [docstring_constant(f"{identifier(function.name, 'function')}_docstring",
                                   function.docstring) for function in functions]
    lines = []
    for anchored in listing.anchored.values():
        if anchored.name in {function.name for function in functions}:
            continue
        stem = camel(identifier(anchored.name, "anchor"))
        lines.append(f"    k{stem}Line = {anchored.line},")
        if anchored.value_line is not None:
            lines.append(f"    k{stem}ValueLine = {anchored.value_line},")
    out += ["",
            "// The line of each statement the module reports, by its anchor; a",
            "// module-level assignment's value line too (where its value starts).",
            "enum Line : int {", *lines, "};",
            "",
            "}  // namespace listing",
            ""]
    if functions:
        out.append("// Each function's definition line, by its name: a macro, so that a key's")
        out.append("// text can hold it too.")
        out += [f"#define LISTING_DEFINITION_LINE_{function.name} {function.line}"
                for function in functions]
        out.append("")
    for name, items in listing.string_tables.items():
        out.append(f"// The items of {name}, in order: ITEM(table, index, key, value).")
        rows = [f"{identifier(name, 'table')}, {index}, {cxx_literal(key)}, {cxx_literal(value)}"
                for index, (key, value) in enumerate(items)]
        out += [x_macro(f"LISTING_ITEMS_{name}", "ITEM", rows), ""]
    constants = [f"{identifier(name, 'constant')}, {cxx_literal(text)}, {line}"
                 for name, text, line in listing.string_constants]
    out.append("// The module-level string constants, in order: CONSTANT(name, text, line).")
    out += [x_macro("LISTING_STRING_CONSTANTS", "CONSTANT", constants), ""]
    return "\n".join(out)


def main(arguments):
    if len(arguments) != 3:
        sys.exit(f"usage: {__file__} SOURCE_PATH LISTING HEADER")
    source_path, listing_path, header_path = arguments
    try:
        text = header(Listing(listing_path, source_path), source_path)
    except (ListingError, OSError) as error:
        sys.exit(f"listing_header: {error}")
    with open(header_path, "w", encoding="utf-8") as file:
        file.write(text)


if __name__ == "__main__":
    main(sys.argv[1:])

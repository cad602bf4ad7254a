"""Writes the type stub of qor_package from a template and the built module.

    make_stub.py TEMPLATE OUTPUT      (with the built package on PYTHONPATH)

In the template, a line "@enums" becomes the module's enums, "@record NAME" the class of record
NAME (fields, constructor, the methods every record has), continued by the indented template
lines after it, "@records" every record that no "@record" line names, and "@errors" the
exception classes under PackageError with their payload attributes. The fields come from each
class's __annotations__, which the module sets from the C++ field declarations, so the stub
never lists a field by hand.
"""

from __future__ import annotations

import enum
import re
import sys

from qor_package import _errors, _native


def enums() -> list[type[enum.Enum]]:
    return [value for value in vars(_native).values() if isinstance(value, type) and issubclass(value, enum.Enum)]


def records() -> dict[str, type]:
    return {name: value for name, value in vars(_native).items()
            if isinstance(value, type) and "__annotations__" in vars(value) and not issubclass(value, enum.Enum)}


def enum_stub(cls: type[enum.Enum]) -> list[str]:
    return [f"class {cls.__name__}(enum.Enum):"] + [f"    {member.name} = {member.value}" for member in cls] + [""]


def parameter_type(annotation: str) -> str:
    # What the constructor and the attributes accept is wider than what they return.
    if annotation == "bytes":
        return "ReadableBuffer"
    return re.sub(r"\blist\[", "Sequence[", annotation)


def record_stub(cls: type) -> list[str]:
    name = cls.__name__
    fields: dict[str, str] = vars(cls)["__annotations__"]
    parameters = ", ".join(f"{field}: {parameter_type(annotation)} = ..." for field, annotation in fields.items())
    return [
        f"class {name}:",
        *(f"    {field}: {annotation}" for field, annotation in fields.items()),
        f"    def __init__(self, *, {parameters}) -> None: ...",
        "    def __eq__(self, other: object) -> bool: ...",
        "    __hash__: ClassVar[None]  # type: ignore[assignment]",
        f"    def __copy__(self) -> {name}: ...",
        f"    def __deepcopy__(self, memo: dict[int, Any]) -> {name}: ...",
    ]


def error_stubs() -> list[str]:
    lines: list[str] = []
    for cls in vars(_errors).values():
        if not (isinstance(cls, type) and issubclass(cls, _errors.PackageError)) or cls is _errors.PackageError:
            continue
        fields: dict[str, str] = vars(cls)["__annotations__"]
        assert list(fields) == list(cls.fields), cls.__name__
        parameters = "".join(f", {field}: {annotation}" for field, annotation in fields.items())
        lines += [
            f"class {cls.__name__}(PackageError):",
            *(f"    {field}: {annotation}" for field, annotation in fields.items()),
            f"    def __init__(self, text: str{parameters}, *, filename: str | bytes | None = None) -> None: ...",
            "",
        ]
    return lines


def main(template_path: str, output_path: str) -> None:
    with open(template_path, encoding="utf-8") as template_file:
        template = template_file.read().splitlines()
    all_records = records()
    named = {line.split()[1] for line in template if line.startswith("@record ")}
    unknown = named - all_records.keys()
    if unknown:
        sys.exit(f"make_stub.py: the template names records the module does not have: {sorted(unknown)}")
    lines: list[str] = []
    for line in template:
        if line == "@enums":
            for cls in enums():
                lines += enum_stub(cls)
        elif line == "@errors":
            lines += error_stubs()
        elif line == "@records":
            for name, cls in all_records.items():
                if name not in named:
                    lines += record_stub(cls) + [""]
        elif line.startswith("@record "):
            lines += record_stub(all_records[line.split()[1]])
        else:
            lines.append(line)
    with open(output_path, "w", encoding="utf-8") as output:
        output.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main(*sys.argv[1:])

#!/usr/bin/env python3
"""Groups the sources clang-tidy checks into one translation unit per library folder.

clang-tidy's matchers walk every declaration of each unit, the standard and JSON headers'
included, so a unit costs about as much as those headers however small its own file is. One
unit that includes every file of a folder costs little more than one of its files. Files of
one folder share one compile command (same target, same flags), so the unit takes it over.

usage: tidy_units.py COMPILE_DB UNIT_DIR FILE...
Adds an entry for each unit to COMPILE_DB, writes the units into UNIT_DIR (which must lie
below the checkout, so clang-tidy finds its configuration) and prints one line per unit:
"UNIT FILE..." for a folder's unit, "FILE FILE" for a file checked on its own.
"""
import json
import os
import re
import sys


def object_folder(entry):
    """The folder the compiler writes the file's object to: one per target and source folder."""
    found = re.search(r"\s-o\s+(\S+)", entry["command"])
    return os.path.dirname(found.group(1)) if found else entry["file"]


def main():
    db_path, unit_dir, files = sys.argv[1], sys.argv[2], sys.argv[3:]
    with open(db_path) as f:
        db = json.load(f)
    wanted = {os.path.abspath(name) for name in files}
    groups = {}
    for entry in db:
        source = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
        if source in wanted:
            groups.setdefault(object_folder(entry), []).append((source, entry))

    os.makedirs(unit_dir, exist_ok=True)
    lines = []
    for folder, members in sorted(groups.items()):
        members.sort()
        if len(members) == 1:
            lines.append(f"{members[0][0]} {members[0][0]}")
            continue
        unit = os.path.abspath(os.path.join(unit_dir, folder.replace("/", "-").replace(".dir", "") + ".cpp"))
        with open(unit, "w") as f:
            f.writelines(f'#include "{source}"\n' for source, _ in members)
        first_source, first = members[0]
        command = first["command"].replace(first["file"], unit)
        command = re.sub(r"\s-o\s+\S+", f" -o {unit}.o", command)
        db.append({"directory": first["directory"], "command": command, "file": unit})
        lines.append(" ".join([unit] + [source for source, _ in members]))

    with open(db_path, "w") as f:
        json.dump(db, f, indent=0)
    print("\n".join(lines))


if __name__ == "__main__":
    main()

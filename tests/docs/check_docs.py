#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Checks that the documents say what the code does.

  check_docs.py snippets SOURCE_DIR [--write]
      Every code block of README.md and docs/HOST_API.md that follows a line
      "<!-- snippet: examples/FILE REGION -->" must be, line for line, the region of that example
      file between its two "// [doc:REGION]" lines (without their common indentation). Every
      region of the examples must be shown somewhere. --write puts the regions into the documents.

  check_docs.py reference SOURCE_DIR EXPORT_NAMES_FILE
      docs/HOST_API.md has one "### `Name`" section under "## Functions" for every export of the
      library (the names of cmake/ExportNames.cmake) and none for anything else; each
      function's section shows its declaration as include/norvad_tessal.h has it (without
      NT_EXPORT and NT_CALL).

  check_docs.py architecture SOURCE_DIR
      Every name docs/ARCHITECTURE.md gives in code type is in the sources (those of docs/ aside):
      a path (from the top, or from host/ as the host's includes name its files), a Class::member
      (in the diagrams too), a type or an exported function, a function or another identifier,
      an option; and every link goes to a document and a heading that exist.
"""
import os
import pathlib
import re
import sys

DOCS = ("README.md", "docs/HOST_API.md")
MARKER = re.compile(r"^<!-- snippet: (examples/\S+) (\w+) -->$")
REGION = re.compile(r"^\s*// \[doc:(\w+)\]$")


def regions(path):
    found, open_name, lines = {}, None, []
    for n, line in enumerate(path.read_text().splitlines(), 1):
        m = REGION.match(line)
        if m and open_name is None:
            open_name, lines = m.group(1), []
        elif m:
            if m.group(1) != open_name:
                sys.exit(f"{path}:{n}: region {m.group(1)} ends inside region {open_name}")
            indent = min((len(l) - len(l.lstrip()) for l in lines if l.strip()), default=0)
            found[open_name] = [l[indent:] for l in lines]
            open_name = None
        elif open_name is not None:
            lines.append(line)
    if open_name is not None:
        sys.exit(f"{path}: region {open_name} has no end")
    return found


def snippets(root, write):
    examples = {p.relative_to(root).as_posix(): regions(p) for p in (root / "examples").glob("*.cpp")}
    used, failures = set(), []
    for doc in DOCS:
        path = root / doc
        lines = path.read_text().splitlines()
        out, i, shown = [], 0, 0
        while i < len(lines):
            out.append(lines[i])
            m = MARKER.match(lines[i])
            i += 1
            if not m:
                continue
            shown += 1
            file, name = m.groups()
            want = examples.get(file, {}).get(name)
            if want is None:
                failures.append(f"{doc}:{i}: no region {name} in {file}")
                continue
            used.add((file, name))
            if i >= len(lines) or not lines[i].startswith("```"):
                failures.append(f"{doc}:{i}: no code block after the snippet line")
                continue
            end = i + 1
            while end < len(lines) and lines[end] != "```":
                end += 1
            if lines[i + 1:end] != want:
                failures.append(f"{doc}:{i + 1}: the code differs from region {name} of {file}")
            out.append(lines[i])
            out.extend(want)
            out.append("```")
            i = end + 1
        if shown == 0:
            failures.append(f"{doc}: shows no code of the examples")
        if write:
            path.write_text("\n".join(out) + "\n")
    for file, names in examples.items():
        for name in names:
            if (file, name) not in used:
                failures.append(f"{file}: region {name} is shown nowhere")
    return failures if not write else [f for f in failures if "differs" not in f]


def exported_names(names_file):
    text = names_file.read_text()
    def cmake_list(var):
        m = re.search(r"set\(" + var + r"\s+([^)]*)\)", text)
        if not m:
            sys.exit(f"{names_file}: no {var}")
        return m.group(1).split()
    return cmake_list("NT_EXPORTED_FUNCTIONS"), cmake_list("NT_EXPORTED_CONSTRUCTORS")


def normalise(declaration):
    declaration = re.sub(r"\b(NT_EXPORT|NT_CALL)\b", "", declaration)
    declaration = re.sub(r"\s+", " ", declaration)
    return re.sub(r"\s*([(),*;])\s*", r"\1", declaration).strip()


def reference(root, names_file):
    functions, constructors = exported_names(names_file)
    header = (root / "include/norvad_tessal.h").read_text()
    declared = {}
    for m in re.finditer(r"NT_EXPORT\s+[^;{]*?\b(\w+)\s*\([^;]*\);", header):
        declared[m.group(1)] = normalise(m.group(0))
    doc = (root / "docs/HOST_API.md").read_text()
    m = re.search(r"^## Functions\n(.*?)(?=^## )", doc, re.M | re.S)
    if not m:
        return ["docs/HOST_API.md has no section ## Functions"]
    sections = re.split(r"^### `([^`]+)`\n", m.group(1), flags=re.M)[1:]
    documented = dict(zip(sections[0::2], sections[1::2]))
    failures = []
    # The two constructor symbols are one constructor, NorvadTessal::NorvadTessal.
    expected = set(functions) | ({"NorvadTessal::NorvadTessal"} if constructors else set())
    for name in sorted(expected - documented.keys()):
        failures.append(f"docs/HOST_API.md: the export {name} has no section")
    for name in sorted(documented.keys() - expected):
        failures.append(f"docs/HOST_API.md: section {name} names no export of the library")
    for name in sorted(set(functions) & documented.keys()):
        block = re.search(r"```cpp\n(.*?)```", documented[name], re.S)
        if name not in declared:
            failures.append(f"include/norvad_tessal.h declares no export {name}")
        elif not block or normalise(block.group(1)) != declared[name]:
            failures.append(f"docs/HOST_API.md: the declaration of {name} is not the header's:\n"
                            f"  header: {declared[name]}\n"
                            f"  docs:   {normalise(block.group(1)) if block else '(none)'}")
    return failures


ARCHITECTURE = "docs/ARCHITECTURE.md"
SOURCE_SUFFIXES = {".h", ".cpp", ".c", ".js", ".html", ".css", ".in", ".cmake", ".proto", ".py",
                   ".sh", ".qrc", ".json", ".txt"}
PATH_SUFFIXES = (".h", ".cpp", ".js", ".html", ".css", ".in", ".cmake", ".proto", ".py", ".sh",
                 ".md", ".json", ".qrc", ".service")
QUALIFIED = re.compile(r"^~?[A-Za-z_]\w*(?:::~?[A-Za-z_]\w*)+$")
DECLARED = re.compile(r"\b(?:class|struct|union|enum(?:\s+class)?)\s+(\w+)|"
                      r"\bnamespace\s+((?:\w+::)*\w+)|\busing\s+(\w+)\s*=")


def sources(root):
    """The text of every source, build and script file of the tree: of the tests, benchmarks and
    fuzz targets only their build files (which name the tests), and no document."""
    texts = {}
    for top, dirs, files in os.walk(root):
        if pathlib.Path(top) == root:
            dirs[:] = [d for d in dirs
                       if d not in (".git", "docs", "dist") and not d.startswith("build")]
        test = pathlib.Path(top).relative_to(root).parts[:1] in (("tests",), ("bench",), ("fuzz",))
        for name in files:
            path = pathlib.Path(top) / name
            if test and not (name == "CMakeLists.txt" or path.suffix == ".cmake"):
                continue
            if path.suffix in SOURCE_SUFFIXES or name == "CMakeLists.txt":
                try:
                    texts[path.relative_to(root).as_posix()] = path.read_text(errors="replace")
                except OSError:
                    continue
    return texts


def heading_anchor(heading):
    text = re.sub(r"[^\w\- ]", "", heading.strip().lower())
    return text.replace(" ", "-")


def architecture(root):
    doc = (root / ARCHITECTURE).read_text()
    texts = sources(root)
    words, calls, pairs, declared, words_of = set(), set(), set(), {}, {}
    for rel, text in texts.items():
        words_of[rel] = set(re.findall(r"[A-Za-z_]\w*", text))
        words |= words_of[rel]
        pairs.update(re.findall(r"\b(\w+)::~?(\w+)", text))
        calls.update(re.findall(r"\b([A-Za-z_]\w*)\s*\(", text))
        for m in DECLARED.finditer(text):
            for name in (m.group(2) or "").split("::") + [m.group(1), m.group(3)]:
                if name:
                    declared.setdefault(name, set()).add(rel)
    failures = []

    def qualified(name, where):
        parts = [p.lstrip("~") for p in name.split("::")]
        if parts[0] in ("std", "boost") or re.match(r"Q[A-Z]", parts[0]):
            return
        for holder in parts[:-1]:
            if holder not in declared:
                failures.append(f"{ARCHITECTURE}: {where} `{name}`: no class, struct, enum or "
                                f"namespace {holder} in the sources")
                return
        holder, member = parts[-2], parts[-1]
        if (holder, member) in pairs or any(member in words_of[f] for f in declared[holder]):
            return
        failures.append(f"{ARCHITECTURE}: {where} `{name}`: {holder} has no {member}")

    # The diagrams (fenced blocks, mermaid aside): their Class::member names.
    fences = re.compile(r"^```(\w*)\n(.*?)^```", re.M | re.S)
    for m in fences.finditer(doc):
        if m.group(1) != "mermaid":
            for name in re.findall(r"\b\w+(?:::\w+)+", m.group(2)):
                qualified(name, "diagram")
    prose = fences.sub("", doc)
    for token in re.findall(r"`([^`\n]+)`", prose):
        name = token[:-2] if token.endswith("()") else token
        if name.endswith(PATH_SUFFIXES) or (name.endswith("/") and "/" in name[:-1]) or \
                re.match(r"^[\w.-]+/$", name) and (root / "host" / name).is_dir():
            if not re.match(r"^[\w.-]+(?:/[\w.-]+)*/?$", name):
                continue  # a pattern (gateway_<name>.cpp), not a path
            if not ((root / name).exists() or (root / "host" / name).exists()):
                failures.append(f"{ARCHITECTURE}: `{name}`: no such file or folder")
        elif QUALIFIED.match(name):
            qualified(name, "name")
        elif re.match(r"^[A-Z]\w*$", name) and re.search(r"[a-z]", name):
            if re.match(r"Q[A-Z]", name):
                continue
            if name not in declared and name not in calls:
                failures.append(f"{ARCHITECTURE}: `{name}`: no such type or function")
        elif re.match(r"^[a-z_]\w*$", name):
            if name not in words:
                failures.append(f"{ARCHITECTURE}: `{name}`: not in the sources")
        elif re.match(r"^--[a-z][a-z0-9-]*$", name):
            if not any(name[2:] in text for text in texts.values()):
                failures.append(f"{ARCHITECTURE}: `{name}`: no such option")
    # Links to other documents, and their headings.
    for target in re.findall(r"\]\(([^)\s]+)\)", prose):
        if re.match(r"^[a-z]+:", target):
            continue
        file, _, anchor = target.partition("#")
        path = (root / "docs" / file) if file else (root / ARCHITECTURE)
        if not path.is_file():
            failures.append(f"{ARCHITECTURE}: link {target}: no such document")
        elif anchor:
            headings = re.findall(r"^#+ (.*)$", path.read_text(), re.M)
            if anchor not in {heading_anchor(h) for h in headings}:
                failures.append(f"{ARCHITECTURE}: link {target}: no such heading")
    return failures


def main(argv):
    if len(argv) >= 3 and argv[1] == "snippets":
        failures = snippets(pathlib.Path(argv[2]), "--write" in argv[3:])
    elif len(argv) == 3 and argv[1] == "architecture":
        failures = architecture(pathlib.Path(argv[2]))
    elif len(argv) == 4 and argv[1] == "reference":
        failures = reference(pathlib.Path(argv[2]), pathlib.Path(argv[3]))
    else:
        sys.exit(__doc__)
    for f in failures:
        print("FAIL:", f)
    if not failures:
        print("ok")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

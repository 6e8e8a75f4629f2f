"""The core's folders form layers: a folder includes only itself and the folders its library
links, directly or through the libraries below. CMakeLists.txt's `kestrune_subsystem` lines
are the one statement of that order; this test holds the includes to it, and holds every
declared link to an include that needs it."""

import re
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
SUBSYSTEM = re.compile(r"^kestrune_subsystem\((kestrune_\w+)\s+(\w+)((?:\s+[\w:]+)*)\)", re.M)
INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_]+)/', re.M)


def declared_layers():
    """folder -> the folders its library links directly (other libraries, such as TBB, dropped)."""
    text = (ROOT / "CMakeLists.txt").read_text()
    folder_of = {}
    links = {}
    for name, folder, deps in SUBSYSTEM.findall(text):
        folder_of[name] = folder
        links[folder] = [d for d in deps.split()]
    return {f: {folder_of[d] for d in ds if d in folder_of} for f, ds in links.items()}


def reachable(layers, folder):
    seen, todo = set(), [folder]
    while todo:
        for dep in layers[todo.pop()]:
            if dep not in seen:
                seen.add(dep)
                todo.append(dep)
    return seen


def includes_of(folder):
    """(file, included folder) for every project include of the folder's sources."""
    for path in sorted((ROOT / "core" / folder).rglob("*")):
        if path.suffix in (".h", ".cpp"):
            for target in INCLUDE.findall(path.read_text()):
                yield path.relative_to(ROOT), target


LAYERS = declared_layers()


def test_every_core_folder_is_a_declared_library():
    folders = {p.name for p in (ROOT / "core").iterdir() if p.is_dir()}
    assert folders == set(LAYERS)


def test_the_declared_order_has_no_cycle():
    for folder in LAYERS:
        assert folder not in reachable(LAYERS, folder)


@pytest.mark.parametrize("folder", sorted(LAYERS))
def test_includes_reach_only_lower_layers(folder):
    allowed = reachable(LAYERS, folder) | {folder}
    upward = [f"{path} includes {target}/" for path, target in includes_of(folder) if target not in allowed]
    assert upward == []


@pytest.mark.parametrize("folder", sorted(LAYERS))
def test_every_declared_link_is_used(folder):
    used = {target for _, target in includes_of(folder)}
    # A link is needed when the folder includes the linked folder itself or, for a link that
    # only passes a lower one on, something that only that link brings in.
    for dep in LAYERS[folder]:
        brought = reachable(LAYERS, dep) | {dep}
        others = set().union(*(reachable(LAYERS, d) | {d} for d in LAYERS[folder] if d != dep))
        assert used & (brought - others), f"{folder} links {dep} but includes nothing only it brings"


TREE_HEADER = re.compile(r'^\s*#\s*include\s+"tree/([a-z_/]+\.h)"', re.M)


@pytest.mark.parametrize("folder", ["predict", "ir", "introspection", "optimized"])
def test_model_side_includes_no_learner(folder):
    # Reading, predicting and lowering a model need its record, never the code that grows it.
    learners = [
        f"{path.relative_to(ROOT)} includes tree/{header}"
        for path in sorted((ROOT / "core" / folder).rglob("*"))
        if path.suffix in (".h", ".cpp")
        for header in TREE_HEADER.findall(path.read_text())
        if not header.endswith("_model.h")
    ]
    assert learners == []


def test_growth_stages_include_no_learner():
    # The stages of tree growth (core/tree) are generic over the learner: a learner
    # (core/tree/learners) supplies its statistics to them, never the other way round.
    upward = [
        f"{path.relative_to(ROOT)} includes tree/{header}"
        for path in sorted((ROOT / "core" / "tree").glob("*"))
        if path.suffix in (".h", ".cpp")
        for header in TREE_HEADER.findall(path.read_text())
        if header.startswith("learners/")
    ]
    assert upward == []

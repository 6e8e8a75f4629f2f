"""Docstrings, signatures, type stubs and the version: what help(), IDEs and type checkers see."""
import ast
import doctest
import importlib
import importlib.metadata
import inspect
import pathlib
import pydoc
import re
import tomllib

import pytest

import kestrune
from kestrune import _core

PACKAGE_DIR = pathlib.Path(kestrune.__file__).parent
REPO = pathlib.Path(__file__).resolve().parents[2]

# Everything a class defines without a leading underscore is public (pickling hooks and the
# like are dunders).
def public_members(cls):
    for name, value in vars(cls).items():
        if not name.startswith("_"):
            yield name, value


def public_api():
    """(qualified name, object) for every public function, class, method and attribute."""
    modules = [kestrune]
    try:
        modules.append(importlib.import_module("kestrune.sklearn"))
    except ModuleNotFoundError as error:
        if error.name != "kestrune.sklearn":
            raise
    seen = []
    for module in modules:
        # Without __all__: the public names the module defines itself, not those it imports.
        names = getattr(module, "__all__", [n for n, v in vars(module).items() if not n.startswith("_")
                                            and getattr(v, "__module__", None) == module.__name__])
        for name in names:
            obj = getattr(module, name)
            if inspect.ismodule(obj):
                continue
            seen.append((f"{module.__name__}.{name}", obj))
            if inspect.isclass(obj):
                seen.extend((f"{module.__name__}.{name}.{m}", v) for m, v in public_members(obj))
    return seen


PUBLIC_API = public_api()


def test_the_walk_covers_every_kind_of_public_name():
    names = {name for name, _ in PUBLIC_API}
    for expected in ["kestrune.train", "kestrune.Table", "kestrune.Table.n_rows", "kestrune.Model.predict",
                     "kestrune.Model.deserialize", "kestrune.Model.algorithm", "kestrune.OptimizedModel",
                     "kestrune.CategoricalOptimizedModel"]:
        assert expected in names


@pytest.mark.parametrize("name, obj", PUBLIC_API, ids=[name for name, _ in PUBLIC_API])
def test_every_public_name_has_a_docstring(name, obj):
    doc = inspect.getdoc(obj)
    assert doc and len(doc.strip()) > 20, f"{name} has no docstring"


def documented_parameters(doc):
    """The names of a numpydoc Parameters section ("name : type" lines)."""
    section = re.search(r"Parameters\n-+\n(.*?)(?:\n\n[A-Z][a-z ]+\n-+\n|\Z)", doc, re.S)
    assert section, "no Parameters section"
    return re.findall(r"^(\w+) :", section.group(1), re.M)


def test_train_documents_every_parameter_in_signature_order():
    documented = documented_parameters(inspect.getdoc(kestrune.train))
    assert documented == list(inspect.signature(kestrune.train).parameters)


@pytest.mark.parametrize("option", ["verbose", "callback", "max_depth", "n_trees", "seed", "filter"])
def test_train_docstring_gives_each_option_a_default_and_a_range(option):
    doc = inspect.getdoc(kestrune.train)
    entry = re.search(rf"^{option} : (.*?)\n(.*?)(?=^\w+ :|\Z)", doc, re.S | re.M)
    assert entry, option
    kind, body = entry.groups()
    assert "default" in kind or "optional" in kind, option
    assert body.strip(), option


def test_callback_and_verbose_semantics_are_documented():
    doc = " ".join(inspect.getdoc(kestrune.train).split())  # the entries are wrapped where they fall
    assert "Returning exactly False stops training early and keeps what was built" in doc
    assert "propagates out of `train` and no model is returned" in doc
    assert "A negative int or another type raises" in doc


def test_train_signature_is_the_extensions_plus_progress_options():
    wrapper = inspect.signature(kestrune.train).parameters
    core = inspect.signature(_core.train).parameters
    assert list(wrapper)[: len(core)] == list(core)
    for name, param in core.items():
        assert wrapper[name].default == param.default, name
        assert wrapper[name].kind is inspect.Parameter.POSITIONAL_OR_KEYWORD
    assert set(wrapper) - set(core) <= {"verbose", "callback"}
    assert wrapper["verbose"].default is False and wrapper["callback"].default is None
    assert not any(p.kind is inspect.Parameter.VAR_KEYWORD for p in wrapper.values())


def test_help_shows_the_signature_and_the_options():
    text = pydoc.render_doc(kestrune.train, renderer=pydoc.plaintext)
    assert "train(x, y=None, algorithm='dt'" in text
    assert "max_depth : int, optional" in text
    model_help = pydoc.render_doc(kestrune.Model, renderer=pydoc.plaintext)
    for snippet in ["predict(self, /, x)", "Predict one value per row.", "tree_count", "The number of trees"]:
        assert snippet.lower() in model_help.lower(), snippet


@pytest.mark.parametrize(
    "obj, text",
    [
        (_core.Model.predict, "($self, x)"),
        (_core.Model.predict_proba, "($self, x)"),
        (_core.Model.tree_node, "($self, node_index, tree_index=0)"),
        (_core.Model.to_dataframe, "($self, tree_index=None)"),
        (_core.Model.__dict__["deserialize"], "($cls, serialized)"),
        (_core.Table, "(x, y=None, canaries=2, bins=None, sample_weight=None)"),
    ],
)
def test_text_signatures_survive_the_docstrings(obj, text):
    assert obj.__text_signature__ == text
    assert not obj.__doc__.startswith(obj.__name__ + "(")


@pytest.mark.parametrize("obj", [kestrune.train, kestrune.Model, kestrune.Table, kestrune.CategoricalModel],
                         ids=["train", "Model", "Table", "CategoricalModel"])
def test_docstring_examples_run(obj):
    finder = doctest.DocTestFinder(recurse=False)
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    tests = finder.find(obj, obj.__name__, globs={})
    assert tests and tests[0].examples
    for test in tests:
        runner.run(test)
    assert runner.failures == 0


# --- type stubs --------------------------------------------------------------------------

STUBS = ["__init__.pyi", "_core.pyi", "_train.pyi", "sklearn.pyi", "py.typed"]


@pytest.mark.parametrize("name", STUBS)
def test_stubs_are_installed_with_the_package(name):
    assert (PACKAGE_DIR / name).is_file(), f"{name} missing from the installed package at {PACKAGE_DIR}"


def stub(name):
    return ast.parse((PACKAGE_DIR / name).read_text(), name)


def stub_classes(tree):
    return {node.name: node for node in tree.body if isinstance(node, ast.ClassDef)}


def stub_parameters(func):
    """(name, default) of a stub function's parameters, defaults as Python values."""
    args = func.args
    positional = args.posonlyargs + args.args
    defaults = [None] * (len(positional) - len(args.defaults)) + list(args.defaults)
    out = [(a.arg, inspect.Parameter.empty if d is None else ast.literal_eval(d)) for a, d in zip(positional, defaults)]
    out += [(a.arg, inspect.Parameter.empty if d is None else ast.literal_eval(d))
            for a, d in zip(args.kwonlyargs, args.kw_defaults)]
    return out


def runtime_parameters(obj):
    return [(name, p.default) for name, p in inspect.signature(obj).parameters.items()]


def test_package_stub_names_match_the_package():
    tree = stub("__init__.pyi")
    imported = {alias.asname or alias.name for node in tree.body if isinstance(node, ast.ImportFrom)
                for alias in node.names}
    declared = {node.target.id for node in tree.body if isinstance(node, ast.AnnAssign)}
    assert imported == set(kestrune.__all__)
    assert declared == {"__version__", "__all__"}


def test_train_stub_matches_the_runtime_signature():
    (func,) = [node for node in stub("_train.pyi").body if isinstance(node, ast.FunctionDef)]
    assert func.name == "train"
    assert stub_parameters(func) == runtime_parameters(kestrune.train)


def stub_members(classes, node):
    """The functions of a stub class and of the stub classes it derives from."""
    members = {}
    for base in node.bases:
        if isinstance(base, ast.Name) and base.id in classes:
            members.update(stub_members(classes, classes[base.id]))
    members.update({item.name: item for item in node.body if isinstance(item, ast.FunctionDef)})
    return members


@pytest.mark.parametrize("class_name", list(_core.__all__[:-1]))
def test_class_stubs_match_the_runtime_classes(class_name):
    classes = stub_classes(stub("_core.pyi"))
    cls = getattr(_core, class_name)
    members = stub_members(classes, classes[class_name])
    stubbed = {name for name in members if not name.startswith("_")}
    assert stubbed == {name for name, _ in public_members(cls)}
    for name, item in members.items():
        decorators = {ast.unparse(d) for d in item.decorator_list}
        runtime = getattr(cls, name)
        if "property" in decorators:
            assert isinstance(vars(cls)[name], property), name
            continue
        if name == "__init__":
            assert stub_parameters(item)[1:] == runtime_parameters(cls)
            continue
        # A class method is bound to the class already; a method descriptor shows self first.
        expected = runtime_parameters(runtime) if "classmethod" in decorators else runtime_parameters(runtime)[1:]
        assert stub_parameters(item)[1:] == expected, name


# --- version -----------------------------------------------------------------------------

def test_version_comes_from_the_package_metadata():
    assert kestrune.__version__ == importlib.metadata.version("kestrune")
    pyproject = REPO / "pyproject.toml"
    if pyproject.is_file():
        assert kestrune.__version__ == tomllib.loads(pyproject.read_text())["project"]["version"]
    assert re.fullmatch(r"\d+\.\d+\.\d+\S*", kestrune.__version__)

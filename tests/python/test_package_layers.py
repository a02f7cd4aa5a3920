"""The package's modules import one another in layers: no circle, the argument checks at the
bottom, and no import of a sibling at call time except for the optional extras."""

import ast
import pathlib

import velmorand

PACKAGE = pathlib.Path(velmorand.__file__).parent
# Imported when used: they need an optional extra (matplotlib) or only serve one command.
CALL_TIME_ALLOWED = {"plot", "_demo", "_versions", "_core"}


def _imports():
    """{module: (siblings imported at the top, siblings imported inside a function)}."""
    graph = {}
    for path in sorted(PACKAGE.glob("*.py")):
        tree = ast.parse(path.read_text(encoding="utf-8"))
        top, inner = set(), set()
        for node in ast.walk(tree):
            if isinstance(node, ast.ImportFrom) and node.level == 1:
                names = {node.module} if node.module else {a.name for a in node.names}
                (top if node in tree.body else inner).update(names)
        graph[path.stem] = (top - {"_core"}, inner)
    return graph


def test_the_modules_import_each_other_without_a_circle():
    graph = _imports()
    state = {}

    def visit(name, path):
        if state.get(name) == "done":
            return
        assert state.get(name) != "open", f"import circle: {' -> '.join(path + [name])}"
        state[name] = "open"
        for sibling in sorted(graph.get(name, ((), ()))[0]):
            visit(sibling, path + [name])
        state[name] = "done"

    for name in graph:
        visit(name, [])


def test_the_checks_are_the_bottom_layer_and_siblings_are_imported_at_the_top():
    # An import at call time is how a circle hides from the test above.
    graph = _imports()
    late = {name: inner - CALL_TIME_ALLOWED for name, (_, inner) in graph.items() if inner - CALL_TIME_ALLOWED}
    assert not late, f"siblings imported at call time: {late}"
    assert graph["_checks"][0] <= {"_intervals"}, graph["_checks"][0]
